// Where the kernel goes. The kernel takes some physical memory without asking: its page
// stack at 0x2200000 (8 bytes per page of RAM), the 2 MiB page-table region at
// (kernel base - 2 MiB) rounded down to 2 MiB, the 2 MiB below that for the module call
// table, and a second 2 MiB mapping at the kernel base rounded up to 2 MiB. The loader
// keeps all of them free RAM.
#pragma once
#include <stdint.h>
#include "ranges.h"

constexpr uint64_t LOADER_2MIB = 0x200000;
constexpr uint64_t LOADER_PAGE_STACK_BASE = 0x2200000;

// The page stack's size for `ramBytes` of usable memory, whole pages.
uint64_t Loader_PageStackBytes(uint64_t ramBytes);

// The span from the module call table up to the end of the kernel's second 2 MiB mapping
// (or of the image, if that goes further) for a kernel of `span` bytes at `kernelPhys`.
Loader_Span Loader_KernelWindow(uint64_t kernelPhys, uint64_t span);

// The lowest kernel base whose whole window is free; the list is not changed. The image
// ends on a 2 MiB boundary, so that nothing of it lies in the second mapping.
bool Loader_FindKernelWindow(const Loader_FreeList* free, uint64_t span, uint64_t* kernelPhys);

// A real Limine loader's placement: as high as possible, page aligned but not 2 MiB
// aligned. Takes the kernel's pages from the list.
bool Loader_PlaceKernelHigh(Loader_FreeList* free, uint64_t span, uint64_t* kernelPhys);
