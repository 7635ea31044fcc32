// The kernel's direct map of RAM, in the upper half at MEM_DIRECT_MAP_VIRT: physical
// memory the kernel reaches without mapping it first (page tables off the page stack,
// pages to clear, boot-module images).
#pragma once
#include "limine.h"
#include "mem/defs.h"

// The kernel's direct map of RAM: physical address p is reached at MemDirectBase + p for
// every p in one of the runs of MemDirectRuns (ascending, whole pages); MemDirectEnd is
// the end of the last (0 until the map is built). Kernel only, never user-accessible.
extern uint64_t MemDirectBase;
extern uint64_t MemDirectEnd;
struct Mem_DirectRun {
    uint64_t base, end;  // end exclusive
};
constexpr uint64_t MEM_DIRECT_RUNS_MAX = 128;
struct Mem_DirectRuns {
    uint64_t count;
    Mem_DirectRun runs[MEM_DIRECT_RUNS_MAX];
};
extern Mem_DirectRuns MemDirectRuns;

// Maps the RAM of the memory map (free, loader, kernel and module memory) at
// MemDirectBase, with tables from the region, and nothing else. Start-up calls it once,
// on its own tables.
void Mem_BuildDirectMap(const limine_memmap_entry* map, uint64_t count);
// The direct-map address of a physical address, or null outside the map's runs.
void* Mem_PhysToVirt(uint64_t phys);
// Clears physical memory through the direct map; false (nothing cleared) unless the
// range lies in one of its runs.
bool Mem_ZeroPhys(uint64_t phys, uint64_t bytes);
