// The standard library's sources include synchapi.h alone; in Wine's headers
// it needs the basic Windows types declared first, as MSVC's does itself.
#pragma once
#include <windows.h>
// Then Wine's own, which windows.h may already have brought in.
#include_next <synchapi.h>
