// The page stack: every physical page the kernel may hand out, one entry each. The
// allocator takes its pages from here, and the mapper its page tables once the table
// region is full.
#pragma once
#include "mem/defs.h"

// Entries below PagesStackAt belong to live allocations, in the order they were handed
// out; entries from PagesStackAt up to PagesStackElements are free.
extern uint64_t* PagesStackStart;
extern uint64_t PagesStackElements;
extern uint64_t PagesStackAt;

constexpr uint64_t MEM_NO_RUN = ~0ull;  // no run, no address: the searches' "not found"

// First index from PagesStackAt on where `pages` free entries are physically consecutive;
// MEM_NO_RUN when there is none.
uint64_t Mem_FindPhysRun(uint64_t pages);
// Rotates entries [from, to) so that the entry at `first` comes to `from`; the order
// within both parts is kept.
void Mem_RotateEntries(uint64_t from, uint64_t first, uint64_t to);
// Page-stack entries that a free's rotation holds aside at once (32 KiB): a freed block, or
// what lies above it, of at most this many moves through the buffer.
constexpr uint64_t MEM_ENTRIES_BUFFERED = 4096;
// Drops free entries [at, at + pages) from the stack for good.
void Mem_DropFreeEntries(uint64_t at, uint64_t pages);
// One page off the top of the free part for a page table (0 when at most one is free),
// and its return. The part in use is not touched.
uint64_t Mem_TakeFreePage();
void Mem_GiveBackPage(uint64_t phys);
