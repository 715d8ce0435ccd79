// The crash-test fault: one 32-bit store of 0x4157 to absolute address 0.
//
// Kept in assembly so the compiler can neither drop nor reorder it and no
// sanitizer treats it as a null dereference. It is a function of its own, with
// unwind information, so a crash report names it as frame #00 and its caller
// as #01. Returns only if the store did not fault.
#if !defined(__x86_64__)
#error "the crash-test store is written for x86-64"
#endif

    .text
    .globl ry_plat_crash_test_store
    .type ry_plat_crash_test_store, @function
    .p2align 4
ry_plat_crash_test_store:
    .cfi_startproc
    movl $0x4157, 0
    ret
    .cfi_endproc
    .size ry_plat_crash_test_store, .-ry_plat_crash_test_store

    .section .note.GNU-stack,"",@progbits
