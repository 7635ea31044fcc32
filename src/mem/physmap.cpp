// Free physical memory of the loader's memory map.
#include "mem/physmap.h"

constexpr uint64_t MEM_NONE = ~0ull;

bool Mem_IsFreeType(uint64_t type) {
    return type == MEM_TYPE_USABLE || type == MEM_TYPE_BOOTLOADER_RECLAIMABLE;
}

bool Mem_RangesOverlap(Mem_Range a, Mem_Range b) {
    return a.base < b.end && b.base < a.end;
}

static uint64_t Mem_EntryEnd(const limine_memmap_entry& e) {
    return e.base + e.length;
}

bool Mem_IsFreeRam(const limine_memmap_entry* map, uint64_t count, Mem_Range r) {
    uint64_t at = r.base;
    while (at < r.end) {
        uint64_t reached = at;
        for (uint64_t i = 0; i < count; i++)
            if (Mem_IsFreeType(map[i].type) && map[i].base <= at && at < Mem_EntryEnd(map[i]))
                reached = Mem_EntryEnd(map[i]);
        if (reached == at) return false;
        at = reached;
    }
    for (uint64_t i = 0; i < count; i++)
        if (!Mem_IsFreeType(map[i].type) && Mem_RangesOverlap(r, {map[i].base, Mem_EntryEnd(map[i])})) return false;
    return true;
}

const char* Mem_FixedRegionConflict(const limine_memmap_entry* map, uint64_t count, Mem_Range r,
                                    const Mem_Holder* holders, uint64_t holderCount) {
    if (!Mem_IsFreeRam(map, count, r)) return "not free RAM";
    for (uint64_t i = 0; i < holderCount; i++)
        if (Mem_RangesOverlap(r, holders[i].range)) return holders[i].why;
    return nullptr;
}

uint64_t Mem_FreeTotal(const limine_memmap_entry* map, uint64_t count) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; i++)
        if (Mem_IsFreeType(map[i].type)) total += map[i].length;
    return total;
}

static uint64_t Mem_PageUp(uint64_t a) {
    return (a + MEM_PAGE_SIZE - 1) & ~(MEM_PAGE_SIZE - 1);
}

static uint64_t Mem_PageDown(uint64_t a) {
    return a & ~(MEM_PAGE_SIZE - 1);
}

// Everything a page must keep clear of: the excluded ranges and the map's other entries.
struct Mem_Obstacles {
    const limine_memmap_entry* map;
    uint64_t count;
    const Mem_Range* excluded;
    uint64_t excludedCount;
};

static uint64_t Mem_ObstacleCount(const Mem_Obstacles& o) {
    return o.excludedCount + o.count;
}

static Mem_Range Mem_Obstacle(const Mem_Obstacles& o, uint64_t i) {
    if (i < o.excludedCount) return o.excluded[i];
    const limine_memmap_entry& e = o.map[i - o.excludedCount];
    if (Mem_IsFreeType(e.type)) return {0, 0};
    return {e.base, Mem_EntryEnd(e)};
}

// The free entry whose whole pages include `page`, or else the lowest one above it.
static Mem_Range Mem_FreePagesAtOrAbove(const limine_memmap_entry* map, uint64_t count, uint64_t page) {
    Mem_Range next = {MEM_NONE, MEM_NONE};
    for (uint64_t i = 0; i < count; i++) {
        if (!Mem_IsFreeType(map[i].type)) continue;
        Mem_Range pages = {Mem_PageUp(map[i].base), Mem_PageDown(Mem_EntryEnd(map[i]))};
        if (pages.base >= pages.end || pages.end <= page) continue;
        if (pages.base <= page) return {page, pages.end};
        if (pages.base < next.base) next = pages;
    }
    return next;
}

// Pushes the pages of [from, to) that touch no obstacle, ascending.
static void Mem_FillFrom(Mem_Range pages, const Mem_Obstacles& o, uint64_t* stack, uint64_t capacity, uint64_t* n) {
    uint64_t page = pages.base;
    while (page < pages.end && *n < capacity) {
        // The obstacle this page touches, if any, and the first page below which no
        // obstacle starts.
        uint64_t clearUntil = pages.end;
        uint64_t skipTo = 0;
        for (uint64_t i = 0; i < Mem_ObstacleCount(o); i++) {
            Mem_Range r = Mem_Obstacle(o, i);
            if (r.base >= r.end || r.end <= page) continue;
            if (r.base < page + MEM_PAGE_SIZE) {
                uint64_t after = Mem_PageUp(r.end);
                if (after > skipTo) skipTo = after;
            } else if (Mem_PageDown(r.base) < clearUntil) {
                clearUntil = Mem_PageDown(r.base);
            }
        }
        if (skipTo != 0) {
            page = skipTo;
            continue;
        }
        for (; page < clearUntil && *n < capacity; page += MEM_PAGE_SIZE) stack[(*n)++] = page;
    }
}

uint64_t Mem_FillPageStack(uint64_t* stack, uint64_t capacity, const limine_memmap_entry* map, uint64_t count,
                           const Mem_Range* excluded, uint64_t excludedCount) {
    Mem_Obstacles obstacles = {map, count, excluded, excludedCount};
    uint64_t n = 0;
    uint64_t page = 0;
    while (n < capacity) {
        Mem_Range pages = Mem_FreePagesAtOrAbove(map, count, page);
        if (pages.base == MEM_NONE) break;
        Mem_FillFrom(pages, obstacles, stack, capacity, &n);
        page = pages.end;
    }
    return n;
}
