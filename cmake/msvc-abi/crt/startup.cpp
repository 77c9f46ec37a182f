// Stands in for the static part of MSVC's msvcrt.lib that every /MD module
// links: the initializer sections run by _initterm, the module's own atexit
// table, the /GS cookie, the stack probe and the few data symbols the
// compiler refers to. The entry points are in dll_startup.cpp and
// exe_startup.cpp, so that a DLL does not pull in a reference to main.
// The runtime proper is ucrtbase.dll and vcruntime140.dll.
#include <corecrt_startup.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" {

// [SECTION] Data the compiler and the standard library refer to

__declspec(dllimport) void __cdecl _initterm(_PVFV* first, _PVFV* last);
__declspec(dllimport) int __cdecl _initterm_e(_PIFV* first, _PIFV* last);

int _fltused = 0x9875;
int __isa_available = 0;
int __isa_enabled = 1;
int __favor = 0;

// The value MSVC starts with; replaced before any initializer runs.
uintptr_t __security_cookie = 0x00002B992DDFA232ull;
uintptr_t __security_cookie_complement = ~0x00002B992DDFA232ull;

__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
__declspec(dllimport) unsigned long long __stdcall GetTickCount64(void);
__declspec(dllimport) int __stdcall QueryPerformanceCounter(long long* count);
__declspec(dllimport) int __stdcall DisableThreadLibraryCalls(void* module);

// A loader that randomises the cookie itself (Windows 8 and later, through
// the load-configuration directory) has done so before this runs: its value
// stays, as in MSVC's own __security_init_cookie.
void __cdecl __security_init_cookie(void) {
  if (__security_cookie != 0x00002B992DDFA232ull) {
    __security_cookie_complement = ~__security_cookie;
    return;
  }
  long long counter = 0;
  QueryPerformanceCounter(&counter);
  uintptr_t cookie = static_cast<uintptr_t>(counter) ^ (static_cast<uintptr_t>(GetCurrentProcessId()) << 32) ^
                     GetCurrentThreadId() ^ GetTickCount64() ^ reinterpret_cast<uintptr_t>(&counter);
  cookie &= 0x0000FFFFFFFFFFFFull;
  if (cookie == 0x00002B992DDFA232ull || cookie == 0) cookie = 0x00002B992DDFA233ull;
  __security_cookie = cookie;
  __security_cookie_complement = ~cookie;
}

__declspec(dllimport) __declspec(noreturn) void __cdecl __report_gsfailure(uintptr_t cookie);

void __cdecl __security_check_cookie(uintptr_t cookie) {
  if (cookie != __security_cookie) __report_gsfailure(cookie);
}

// Every image carries the load-configuration directory (load_config.cpp).
#pragma comment(linker, "/include:_load_config_used")

// [SECTION] Initializer sections, walked by _initterm in address order

#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
#pragma section(".CRT$XPA", long, read)
#pragma section(".CRT$XPZ", long, read)
#pragma section(".CRT$XTA", long, read)
#pragma section(".CRT$XTZ", long, read)
__declspec(allocate(".CRT$XIA")) _PIFV __xi_a[] = {nullptr};
__declspec(allocate(".CRT$XIZ")) _PIFV __xi_z[] = {nullptr};
__declspec(allocate(".CRT$XCA")) _PVFV __xc_a[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) _PVFV __xc_z[] = {nullptr};
__declspec(allocate(".CRT$XPA")) _PVFV __xp_a[] = {nullptr};
__declspec(allocate(".CRT$XPZ")) _PVFV __xp_z[] = {nullptr};
__declspec(allocate(".CRT$XTA")) _PVFV __xt_a[] = {nullptr};
__declspec(allocate(".CRT$XTZ")) _PVFV __xt_z[] = {nullptr};
#pragma comment(linker, "/merge:.CRT=.rdata")

// [SECTION] The module's atexit table: run when the module goes (a DLL at
// process detach or FreeLibrary, an EXE at exit), in reverse order

static _onexit_table_t module_exit_table;

_onexit_t __cdecl _onexit(_onexit_t function) {
  return _register_onexit_function(&module_exit_table, function) == 0 ? function : nullptr;
}

int __cdecl atexit(_PVFV function) {
  return _onexit(reinterpret_cast<_onexit_t>(reinterpret_cast<void*>(function))) ? 0 : -1;
}

int __kelvora_crt_initialize() {
  __security_init_cookie();
  if (_initialize_onexit_table(&module_exit_table) != 0) return -1;
  if (_initterm_e(__xi_a, __xi_z) != 0) return -1;
  _initterm(__xc_a, __xc_z);
  return 0;
}

void __kelvora_type_info_finalize();

// The module's own teardowns first, then the runtime's, as Microsoft's DLL
// detach and exit do.
void __kelvora_crt_finalize() {
  _execute_onexit_table(&module_exit_table);
  __kelvora_type_info_finalize();
  _initterm(__xp_a, __xp_z);
  _initterm(__xt_a, __xt_z);
}

// [SECTION] Stack probe for frames larger than a page: touches each page
// from the current stack limit down to the new frame, in order. Its unwind
// data (.pdata and .xdata) lets a stack overflow inside it be walked, as
// MSVC's own __chkstk can be.
__asm__(
    ".text\n"
    ".globl __chkstk\n"
    ".p2align 4\n"
    ".seh_proc __chkstk\n"
    "__chkstk:\n"
    "  sub rsp, 16\n"
    "  .seh_stackalloc 16\n"
    "  mov qword ptr [rsp], r10\n"
    "  .seh_savereg r10, 0\n"
    "  mov qword ptr [rsp + 8], r11\n"
    "  .seh_savereg r11, 8\n"
    "  .seh_endprologue\n"
    "  xor r11, r11\n"
    "  lea r10, [rsp + 24]\n"
    "  sub r10, rax\n"
    "  cmovb r10, r11\n"
    "  mov r11, qword ptr gs:[16]\n"
    "  cmp r10, r11\n"
    "  jae .Lchkstk_done\n"
    "  and r10w, 0xF000\n"
    ".Lchkstk_page:\n"
    "  lea r11, [r11 - 4096]\n"
    "  mov byte ptr [r11], 0\n"
    "  cmp r10, r11\n"
    "  jne .Lchkstk_page\n"
    ".Lchkstk_done:\n"
    "  mov r10, qword ptr [rsp]\n"
    "  mov r11, qword ptr [rsp + 8]\n"
    "  add rsp, 16\n"
    "  ret\n"
    ".seh_endproc\n");

}  // extern "C"
