// The page tables the kernel starts on: the direct map and the kernel image. Tables are
// taken from the allocator as bootloader-reclaimable pages and written through their
// physical addresses (the loader runs identity-mapped).
#pragma once
#include <stdint.h>
#include "ranges.h"

constexpr uint64_t LOADER_HHDM = MEM_LOADER_DIRECT_MAP;

// Where the kernel sees physical address phys through the direct map.
constexpr uint64_t Loader_DirectMapOf(uint64_t phys) {
    return phys + LOADER_HHDM;
}

struct Loader_PageTables {
    uint64_t pml4;  // physical
    Loader_Allocator* alloc;
};

bool Loader_InitTables(Loader_PageTables* t, Loader_Allocator* alloc);

// Maps [phys, phys + length) at virt, whole pages (the ends are widened to pages). With
// `large`, 2 MiB pages are used where both sides allow. A page that is already mapped is
// left as it is. False when a table cannot be allocated.
bool Loader_MapRange(Loader_PageTables* t, uint64_t virt, uint64_t phys, uint64_t length, bool writable, bool large);

// Walks the tables: the physical address behind `virt`, or false if unmapped.
bool Loader_Translate(const Loader_PageTables* t, uint64_t virt, uint64_t* phys, bool* writable);
