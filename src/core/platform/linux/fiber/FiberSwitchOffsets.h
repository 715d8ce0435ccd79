/* Byte offsets of the saved-register block of a fiber, shared by the switch
 * routine (FiberSwitch_x86_64.S) and the C++ side, which checks them with
 * static_assert against struct FiberRegisters. Plain macros only: the
 * assembler reads this file. */
#ifndef RY_PLATFORM_LINUX_FIBER_FIBERSWITCHOFFSETS_H
#define RY_PLATFORM_LINUX_FIBER_FIBERSWITCHOFFSETS_H

#if !defined(__x86_64__)
#error "The fiber switch is written for x86-64 System V only"
#endif

#define RY_FIBER_OFF_RBX 0
#define RY_FIBER_OFF_RBP 8
#define RY_FIBER_OFF_R12 16
#define RY_FIBER_OFF_R13 24
#define RY_FIBER_OFF_R14 32
#define RY_FIBER_OFF_R15 40
#define RY_FIBER_OFF_RSP 48
#define RY_FIBER_OFF_RIP 56
#define RY_FIBER_OFF_MXCSR 64
#define RY_FIBER_OFF_X87CW 68
#define RY_FIBER_REGISTERS_SIZE 72

#endif
