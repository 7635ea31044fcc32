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
// Every page reads as zero.
void* Mem_Alloc(size_t size, bool P3, PID pid, uint64_t Context);
// Like Mem_Alloc, with the free-range search starting at `start` (a process's stacks).
void* Mem_AllocFrom(size_t size, bool P3, PID pid, uint64_t Context, uint64_t start);
uint64_t Mem_FindFreeVirtBlock(uint64_t size, uint64_t start, uint64_t Context);
void Mem_FreeAlloc(void* addr);
// Shared by Mem_FreeAlloc and its context-aware twin.
void Mem_FreeMatching(uint64_t addr, bool anyContext, uint64_t Con);
// One page off the top of the free part for a page table (0 when at most one is free),
// and its return. The part in use is not touched.
uint64_t Mem_TakeFreePage();
void Mem_GiveBackPage(uint64_t phys);
