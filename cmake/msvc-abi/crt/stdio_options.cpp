// Stands in for the per-module stdio options of Microsoft's static runtime
// part: every printf and scanf of a module hands them to the UCRT. The values
// are those a module built with a current MSVC starts with: wide specifiers
// in their legacy meaning, and "%f" rounding exact ties to even (the default
// since Visual Studio 2019 16.2; the legacy rounding is opt-in there).
#include <corecrt_stdio_config.h>

extern "C" {

static unsigned __int64 printf_options =
    _CRT_INTERNAL_PRINTF_LEGACY_WIDE_SPECIFIERS | _CRT_INTERNAL_PRINTF_STANDARD_ROUNDING;
static unsigned __int64 scanf_options = _CRT_INTERNAL_SCANF_LEGACY_WIDE_SPECIFIERS;

unsigned __int64* __cdecl __local_stdio_printf_options(void) { return &printf_options; }
unsigned __int64* __cdecl __local_stdio_scanf_options(void) { return &scanf_options; }

}  // extern "C"
