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

// What a real Limine loader leaves around the kernel (measured with Limine 8.2 on q35):
// the kernel a few pages above a 2 MiB boundary, some of its own data right below, then
// the modules downward, each with a few pages of its data above it.
struct Loader_HighLayout {
    uint64_t kernelOffset; // the kernel's base above its 2 MiB boundary
    uint64_t belowKernel;  // loader data between the kernel and the first module's data
};
constexpr Loader_HighLayout LOADER_HIGH_BIOS = {0xE000, 0xD000};
constexpr Loader_HighLayout LOADER_HIGH_UEFI = {0x3A000, 0x1000};
constexpr uint64_t LOADER_MODULE_DATA = 0x5000; // loader data above each module: one-page modules 0x6000 apart

// Bytes that modules of these sizes take in a chain: whole pages plus the data above each.
uint64_t Loader_ModuleChainBytes(const uint64_t* sizes, size_t n);
// Lays the modules out downward from `top`, the first one highest; writes their bases
// and returns the chain's bottom.
uint64_t Loader_ChainModules(uint64_t top, const uint64_t* sizes, size_t n, uint64_t* bases);

// The highest kernel base, a 2 MiB boundary plus layout.kernelOffset, at which the
// kernel and `below` bytes under it lie in one free span. The list is not changed.
bool Loader_PlaceKernelHigh(const Loader_FreeList* free, uint64_t span, uint64_t below, Loader_HighLayout layout,
                            uint64_t* kernelPhys);
