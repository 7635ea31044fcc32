// Checking the kernel's ELF file and copying its loadable segments.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint64_t LOADER_TOP_2GIB = 0xffffffff80000000;
constexpr size_t LOADER_MAX_SEGMENTS = 16;

struct Loader_Segment {
    uint64_t fileOffset;
    uint64_t fileSize;
    uint64_t virt;
    uint64_t memSize;
    bool writable;
};

// What the loader needs of the kernel: its entry, its image span (from the lowest
// segment's page to the end of the highest, whole pages) and its segments.
struct Loader_KernelImage {
    uint64_t entry;
    uint64_t virtBase;
    uint64_t span;
    size_t segmentCount;
    Loader_Segment segments[LOADER_MAX_SEGMENTS];
};

enum class Loader_ElfResult : uint8_t {
    OK,
    NOT_ELF,
    WRONG_KIND,
    BAD_HEADERS,
    NO_SEGMENTS,
    NOT_TOP_2GIB,
    OVERLAPPING_SEGMENTS,
    BAD_ENTRY,
    TOO_LARGE,
};

Loader_ElfResult Loader_CheckKernel(const uint8_t* file, uint64_t size, Loader_KernelImage* out);
const char* Loader_ElfResultText(Loader_ElfResult result);

// Zeroes `span` bytes at `dest` and copies each segment's file bytes to its place.
void Loader_CopyKernel(const uint8_t* file, const Loader_KernelImage* image, uint8_t* dest);
