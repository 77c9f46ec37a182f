// MSVC's spelling of windows.h, which the standard library's sources use;
// Wine ships it in lower case.
#pragma once
#include <windows.h>
