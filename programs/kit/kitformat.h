// snprintf and vsnprintf for programs (kitformat.cpp), over the kernel's formatting engine.
#pragma once
#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
// Every conversion but floating point: flags -+ #0 and space, width and precision (also
// as *), the hh h l ll z j t sizes. They return the length the whole text would have,
// and NUL-terminate within size (when it is not 0).
int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, size_t size, const char* format, va_list va) __attribute__((format(printf, 3, 0)));
#ifdef __cplusplus
}
#endif
