// Stands in for the type_info pieces of MSVC's static msvcrt.lib: the
// destructor (and with it the vftable ??_7type_info@@6B@) and the list head
// that caches undecorated names, freed when the module goes.
#include <stdlib.h>
#include <vcruntime_typeinfo.h>

extern "C" __declspec(dllimport) void __cdecl __std_type_info_destroy_list(__type_info_node* root);

struct __type_info_node {
  void* _MemPtr;
  __type_info_node* _Next;
};

// The runtime treats the head as an interlocked list header, whose 16-byte
// compare-exchange faults on a head that is only 8-byte aligned.
alignas(16) __type_info_node __type_info_root_node{nullptr, nullptr};

type_info::~type_info() noexcept {}

// No type_info is ever constructed, so no translation unit emits its
// vftable, yet every RTTI descriptor points at it. One slot, the destructor:
// a type_info is never deleted through it.
__asm__(
    ".section .rdata,\"dr\"\n"
    ".p2align 3\n"
    ".quad 0\n"
    ".globl \"??_7type_info@@6B@\"\n"
    "\"??_7type_info@@6B@\":\n"
    ".quad \"??1type_info@@UEAA@XZ\"\n"
    ".text\n");

// Called when the module goes, after its atexit table, so that a module-wide
// object's destructor may still ask a type for its name.
extern "C" void __kelvora_type_info_finalize() { __std_type_info_destroy_list(&__type_info_root_node); }
