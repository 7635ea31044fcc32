// Address spaces. The upper half (the kernel) is the same for everyone: it lives in
// PML4[256..511]. Each process has a lower half of its own: a page of top-level entries
// whose tables below are built once and stay while the process lives. PML4[0..255] is a
// copy of the loaded space's entries, so loading another space rewrites 256 entries and
// reloads CR3 once, whatever the processes hold.
#pragma once
#include "mem/defs.h"

// Where the allocator's searches of a space go on from: just past its last allocation, so
// that a search does not walk over every block the space holds.
enum Mem_SearchArea : uint32_t {
    MEM_AREA_USER = 0,    // a process's blocks, from 0x1000
    MEM_AREA_STACKS = 1,  // a process's thread stacks
    MEM_AREA_KERNEL = 2,  // the kernel half
    MEM_AREAS = 3,
};

struct Mem_Space {
    uint64_t* top;                 // entries 0..255 are this space's lower half
    uint64_t Context;              // the owning PID; 0 for the kernel's own lower half
    Mem_Space* next;               // the list of spaces, for Mem_SpaceOf
    uint64_t NextFree[MEM_AREAS];  // 0: the area's start
};

// The kernel's lower half (start-up windows, the module call table): loaded until the
// first process runs, and the space of every context that has none of its own.
extern Mem_Space Mem_KernelSpace;
extern Mem_Space* Mem_LoadedSpace;

// Forgets every space and loads the kernel's. Memory set-up calls it before any mapping.
void Mem_InitSpaces();
// A space for a new process, holding the shared lower-half pages (the call table); null
// when no table can be had.
Mem_Space* Mem_CreateSpace(uint64_t Context);
// Frees the space's tables (not the pages they map: those are freed through their
// records first). A loaded space is replaced by the kernel's first.
void Mem_DestroySpace(Mem_Space* space);
Mem_Space* Mem_SpaceOf(uint64_t Context);
// The space whose tables map virt for Context: null for the upper half.
Mem_Space* Mem_SpaceFor(uint64_t virt, uint64_t Context);
void Mem_LoadSpace(Mem_Space* space);
// A kernel page of the lower half that every space maps at the same place (the module
// call table, reached by interrupt handlers whatever process runs). Up to four.
void Mem_ShareLowPage(uint64_t virt, uint64_t phys, uint64_t flags);
// Writes one entry of a table; an entry of the loaded space's top page goes into PML4 too.
void Mem_SetEntry(uint64_t* table, uint64_t index, uint64_t value);
