// Where the kernel and the boot modules go: the loader's own placement, the shapes in
// which a real Limine loader leaves them, and placements drawn from a seed.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "ranges.h"

constexpr uint64_t LOADER_2MIB = 0x200000;

// ---- The loader's own placement ----
//
// The kernel takes a 2 MiB page-table region, first trying the 2 MiB block below the one
// its image starts in. The loader keeps that block and the image free RAM and nothing
// else: the kernel finds the rest of what it needs in the memory map.

// The block tried first for the page-table region, up to the end of the image.
Loader_Span Loader_KernelWindow(uint64_t kernelPhys, uint64_t span);

// The lowest kernel base whose whole window is free; the list is not changed. The image
// ends on a 2 MiB boundary (an image of 2 MiB or more starts on one).
bool Loader_FindKernelWindow(const Loader_FreeList* free, uint64_t span, uint64_t* kernelPhys);

// ---- As a real Limine loader places things (measured with Limine 8.2 on q35) ----
//
// The real loader reads the kernel's file into memory below its own data, then takes the
// image's pages right below the file, so the kernel's place follows both sizes. On BIOS
// its data is the top 0x14F000 bytes of RAM below 4 GiB; on UEFI the file ends 0xCC000
// above the 2 MiB boundary 98 MiB below the top of that RAM. Below the kernel lie a few
// pages of its data, then the modules downward, each with 0x5000 of data above it; on a
// machine with memory above 4 GiB they may go back to back at the top of it instead.

struct Loader_HighShape {
    bool uefi;
    uint64_t belowKernel;  // loader data between the kernel and the first module's data
};
constexpr Loader_HighShape LOADER_HIGH_BIOS = {false, 0xD000};
constexpr Loader_HighShape LOADER_HIGH_UEFI = {true, 0xE000};
constexpr uint64_t LOADER_HIGH_BIOS_TOP_DATA = 0x14F000;
constexpr uint64_t LOADER_HIGH_UEFI_BELOW_TOP = 0x6200000;
constexpr uint64_t LOADER_HIGH_UEFI_FILE_END = 0xCC000;
constexpr uint64_t LOADER_MODULE_DATA = 0x5000;  // loader data above each module: one-page modules 0x6000 apart

// Where the real loader would put a kernel of `span` bytes read from a file of
// `fileBytes`, on a machine whose RAM below 4 GiB ends at `ramTop`.
uint64_t Loader_HighKernelBase(Loader_HighShape shape, uint64_t ramTop, uint64_t span, uint64_t fileBytes);

// Bytes that modules of these sizes take in a chain: whole pages plus `data` above each.
uint64_t Loader_ModuleChainBytes(const uint64_t* sizes, size_t n, uint64_t data);
// Lays the modules out downward from `top`, the first one highest, `data` bytes above
// each; writes their bases and returns the chain's bottom.
uint64_t Loader_ChainModules(uint64_t top, const uint64_t* sizes, size_t n, uint64_t data, uint64_t* bases);

// The highest kernel base at or below `wanted`, at the same offset in its 2 MiB block,
// at which the kernel and `below` bytes under it lie in one free span. The list is not
// changed.
bool Loader_PlaceKernelHigh(const Loader_FreeList* free, uint64_t span, uint64_t below, uint64_t wanted,
                            uint64_t* kernelPhys);

// ---- Placements drawn from a seed ----

struct Loader_Random {
    uint64_t state;
};
uint64_t Loader_NextRandom(Loader_Random* r);

// A page-aligned place of `size` bytes inside [lo, hi) and inside one free span, drawn
// evenly from all such places; false when there is none. The list is not changed.
bool Loader_PickPlace(const Loader_FreeList* free, uint64_t size, uint64_t lo, uint64_t hi, Loader_Random* r,
                      uint64_t* out);

// A kernel base `offset` bytes above a 2 MiB boundary below `limit`, the image free,
// drawn evenly from all such boundaries; false when there is none.
bool Loader_PickKernelBase(const Loader_FreeList* free, uint64_t span, uint64_t offset, uint64_t limit,
                           Loader_Random* r, uint64_t* out);

// The kernel's offset in its 2 MiB block: a few pages, one that makes the image cross
// into the next block, none, or any.
uint64_t Loader_PickKernelOffset(uint64_t span, Loader_Random* r);

// Where a seeded placement puts a module, relative to a kernel at [kernel, kernelEnd).
enum class Loader_Zone : uint8_t { JUST_BELOW, KERNEL_BLOCK, BLOCK_BELOW, ABOVE, ANY_LOW, ABOVE_4G, COUNT };
// The range [lo, hi) below 4 GiB (`limit`) that a zone stands for; ABOVE_4G gives the
// whole of memory above it.
Loader_Span Loader_ZoneRange(Loader_Zone zone, uint64_t kernel, uint64_t kernelEnd, uint64_t limit);

// "out of memory for <what>: <bytes> bytes asked for", cut to fit `capacity`.
void Loader_OutOfMemoryText(char* out, size_t capacity, const char* what, uint64_t bytes);
