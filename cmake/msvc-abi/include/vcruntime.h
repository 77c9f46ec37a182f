// Stands in for MSVC's vcruntime.h: the compiler-support macros and basic
// types that the standard library's headers expect before any C header.
#pragma once

#include <sal.h>
#include <vadefs.h>

// Annotations the standard library uses that Wine's sal.h lacks.
#ifndef _Pre_satisfies_
#define _Pre_satisfies_(cond)
#endif
#ifndef _Analysis_assume_
// Expands to nothing, so the expression is never evaluated and must not carry side effects.
#define _Analysis_assume_(expr)
#endif
#ifndef _Check_return_opt_
#define _Check_return_opt_
#endif
#ifndef _Guarded_by_
#define _Guarded_by_(lock)
#endif

#pragma pack(push, 8)

#define _VCRT_COMPILER_PREPROCESSOR 1
#define _CRT_PACKING 8
#define _CRT_BEGIN_C_HEADER __pragma(pack(push, _CRT_PACKING)) extern "C" {
#define _CRT_END_C_HEADER \
  }                       \
  __pragma(pack(pop))
#ifndef _HAS_EXCEPTIONS
#define _HAS_EXCEPTIONS 1
#endif

#define _CRT_STRINGIZE_(x) #x
// The extra level expands the argument first: _CRT_STRINGIZE(_CRT_PACKING) gives "8", while
// _CRT_STRINGIZE_(_CRT_PACKING) gives "_CRT_PACKING". The wide and concatenating pairs work alike.
#define _CRT_STRINGIZE(x) _CRT_STRINGIZE_(x)
#define _CRT_WIDE_(s) L##s
#define _CRT_WIDE(s) _CRT_WIDE_(s)
#define _CRT_CONCATENATE_(a, b) a##b
#define _CRT_CONCATENATE(a, b) _CRT_CONCATENATE_(a, b)
#define _CRT_APPEND(a, b) _CRT_CONCATENATE(a, b)
#define _CRT_UNPARENTHESIZE_(...) __VA_ARGS__
// Strips one pair of parentheses: _CRT_UNPARENTHESIZE((a, b)) becomes _CRT_UNPARENTHESIZE_ (a, b)
// and then a, b. This lets a list with commas travel as one macro argument.
#define _CRT_UNPARENTHESIZE(...) _CRT_UNPARENTHESIZE_ __VA_ARGS__

#ifndef _VCRTIMP
#define _VCRTIMP __declspec(dllimport)
#endif
#ifndef _CRTIMP
#define _CRTIMP __declspec(dllimport)
#endif
#define _VCRT_NOALIAS __declspec(noalias)
#define _VCRT_RESTRICT __declspec(restrict)
#define _VCRT_ALLOCATOR __declspec(allocator)
#define _CRTRESTRICT __declspec(restrict)
#define _CRTALLOCATOR __declspec(allocator)
#define _CRT_ALIGN(x) __declspec(align(x))
#define _CRT_HYBRIDPATCHABLE
#define _CRT_GUARDOVERFLOW
#define _CRT_NOPRAGMA_LIBS_DEFAULT
#define _CRTIMP_PURE
#ifndef _CRTIMP2
#if defined(CRTDLL2) && defined(_CRTBLD)
// Exports only when the runtime DLL itself is being built; for an ordinary module the macro is
// empty.
#define _CRTIMP2 __declspec(dllexport)
#else
#define _CRTIMP2
#endif
#endif
#ifndef _MRTIMP2
#define _MRTIMP2 _CRTIMP2
#endif
// The standard library's satellite DLLs (msvcp140_1, _2, _codecvt_ids).
#ifndef _CRT_SATELLITE_1
#define _CRT_SATELLITE_1 __declspec(dllimport)
#endif
#ifndef _CRT_SATELLITE_2
#define _CRT_SATELLITE_2 __declspec(dllimport)
#endif
#ifndef _CRT_SATELLITE_CODECVT_IDS
#define _CRT_SATELLITE_CODECVT_IDS __declspec(dllimport)
#endif
#ifndef _CRT_SATELLITE_CODECVT_IDS_NOIMPORT
#define _CRT_SATELLITE_CODECVT_IDS_NOIMPORT
#endif
// Per-appdomain globals exist only under /clr.
#define _PGLOBAL
#define _AGLOBAL
#ifndef _MSVC_CONSTEXPR
#if defined(__has_cpp_attribute) && __has_cpp_attribute(msvc::constexpr)
#define _MSVC_CONSTEXPR [[msvc::constexpr]]
#else
#define _MSVC_CONSTEXPR
#endif
#endif
#define _CRT_DEPRECATE_TEXT(_Text) __declspec(deprecated(_Text))
// Empty, so functions marked with it raise no deprecation warning, unlike those marked through
// _CRT_DEPRECATE_TEXT.
#define _CRT_INSECURE_DEPRECATE(_Replacement)
#define _CRT_INSECURE_DEPRECATE_MEMORY(_Replacement)
#define _CRT_SECURE_CPP_NOTHROW throw()
#define _CRT_WARNING_MESSAGE(NUMBER, MESSAGE)
#define __CLRCALL_PURE_OR_CDECL __cdecl
#define __CLR_OR_THIS_CALL
#define __CLRCALL_OR_CDECL __cdecl
#define __CRTDECL __cdecl
#define _VCRT_DECLARE_ALTERNATE_NAME(name, alternate_name)
#define _VCRUNTIME_DISABLED_WARNINGS 4514 4820
#define _STL_DISABLED_WARNING_C4984
#define _NODISCARD [[nodiscard]]
#define _HAS_NODISCARD 1

#ifndef _MSVC_LANG
#define _MSVC_LANG __cplusplus
#endif
#ifndef _HAS_CXX17
// Compares with the previous standard's value: 201703 (C++17) is above 201402 and turns this on,
// but is not above 201703, so _HAS_CXX20 stays 0.
#define _HAS_CXX17 (_MSVC_LANG > 201402L)
#endif
#ifndef _HAS_CXX20
#define _HAS_CXX20 (_MSVC_LANG > 201703L)
#endif
#ifndef _HAS_CXX23
#define _HAS_CXX23 (_MSVC_LANG > 202002L)
#endif

#ifndef _SIZE_T_DEFINED
#define _SIZE_T_DEFINED
// Spelled with __int64 because long has only 32 bits on 64-bit Windows. The _DEFINED macros are
// shared with other C headers, so whichever comes first supplies the type.
typedef unsigned __int64 size_t;
#endif
#ifndef _PTRDIFF_T_DEFINED
#define _PTRDIFF_T_DEFINED
typedef __int64 ptrdiff_t;
#endif
#ifndef _INTPTR_T_DEFINED
#define _INTPTR_T_DEFINED
typedef __int64 intptr_t;
#endif
#ifndef _UINTPTR_T_DEFINED
#define _UINTPTR_T_DEFINED
typedef unsigned __int64 uintptr_t;
#endif
// A plain one-byte C++ bool, not the four-byte Windows BOOL.
typedef bool __vcrt_bool;

extern "C" {
// Functions with a stack check read this on entry and compare on exit, so changing it while such a
// function is active makes its check fail.
extern uintptr_t __security_cookie;
void __cdecl __security_init_cookie(void);
void __cdecl __security_check_cookie(uintptr_t _StackCookie);
// Does not return, so the compiler may drop any code after a call to it.
__declspec(noreturn) void __cdecl __report_gsfailure(uintptr_t _StackCookie);
}

#pragma pack(pop)
