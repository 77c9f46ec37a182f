// The one place the module's version is written. The descriptor and the
// Windows version resource both take it from here.
#pragma once

#define KELVORA_VERSION_MAJOR 1
#define KELVORA_VERSION_MINOR 1
#define KELVORA_VERSION_PATCH 0
#define KELVORA_VERSION_BUILD 57

#define KELVORA_STRINGIFY_(x) #x
#define KELVORA_STRINGIFY(x) KELVORA_STRINGIFY_(x)
#define KELVORA_VERSION_TEXT                                                                                       \
  KELVORA_STRINGIFY(KELVORA_VERSION_MAJOR)                                                                         \
  "." KELVORA_STRINGIFY(KELVORA_VERSION_MINOR) "." KELVORA_STRINGIFY(KELVORA_VERSION_PATCH) "." KELVORA_STRINGIFY( \
      KELVORA_VERSION_BUILD)
