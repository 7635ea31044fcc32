// The loader stage's main path, entered from entry.S in 64-bit mode with the low 4 GiB
// identity-mapped: loads the kernel, answers its requests and hands over.
#pragma once
#include <stdint.h>

extern "C" [[noreturn]] void Loader_Main(uint32_t magic, uint64_t bootInfo);
