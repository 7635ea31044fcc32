// Free physical memory as the loader's memory map describes it: which ranges are free
// RAM, and which pages may go onto the page stack.
#pragma once
#include "limine.h"
#include "mem/defs.h"

constexpr uint64_t MEM_TYPE_USABLE = 0;
constexpr uint64_t MEM_TYPE_RESERVED = 1;
constexpr uint64_t MEM_TYPE_BOOTLOADER_RECLAIMABLE = 5;

struct Mem_Range {
    uint64_t base;
    uint64_t end;  // exclusive
};

// Usable or bootloader-reclaimable: free once the kernel runs on its own tables.
bool Mem_IsFreeType(uint64_t type);
bool Mem_RangesOverlap(Mem_Range a, Mem_Range b);
// True when every byte of r lies in free entries of the map (adjacent entries may share it).
bool Mem_IsFreeRam(const limine_memmap_entry* map, uint64_t count, Mem_Range r);
// Something a fixed region must keep clear of; `why` says so in the panic message.
struct Mem_Holder {
    Mem_Range range;
    const char* why;  // e.g. "overlaps a boot module"
};

// Null when the fixed region r is free RAM clear of every holder; else the reason it is not.
const char* Mem_FixedRegionConflict(const limine_memmap_entry* map, uint64_t count, Mem_Range r,
                                    const Mem_Holder* holders, uint64_t holderCount);
// Sum of the lengths of the free entries.
uint64_t Mem_FreeTotal(const limine_memmap_entry* map, uint64_t count);
// Writes, in ascending order, up to `capacity` page addresses that lie wholly inside a
// free entry and touch neither an excluded range nor any other entry of the map.
// Returns how many it wrote.
uint64_t Mem_FillPageStack(uint64_t* stack, uint64_t capacity, const limine_memmap_entry* map, uint64_t count,
                           const Mem_Range* excluded, uint64_t excludedCount);
