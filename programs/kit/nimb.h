// The program kit: the nine system calls with their types, formatted output, and the
// small C library (kitstring.h, kitalloc.h, kitformat.h). Include this one header, from C or C++.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

// C++ sees the kit's functions with C linkage and its call wrappers with default
// arguments; C sees the same functions, every argument written out.
#ifdef __cplusplus
#define NIMB_C_BEGIN extern "C" {
#define NIMB_C_END }
#define NIMB_DEFAULT(value) = value
#else
#define NIMB_C_BEGIN
#define NIMB_C_END
#define NIMB_DEFAULT(value)
#endif

// Descriptors every process holds from the start.
static const uint64_t TERM = 0;       // the terminal (screen, echoed to serial)
static const uint64_t SERIAL = 1;     // the serial line, prefixed with the process name
static const uint64_t PROC_NAME = 2;  // writing here renames the process (at most 29 bytes)

// The call numbers (shared with the kernel).
#include "proc/callNumbers.h"

// The register convention: number in RDI, arguments in RSI, RDX, R10, result in RAX;
// SYSCALL overwrites RCX and R11; the kernel may use the memory below RSP.
static inline int64_t Nimb_Syscall(uint64_t number, uint64_t a NIMB_DEFAULT(0), uint64_t b NIMB_DEFAULT(0),
                                   uint64_t c NIMB_DEFAULT(0)) {
    register uint64_t r10 __asm__("r10") = c;
    int64_t result;
    __asm__ volatile("syscall" : "=a"(result), "+D"(number), "+S"(a), "+d"(b), "+r"(r10) : : "rcx", "r11", "memory");
    return result;
}

// 0; -1 for a bad buffer, descriptor or length; -2 if the resource refuses writes.
static inline int64_t put(uint64_t desc, const void* bytes, uint64_t length) {
    return Nimb_Syscall(CALL_PUT, desc, (uint64_t)(uintptr_t)bytes, length);
}
// Private memory of the process; null when there is none.
static inline void* ualloc(uint64_t size) {
    return (void*)(uintptr_t)Nimb_Syscall(CALL_UALLOC, size, 0, 0);
}
// 0; -1 if addr is not a block from ualloc.
static inline int64_t ufree(void* addr) {
    return Nimb_Syscall(CALL_UFREE, (uint64_t)(uintptr_t)addr, 0, 0);
}
// A thread entry starts on a fresh stack with no return address and must never return:
// loop, sleep, or end the whole process with exit.
typedef void (*ThreadEntry)(void);
#ifdef __cplusplus
#define NIMB_THREAD extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void
#else
#define NIMB_THREAD __attribute__((noreturn, force_align_arg_pointer)) void
#endif
// 0; -1 when the stack size is unusable (below 512 bytes, above 1 GiB), the entry lies
// outside the lower half of the address space, or memory is short.
static inline int64_t addThread(uint64_t stackSize, ThreadEntry entry) {
    return Nimb_Syscall(CALL_ADD_THREAD, stackSize, (uint64_t)(uintptr_t)entry, 0);
}
// 0 after the ticks have passed; -1 if the sleep was refused (the processor is still given up).
static inline int64_t sleep(uint64_t ticks) {
    return Nimb_Syscall(CALL_SLEEP, ticks, 0, 0);
}
// A new descriptor for a path such as "UI>Keyboard"; -1 bad buffer or length (at most
// 255 bytes); -2 when the path names nothing.
static inline int64_t GetDesc(const char* path, uint64_t length) {
    return Nimb_Syscall(CALL_GET_DESC, (uint64_t)(uintptr_t)path, length, 0);
}
// Copies the resource's bytes (2 for the keyboard: character, then a counter that grows
// with every key press). 0; -1 for a bad buffer or descriptor.
static inline int64_t get(uint64_t desc, void* dest) {
    return Nimb_Syscall(CALL_GET, desc, (uint64_t)(uintptr_t)dest, 0);
}
// 0; -1 if desc is not an open descriptor of this process.
static inline int64_t RemDesc(uint64_t desc) {
    return Nimb_Syscall(CALL_REM_DESC, desc, 0, 0);
}
// Ends the process: all its threads, memory and descriptors. Returns only on failure (-1).
static inline int64_t exit(uint64_t code) {
    return Nimb_Syscall(CALL_EXIT, code, 0, 0);
}

// The keyboard record that get copies out of UI>Keyboard.
typedef struct KeyRecord {
    char c;
    uint8_t gen;
} KeyRecord;
#ifdef __cplusplus
static_assert(sizeof(KeyRecord) == 2);
#endif

// Formatted output: %d %i %u %x %X %p %s %c %%, with the l and ll size prefixes, a
// field width and the 0 flag. Results are the number of characters produced.
// The format attribute lets the compiler check each call's arguments against its format.
#define NIMB_PRINTF(formatArg, firstArg) __attribute__((format(printf, formatArg, firstArg)))
NIMB_C_BEGIN
int vformat(char* buffer, size_t size, const char* format, va_list va) NIMB_PRINTF(3, 0);  // always NUL-terminates
int format(char* buffer, size_t size, const char* format, ...) NIMB_PRINTF(3, 4);
int printOn(uint64_t desc, const char* format, ...) NIMB_PRINTF(2, 3);  // to a descriptor
int print(const char* format, ...) NIMB_PRINTF(1, 2);                   // to the terminal

// Set by the start-up code: the lowest address of the first thread's stack, and the
// address just past the program image.
extern uint64_t Kit_MainStackBase;
extern char Kit_ImageEnd[];
NIMB_C_END

#include "kitalloc.h"
#include "kitformat.h"
#include "kitstring.h"

#ifdef __cplusplus
// A descriptor for a NUL-terminated path (C writes GetDesc(path, strlen(path))).
static inline int64_t GetDesc(const char* path) {
    return GetDesc(path, strlen(path));
}
#endif
