// Free physical memory as the loader's memory map describes it: which ranges are free
// RAM, the named regions that set-up must keep apart, where a region may be placed, and
// which pages may go onto the page stack.
#pragma once
#include "limine.h"
#include "mem/defs.h"

constexpr uint64_t MEM_TYPE_USABLE = 0;
constexpr uint64_t MEM_TYPE_RESERVED = 1;
constexpr uint64_t MEM_TYPE_BOOTLOADER_RECLAIMABLE = 5;
constexpr uint64_t MEM_MAX_REGIONS = 32;

struct Mem_Range {
    uint64_t base;
    uint64_t end;  // exclusive
};

// A piece of physical memory that holds something set-up or the kernel needs. `why` is
// what a fixed region that overlaps it is told in the panic message.
struct Mem_Region {
    const char* name;  // e.g. "page-table region"
    const char* why;   // e.g. "overlaps the page-table region"
    Mem_Range range;   // empty while not (yet) placed
};

// Every region set-up knows of, in one table: the fixed regions are checked against it
// and placed clear of it, and no page of any of its regions goes onto the page stack.
struct Mem_RegionTable {
    uint64_t count;
    Mem_Region regions[MEM_MAX_REGIONS];
};

// Usable or bootloader-reclaimable: free once the kernel runs on its own tables.
bool Mem_IsFreeType(uint64_t type);
bool Mem_RangesOverlap(Mem_Range a, Mem_Range b);
// True when every byte of r lies in free entries of the map (adjacent entries may share it).
bool Mem_IsFreeRam(const limine_memmap_entry* map, uint64_t count, Mem_Range r);

// Null when r is free RAM clear of every region of the table but the one at `self`
// (pass the count to skip none); else the reason it is not.
const char* Mem_RegionConflict(const limine_memmap_entry* map, uint64_t count, const Mem_RegionTable& regions,
                               Mem_Range r, uint64_t self);
// True when a lies nearer to `pivot` than b by set-up's preference: any place that ends
// at or below the pivot beats one above it; below, the higher wins; above, the lower.
// An empty b always loses.
bool Mem_IsNearer(Mem_Range a, Mem_Range b, uint64_t pivot);
// The nearest place of `size` bytes at a multiple of `align` (a power of two) that
// Mem_RegionConflict accepts for the region at `self`; empty when there is none.
Mem_Range Mem_FindPlace(const limine_memmap_entry* map, uint64_t count, const Mem_RegionTable& regions, uint64_t self,
                        uint64_t size, uint64_t align, uint64_t pivot);

// Where a fixed region goes: `wanted`, its customary place, when that is aligned and
// passes Mem_RegionConflict; else the nearest place of the same size that does.
struct Mem_Choice {
    Mem_Range place;  // empty when nothing fits
    const char* why;  // what is wrong with `wanted`; null when it was taken
};
Mem_Choice Mem_ChooseRegion(const limine_memmap_entry* map, uint64_t count, const Mem_RegionTable& regions,
                            uint64_t self, Mem_Range wanted, uint64_t align, uint64_t pivot);

// Sum of the lengths of the free entries.
uint64_t Mem_FreeTotal(const limine_memmap_entry* map, uint64_t count);
// Writes up to `capacity` page addresses that lie wholly inside a free entry and touch
// neither a region of the table nor any other entry of the map: the usable pages in
// ascending order, then the bootloader-reclaimable ones in ascending order. Returns how
// many it wrote.
uint64_t Mem_FillPageStack(uint64_t* stack, uint64_t capacity, const limine_memmap_entry* map, uint64_t count,
                           const Mem_RegionTable& excluded);
