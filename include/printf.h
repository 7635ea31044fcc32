// Freestanding printf family: one engine, output to the terminal (through PutChar),
// to a caller's buffer, or to a caller's function. No floating point.
#pragma once
#include <stdarg.h>
#include <stddef.h>

int printf_(const char* format, ...);
int vprintf_(const char* format, va_list va);
int sprintf_(char* buffer, const char* format, ...);
int snprintf_(char* buffer, size_t count, const char* format, ...);
int vsnprintf_(char* buffer, size_t count, const char* format, va_list va);
int fctprintf(void (*out)(char character, void* arg), void* arg, const char* format, ...);
