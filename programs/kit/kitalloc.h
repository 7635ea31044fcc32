// The kit's heap: malloc, free, calloc and realloc over ualloc (kitalloc.cpp). Small
// blocks come from 64 KiB arenas that are taken from ualloc as needed and never given
// back; a block too large for an arena is a ualloc block of its own, given back by free.
// Every block is 16-byte aligned. Not for two threads at once: nothing locks the heap.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* malloc(size_t size);                // null when memory is short (or size is 0)
void free(void* block);                   // null is ignored
void* calloc(size_t count, size_t size);  // zeroed; null also when count * size overflows
void* realloc(void* block, size_t size);  // keeps the contents; null leaves the block as it was
char* strdup(const char* s);              // a copy of the string; null when memory is short
#ifdef __cplusplus
}
#endif
