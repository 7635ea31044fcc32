// Kernel support library: string and memory primitives, port and MSR access, and Log.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "logLevel.h"

#ifdef NIMB_HOST_TEST
// Host unit tests link these routines beside the C library; give them names of their own.
#define strlen Nimb_strlen
#define strcmp Nimb_strcmp
#define strcpy Nimb_strcpy
#define memcpy Nimb_memcpy
#define memset Nimb_memset
#define memmove Nimb_memmove
#define memcmp Nimb_memcmp
#endif

extern "C" {
size_t strlen(const char* s);
int strcmp(const char* s1, const char* s2);
void strcpy(char* dest, const char* src);
void* memcpy(void* __restrict dest, const void* __restrict src, size_t n);
void* memset(void* s, int c, size_t n);
void* memmove(void* dest, const void* src, size_t n);
int memcmp(const void* s1, const void* s2, size_t n);

// Port input/output and model-specific registers (utils.S).
void IO_Outb(uint16_t port, uint8_t value);
uint8_t IO_Inb(uint16_t port);
void IO_Outw(uint16_t port, uint16_t value);
uint16_t IO_Inw(uint16_t port);
void rdmsr(uint32_t msr, uint32_t* lo, uint32_t* hi);
void wrmsr(uint32_t msr, uint32_t lo, uint32_t hi);
}

// One tagged line on the console and the serial line; no formatting.
void Log(uint8_t level, const char* str);
