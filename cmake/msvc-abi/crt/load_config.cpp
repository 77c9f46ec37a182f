// Stands in for the load-configuration part of MSVC's static runtime: the
// directory `_load_config_used` (IMAGE_LOAD_CONFIG_DIRECTORY64) that every
// image linked with Microsoft's runtime carries, and the Control Flow Guard
// check and dispatch pointers the compiler calls through. The loader finds
// the /GS cookie here, and on a system that enforces Control Flow Guard it
// replaces the two pointers with its own checks; until then they are the
// no-ops below. The linker fills in the __guard_* symbols (all 0 without
// /guard:cf).
extern "C" {

// [SECTION] Check and dispatch, as the loader finds them

void __cdecl _guard_check_icall_nop(unsigned long long) {}
// Dispatch takes the target in rax and jumps to it.
void _guard_dispatch_icall_nop();
__asm__(
    ".text\n"
    ".globl _guard_dispatch_icall_nop\n"
    ".p2align 4\n"
    "_guard_dispatch_icall_nop:\n"
    "  jmp rax\n");

#pragma section(".00cfg", read)
__declspec(allocate(".00cfg")) void (*__guard_check_icall_fptr)(unsigned long long) = _guard_check_icall_nop;
__declspec(allocate(".00cfg")) void (*__guard_dispatch_icall_fptr)() = _guard_dispatch_icall_nop;

}  // extern "C"

// [SECTION] The directory: 0x140 bytes, the size of the structure in the
// current Windows SDK; the fields past the Control Flow Guard ones are 0.
__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl _load_config_used\n"
    ".p2align 3\n"
    "_load_config_used:\n"
    "  .long 0x140\n"                        // 0x00 Size
    "  .zero 0x58 - 0x04\n"                  // time stamp to edit list
    "  .quad __security_cookie\n"            // 0x58 SecurityCookie
    "  .quad 0, 0\n"                         // 0x60 SEHandlerTable, SEHandlerCount (x86 only)
    "  .quad __guard_check_icall_fptr\n"     // 0x70 GuardCFCheckFunctionPointer
    "  .quad __guard_dispatch_icall_fptr\n"  // 0x78 GuardCFDispatchFunctionPointer
    "  .quad __guard_fids_table\n"           // 0x80 GuardCFFunctionTable
    "  .quad __guard_fids_count\n"           // 0x88 GuardCFFunctionCount
    "  .long __guard_flags\n"                // 0x90 GuardFlags
    "  .zero 12\n"                           // 0x94 CodeIntegrity
    "  .quad __guard_iat_table\n"            // 0xA0 GuardAddressTakenIatEntryTable
    "  .quad __guard_iat_count\n"            // 0xA8 GuardAddressTakenIatEntryCount
    "  .quad __guard_longjmp_table\n"        // 0xB0 GuardLongJumpTargetTable
    "  .quad __guard_longjmp_count\n"        // 0xB8 GuardLongJumpTargetCount
    "  .zero 0x108 - 0xC0\n"                 // dynamic relocations to volatile metadata
    "  .quad __guard_eh_cont_table\n"        // 0x108 GuardEHContinuationTable
    "  .quad __guard_eh_cont_count\n"        // 0x110 GuardEHContinuationCount
    "  .zero 0x140 - 0x118\n");              // the XFG and memcpy guard fields
