/* The fiber context switch, x86-64 System V.
 *
 * ry_fiber_switch(from = rdi, to = rsi) stores the callee-saved state of the
 * caller in *from and resumes *to. Saved: rbx, rbp, r12-r15, the stack
 * pointer, the return address, MXCSR (SSE rounding and exception masks) and
 * the x87 control word. Left alone: every caller-saved register (the call
 * already clobbers them), the x87 and SSE data registers, the status flags,
 * the direction flag (clear at every call by the ABI), fs/gs (the thread's
 * own), and the signal mask (a switch is not a system call).
 *
 * A new fiber's block holds rip = ry_fiber_trampoline, r12 = the argument,
 * r13 = the entry routine and a 16-byte aligned stack pointer. */
#include "core/platform/linux/fiber/FiberSwitchOffsets.h"

    .text

    .globl ry_fiber_switch
    .type ry_fiber_switch, @function
    .hidden ry_fiber_switch
ry_fiber_switch:
    .cfi_startproc
    movq %rbx, RY_FIBER_OFF_RBX(%rdi)
    movq %rbp, RY_FIBER_OFF_RBP(%rdi)
    movq %r12, RY_FIBER_OFF_R12(%rdi)
    movq %r13, RY_FIBER_OFF_R13(%rdi)
    movq %r14, RY_FIBER_OFF_R14(%rdi)
    movq %r15, RY_FIBER_OFF_R15(%rdi)
    stmxcsr RY_FIBER_OFF_MXCSR(%rdi)
    fnstcw RY_FIBER_OFF_X87CW(%rdi)
    movq (%rsp), %rax
    movq %rax, RY_FIBER_OFF_RIP(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, RY_FIBER_OFF_RSP(%rdi)

    movq RY_FIBER_OFF_RBX(%rsi), %rbx
    movq RY_FIBER_OFF_RBP(%rsi), %rbp
    movq RY_FIBER_OFF_R12(%rsi), %r12
    movq RY_FIBER_OFF_R13(%rsi), %r13
    movq RY_FIBER_OFF_R14(%rsi), %r14
    movq RY_FIBER_OFF_R15(%rsi), %r15
    ldmxcsr RY_FIBER_OFF_MXCSR(%rsi)
    fldcw RY_FIBER_OFF_X87CW(%rsi)
    movq RY_FIBER_OFF_RSP(%rsi), %rsp
    jmpq *RY_FIBER_OFF_RIP(%rsi)
    .cfi_endproc
    .size ry_fiber_switch, .-ry_fiber_switch

/* First code of every fiber: entry(argument) on the fresh stack. The return
 * address is marked undefined so unwinders (exceptions, the crash handler's
 * walk) stop here. The entry never returns; if it did, trap. */
    .globl ry_fiber_trampoline
    .type ry_fiber_trampoline, @function
    .hidden ry_fiber_trampoline
ry_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size ry_fiber_trampoline, .-ry_fiber_trampoline

    .section .note.GNU-stack,"",@progbits
