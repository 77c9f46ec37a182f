// Quarlen host SDK: symbol visibility across the host boundary.
//
// The SDK library `pluginsdk` is shared by the host and every plugin in the
// process and is imported by name. A plugin module exports only what the host
// looks up (see plugin.h); everything else in it stays hidden.
#pragma once

#if defined(_WIN32)
#define QUARLEN_DLL_EXPORT __declspec(dllexport)
#define QUARLEN_DLL_IMPORT __declspec(dllimport)
#else
#define QUARLEN_DLL_EXPORT __attribute__((visibility("default")))
#define QUARLEN_DLL_IMPORT __attribute__((visibility("default")))
#endif

// Defined only while the SDK library itself is compiled.
#if defined(PLUGINSDK_BUILDING)
#define PLUGINSDK_API QUARLEN_DLL_EXPORT
#else
#define PLUGINSDK_API QUARLEN_DLL_IMPORT
#endif
