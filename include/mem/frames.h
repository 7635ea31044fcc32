// The page stack: every physical page the kernel may hand out, one entry each. The
// allocator takes its pages from here, and the mapper its page tables once the table
// region is full.
#pragma once
#include "mem/defs.h"

// Entries below PagesStackAt belong to live allocations, in the order they were handed
// out, or to holes; entries from PagesStackAt up to PagesStackElements are free.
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
// Holes: ranges of the part in use whose blocks were freed while later blocks lay above
// them. Their pages are free. A free thus moves no entry of a later block (with a
// gigabyte of blocks above, a rotation holds the processor for a good part of a tick). A
// block that fits takes a hole's first entries where they lie; the allocator moves the
// holes to the free part only when it runs short (Mem_CompactHoles), or when the table is
// full. A hole that reaches PagesStackAt joins the free part at once.
struct Mem_Hole {
    uint64_t start, count;
    bool run;  // its pages are physically consecutive
};
constexpr uint64_t MEM_MAX_HOLES = 1024;
constexpr uint64_t MEM_NO_HOLE = ~0ull;
void Mem_ResetHoles();
// False, with nothing changed, when the table is full.
bool Mem_AddHole(uint64_t start, uint64_t count, bool run);
// The first hole of at least `pages` entries (physically consecutive ones for `run`), or
// MEM_NO_HOLE; its first entry, and the taking of its first `pages` entries.
uint64_t Mem_FindHole(uint64_t pages, bool run);
uint64_t Mem_HoleStart(uint64_t slot);
void Mem_UseHole(uint64_t slot, uint64_t pages);
// Takes the highest hole off the table; false when there is none.
bool Mem_PopTopHole(Mem_Hole* out);
uint64_t Mem_HoleCount();
uint64_t Mem_HoleFrames();  // free pages that lie in holes
// Free pages: the free part's and the holes'.
uint64_t Mem_FreeFrames();

// One page off the top of the free part for a page table (0 when at most one is free),
// and its return. The part in use is not touched.
uint64_t Mem_TakeFreePage();
void Mem_GiveBackPage(uint64_t phys);
