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

static bool Mem_IsEmpty(Mem_Range r) {
    return r.base >= r.end;
}

const char* Mem_RegionConflict(const limine_memmap_entry* map, uint64_t count, const Mem_RegionTable& regions,
                               Mem_Range r, uint64_t self) {
    if (!Mem_IsFreeRam(map, count, r)) return "not free RAM";
    for (uint64_t i = 0; i < regions.count; i++)
        if (i != self && Mem_RangesOverlap(r, regions.regions[i].range)) return regions.regions[i].why;
    return nullptr;
}

bool Mem_IsNearer(Mem_Range a, Mem_Range b, uint64_t pivot) {
    if (Mem_IsEmpty(b)) return true;
    bool aBelow = a.end <= pivot, bBelow = b.end <= pivot;
    if (aBelow != bBelow) return aBelow;
    return aBelow ? a.base > b.base : a.base < b.base;
}

static uint64_t Mem_AlignDown(uint64_t v, uint64_t align) {
    return v & ~(align - 1);
}

// The nearest place of a region can only be one that some boundary stops: it ends just
// below the start of something (a gap in free RAM, another entry, a region, the pivot)
// or begins just above the end of one. So the candidates are those boundaries, moved to
// the alignment.
struct Mem_Search {
    const limine_memmap_entry* map;
    uint64_t count;
    const Mem_RegionTable& regions;
    uint64_t self, size, align, pivot;
    Mem_Range best;
};

static void Mem_TryPlace(Mem_Search& s, uint64_t base) {
    if (base + s.size < base) return;  // would wrap around the top of the address space
    Mem_Range r = {base, base + s.size};
    if (!Mem_IsNearer(r, s.best, s.pivot)) return;
    if (Mem_RegionConflict(s.map, s.count, s.regions, r, s.self) == nullptr) s.best = r;
}

// Tries the place that ends at `top` and the one that begins at `bottom`.
static void Mem_TryBoundaries(Mem_Search& s, uint64_t bottom, uint64_t top) {
    if (top >= s.size) Mem_TryPlace(s, Mem_AlignDown(top - s.size, s.align));
    uint64_t up = Mem_AlignDown(bottom + s.align - 1, s.align);
    if (up >= bottom) Mem_TryPlace(s, up);
}

Mem_Range Mem_FindPlace(const limine_memmap_entry* map, uint64_t count, const Mem_RegionTable& regions, uint64_t self,
                        uint64_t size, uint64_t align, uint64_t pivot) {
    Mem_Search s = {map, count, regions, self, size, align, pivot, {0, 0}};
    if (size == 0) return s.best;
    Mem_TryBoundaries(s, pivot, pivot);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t end = map[i].base + map[i].length;
        if (Mem_IsFreeType(map[i].type))
            Mem_TryBoundaries(s, map[i].base, end);
        else
            Mem_TryBoundaries(s, end, map[i].base);
    }
    for (uint64_t i = 0; i < regions.count; i++) {
        Mem_Range r = regions.regions[i].range;
        if (i != self && !Mem_IsEmpty(r)) Mem_TryBoundaries(s, r.end, r.base);
    }
    return s.best;
}

Mem_Choice Mem_ChooseRegion(const limine_memmap_entry* map, uint64_t count, const Mem_RegionTable& regions,
                            uint64_t self, Mem_Range wanted, uint64_t align, uint64_t pivot) {
    const char* why = Mem_RegionConflict(map, count, regions, wanted, self);
    if (why == nullptr && (wanted.base & (align - 1)) != 0) why = "not aligned to the pages that map it";
    if (why == nullptr) return {wanted, nullptr};
    return {Mem_FindPlace(map, count, regions, self, wanted.end - wanted.base, align, pivot), why};
}

uint64_t Mem_FreeTotal(const limine_memmap_entry* map, uint64_t count) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; i++)
        if (Mem_IsFreeType(map[i].type)) total += map[i].length;
    return total;
}

// Everything a page must keep clear of: the excluded ranges and the map's other entries.
struct Mem_Obstacles {
    const limine_memmap_entry* map;
    uint64_t count;
    const Mem_RegionTable& excluded;
};

static uint64_t Mem_ObstacleCount(const Mem_Obstacles& o) {
    return o.excluded.count + o.count;
}

static Mem_Range Mem_Obstacle(const Mem_Obstacles& o, uint64_t i) {
    if (i < o.excluded.count) return o.excluded.regions[i].range;
    const limine_memmap_entry& e = o.map[i - o.excluded.count];
    if (Mem_IsFreeType(e.type)) return {0, 0};
    return {e.base, Mem_EntryEnd(e)};
}

// The entry of the given type whose whole pages include `page`, or else the lowest one above it.
static Mem_Range Mem_PagesOfTypeAtOrAbove(const limine_memmap_entry* map, uint64_t count, uint64_t type,
                                          uint64_t page) {
    Mem_Range next = {MEM_NONE, MEM_NONE};
    for (uint64_t i = 0; i < count; i++) {
        if (map[i].type != type) continue;
        Mem_Range pages = {Mem_PageRoundUp(map[i].base), Mem_PageRoundDown(Mem_EntryEnd(map[i]))};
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
                uint64_t after = Mem_PageRoundUp(r.end);
                if (after > skipTo) skipTo = after;
            } else if (Mem_PageRoundDown(r.base) < clearUntil) {
                clearUntil = Mem_PageRoundDown(r.base);
            }
        }
        if (skipTo != 0) {
            page = skipTo;
            continue;
        }
        // A clear run: one store per page (this loop writes the whole stack at start-up).
        uint64_t room = capacity - *n;
        uint64_t pages = (clearUntil - page) / MEM_PAGE_SIZE;
        if (pages > room) pages = room;
        uint64_t* out = stack + *n;
        for (uint64_t k = 0; k < pages; k++, page += MEM_PAGE_SIZE) out[k] = page;
        *n += pages;
        if (page < clearUntil) return;  // the stack is full
    }
}

// Usable memory is handed out first and what the loader used last: its responses live
// there, and its code ran there (under emulation, stores into pages that held recently
// run code are slow until that code's translations are gone).
constexpr uint64_t Mem_FillOrder[] = {MEM_TYPE_USABLE, MEM_TYPE_BOOTLOADER_RECLAIMABLE};

uint64_t Mem_FillPageStack(uint64_t* stack, uint64_t capacity, const limine_memmap_entry* map, uint64_t count,
                           const Mem_RegionTable& excluded) {
    Mem_Obstacles obstacles = {map, count, excluded};
    uint64_t n = 0;
    for (uint64_t type : Mem_FillOrder) {
        uint64_t page = 0;
        while (n < capacity) {
            Mem_Range pages = Mem_PagesOfTypeAtOrAbove(map, count, type, page);
            if (pages.base == MEM_NONE) break;
            Mem_FillFrom(pages, obstacles, stack, capacity, &n);
            page = pages.end;
        }
    }
    return n;
}
