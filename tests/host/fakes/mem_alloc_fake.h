// A stand-in for the kernel allocator: heap blocks, with a record of what was freed and
// a switch to make allocations fail.
#pragma once
#include <stddef.h>
#include <vector>

extern std::vector<void*> FakeFreed;
extern size_t FakeAllocsLeft;  // allocations that still succeed
void FakeAlloc_Reset();
