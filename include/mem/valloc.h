// Virtual memory allocator: whole 4 KiB pages, physical pages from the page stack,
// mapped by the mapper and recorded as allocation records.
#pragma once
#include "mem/defs.h"

// The page stack: entries below PagesStackAt belong to live allocations, in the order
// they were handed out; entries from PagesStackAt up to PagesStackElements are free.
extern uint64_t* PagesStackStart;
extern uint64_t PagesStackElements;
extern uint64_t PagesStackAt;

extern uint64_t LastPhysAddr;  // first physical page of the most recent Mem_Alloc
extern bool DontSaveFree;      // the next completed free keeps its pages out of the stack

// Null for 0 bytes and when the page stack or the record pool cannot satisfy the
// request. The pages of one allocation are physically consecutive, from LastPhysAddr.
void* Mem_Alloc(size_t size, bool P3, PID pid, uint64_t Context);
uint64_t Mem_FindFreeVirtBlock(uint64_t size, uint64_t start, uint64_t Context);
void Mem_FreeAlloc(void* addr);
// Shared by Mem_FreeAlloc and its context-aware twin.
void Mem_FreeMatching(uint64_t addr, bool anyContext, uint64_t Con);
