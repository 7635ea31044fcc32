// The memory map handed to the kernel: GRUB's map in the protocol's eight types, with the
// loader's own placements laid over it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "limine.h"

constexpr size_t LOADER_MAX_MEMMAP_INPUT = 1024;

uint64_t Loader_LimineMemType(uint32_t multibootType);

// Resolves `in` (ranges of any type, possibly overlapping, in any order) into `out`:
// sorted by base, no overlaps, adjacent ranges of one type merged, usable and
// bootloader-reclaimable entries shrunk to whole pages. Where ranges overlap, the
// stronger claim wins: framebuffer, then bad, reserved, ACPI NVS, ACPI reclaimable,
// executable-and-modules, bootloader reclaimable, and usable last. False when `in`
// exceeds LOADER_MAX_MEMMAP_INPUT or the result exceeds `capacity`.
bool Loader_BuildMemMap(const limine_memmap_entry* in, size_t inCount, limine_memmap_entry* out, size_t capacity,
                        size_t* outCount);

constexpr size_t LOADER_SPLIT_ENTRIES = 600;

// Cuts the top of the largest usable entry into single pages, reserved and usable in
// turn, until the map has `target` entries: a long map from a machine that has few
// entries. Page-sized pieces keep the map sorted, without overlaps, usable memory whole
// pages. False when `capacity` is too small or no usable entry is large enough.
bool Loader_SplitMemMap(limine_memmap_entry* map, size_t* count, size_t capacity, size_t target);
