// Stand-in for the kernel allocator: aligned heap blocks that read as zero, as the
// kernel's do, with a record of what is live and what was freed, and two
// ways to make allocations fail. A freed block goes back to the host at once, so the
// address sanitizer catches any use after the free (and, quarantining it, keeps its
// address from coming back soon, so freed addresses stay comparable within a test).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <map>
#include <vector>

struct FakeAlloc_Block {
    uint64_t size;
    bool P3;
};

extern std::map<void*, FakeAlloc_Block> FakeAlloc_Live;  // allocations not yet freed
extern std::vector<void*> FakeAlloc_Freed;               // every Mem_FreeAlloc address, in order
extern int FakeAlloc_Calls;                              // Mem_Alloc calls since the reset
extern int FakeAlloc_FailAt;                             // that call (0-based) returns null; -1 for none
extern size_t FakeAlloc_Left;                            // allocations that still succeed
void FakeAlloc_Reset();
