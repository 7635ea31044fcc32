// The program kit: the nine system calls with their types, a small formatted print, and
// the few memory routines the compiler may call. Include this one header.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Descriptors every process holds from the start.
constexpr uint64_t TERM = 0;       // the terminal (screen, echoed to serial)
constexpr uint64_t SERIAL = 1;     // the serial line, prefixed with the process name
constexpr uint64_t PROC_NAME = 2;  // writing here renames the process (at most 29 bytes)

// The call numbers.
enum NimbCall : uint64_t {
    CALL_PUT = 0,
    CALL_UALLOC = 1,
    CALL_UFREE = 2,
    CALL_ADD_THREAD = 3,
    CALL_SLEEP = 4,
    CALL_GET_DESC = 5,
    CALL_GET = 6,
    CALL_REM_DESC = 7,
    CALL_EXIT = 8,
};

// The register convention: number in RDI, arguments in RSI, RDX, R10, result in RAX;
// SYSCALL overwrites RCX and R11; the kernel may use the memory below RSP.
static inline int64_t Nimb_Syscall(uint64_t number, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    register uint64_t r10 asm("r10") = c;
    int64_t result;
    asm volatile("syscall"
                 : "=a"(result), "+D"(number), "+S"(a), "+d"(b), "+r"(r10)
                 :
                 : "rcx", "r11", "memory");
    return result;
}

// 0; -1 for a bad buffer, descriptor or length; -2 if the resource refuses writes.
static inline int64_t put(uint64_t desc, const void* bytes, uint64_t length) {
    return Nimb_Syscall(CALL_PUT, desc, reinterpret_cast<uint64_t>(bytes), length);
}
// Private memory of the process; null when there is none.
static inline void* ualloc(uint64_t size) {
    return reinterpret_cast<void*>(Nimb_Syscall(CALL_UALLOC, size));
}
// 0; -1 if addr is not a block from ualloc.
static inline int64_t ufree(void* addr) {
    return Nimb_Syscall(CALL_UFREE, reinterpret_cast<uint64_t>(addr));
}
// A thread entry starts on a fresh stack with no return address and must never return:
// loop, sleep, or end the whole process with exit.
typedef void (*ThreadEntry)();
#define NIMB_THREAD extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void
// 0; -1 when the stack size is unusable (below 512 bytes, above 1 GiB), the entry lies
// outside the lower half of the address space, or memory is short.
static inline int64_t addThread(uint64_t stackSize, ThreadEntry entry) {
    return Nimb_Syscall(CALL_ADD_THREAD, stackSize, reinterpret_cast<uint64_t>(entry));
}
// 0 after the ticks have passed; -1 if the sleep was refused (the processor is still given up).
static inline int64_t sleep(uint64_t ticks) {
    return Nimb_Syscall(CALL_SLEEP, ticks);
}
// A new descriptor for a path such as "UI>Keyboard"; -1 bad buffer or length (at most
// 255 bytes); -2 when the path names nothing.
static inline int64_t GetDesc(const char* path, uint64_t length) {
    return Nimb_Syscall(CALL_GET_DESC, reinterpret_cast<uint64_t>(path), length);
}
int64_t GetDesc(const char* path);
// Copies the resource's bytes (2 for the keyboard: character, then a counter that grows
// with every key press). 0; -1 for a bad buffer or descriptor.
static inline int64_t get(uint64_t desc, void* dest) {
    return Nimb_Syscall(CALL_GET, desc, reinterpret_cast<uint64_t>(dest));
}
// 0; -1 if desc is not an open descriptor of this process.
static inline int64_t RemDesc(uint64_t desc) {
    return Nimb_Syscall(CALL_REM_DESC, desc);
}
// Ends the process: all its threads, memory and descriptors. Returns only on failure (-1).
static inline int64_t exit(uint64_t code) {
    return Nimb_Syscall(CALL_EXIT, code);
}

// The keyboard record that get copies out of UI>Keyboard.
struct KeyRecord {
    char c;
    uint8_t gen;
};
static_assert(sizeof(KeyRecord) == 2);

// Formatted output: %d %i %u %x %X %p %s %c %%, with the l and ll size prefixes, a
// field width and the 0 flag. Results are the number of characters produced.
// The format attribute lets the compiler check each call's arguments against its format.
#define NIMB_PRINTF(formatArg, firstArg) __attribute__((format(printf, formatArg, firstArg)))
int vformat(char* buffer, size_t size, const char* format, va_list va) NIMB_PRINTF(3, 0);  // always NUL-terminates
int format(char* buffer, size_t size, const char* format, ...) NIMB_PRINTF(3, 4);
int printOn(uint64_t desc, const char* format, ...) NIMB_PRINTF(2, 3);  // to a descriptor
int print(const char* format, ...) NIMB_PRINTF(1, 2);                   // to the terminal

size_t strlen(const char* s);
extern "C" {
void* memcpy(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
void* memmove(void* dest, const void* src, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

// Set by the start-up code: the lowest address of the first thread's stack, and the
// address just past the program image.
extern "C" uint64_t Kit_MainStackBase;
extern "C" char Kit_ImageEnd[];
