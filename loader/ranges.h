// Physical memory bookkeeping: the free list the loader allocates from, and the record
// of what it placed where (for the memory map it hands over).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "mem/defs.h"

constexpr uint64_t LOADER_PAGE = MEM_PAGE_SIZE;
constexpr size_t LOADER_MAX_SPANS = 512;
constexpr size_t LOADER_MAX_RECORDS = 256;

constexpr uint64_t Loader_AlignDown(uint64_t v, uint64_t a) {
    return v & ~(a - 1);
}
constexpr uint64_t Loader_AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}

struct Loader_Span {
    uint64_t base;
    uint64_t end;  // exclusive
};

// Disjoint spans, sorted by base.
struct Loader_FreeList {
    size_t count;
    Loader_Span spans[LOADER_MAX_SPANS];
};

// Adds [base, end), merging with what it touches. False when the list is full.
bool Loader_FreeAdd(Loader_FreeList* list, uint64_t base, uint64_t end);
// Removes [base, end) wherever it is free. False when a split finds the list full.
bool Loader_FreeRemove(Loader_FreeList* list, uint64_t base, uint64_t end);
bool Loader_FreeContains(const Loader_FreeList* list, uint64_t base, uint64_t end);
// Takes `size` bytes aligned to `align`, from the lowest or the highest free address.
bool Loader_FreeTake(Loader_FreeList* list, uint64_t size, uint64_t align, bool topDown, uint64_t* out);

// A placed piece of memory and its memory-map type.
struct Loader_Placed {
    uint64_t base;
    uint64_t end;
    uint64_t type;
};

struct Loader_Allocator {
    Loader_FreeList free;
    bool topDown;
    size_t placedCount;
    Loader_Placed placed[LOADER_MAX_RECORDS];
};

// Records [base, end) as `type`, merged into a touching record of the same type.
bool Loader_RecordPlaced(Loader_Allocator* a, uint64_t base, uint64_t end, uint64_t type);
// Whole pages, page aligned, recorded as `type`; 0 when there is no room.
uint64_t Loader_AllocPages(Loader_Allocator* a, uint64_t size, uint64_t type);
