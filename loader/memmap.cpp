/*
 * Builds the map by cutting the address space at the ends of the input ranges and letting the
 * highest-ranked type win each slice. Equal neighbours are merged as slices are emitted, and a
 * last pass trims the types that must be whole pages. Loader_SplitMemMap is a separate step that
 * lengthens a finished map in place and relies on its usable entries being page-aligned.
 */
#include "memmap.h"
#include "bootinfo.h"
#include "ranges.h"

namespace {

// Strength of each memory-map type when ranges overlap, indexed by type.
constexpr uint8_t RANK[8] = {
    0,  // usable
    5,  // reserved
    3,  // ACPI reclaimable
    4,  // ACPI NVS
    6,  // bad memory
    1,  // bootloader reclaimable
    2,  // executable and modules
    7,  // framebuffer
};

// Two cut points per input range. This is shared scratch space, so Loader_BuildMemMap must not be
// re-entered.
uint64_t Points[2 * LOADER_MAX_MEMMAP_INPUT];

// Saturates at the top of the address space, so a range whose sum would wrap cannot end below its
// base.
uint64_t EndOf(const limine_memmap_entry& e) {
    return e.length > ~0ull - e.base ? ~0ull : e.base + e.length;
}

uint8_t RankOf(uint64_t type) {
    return type < 8 ? RANK[type] : RANK[LIMINE_MEMMAP_RESERVED];
}

void SortPoints(size_t n) {
    for (size_t i = 1; i < n; i++) {
        uint64_t v = Points[i];
        size_t j = i;
        for (; j > 0 && Points[j - 1] > v; j--) Points[j] = Points[j - 1];
        Points[j] = v;
    }
}

// The winning type over [from, to), or false where nothing covers it.
bool TypeOver(const limine_memmap_entry* in, size_t n, uint64_t from, uint64_t to, uint64_t* type) {
    bool found = false;
    for (size_t i = 0; i < n; i++) {
        // No range begins or ends inside a slice between neighbouring cut points, so a range
        // covers it whole or not at all.
        if (in[i].length == 0 || in[i].base > from || EndOf(in[i]) < to) continue;
        uint64_t t = in[i].type < 8 ? in[i].type : LIMINE_MEMMAP_RESERVED;
        if (!found || RankOf(t) > RankOf(*type)) *type = t;
        found = true;
    }
    return found;
}

bool MustBePageAligned(uint64_t type) {
    return type == LIMINE_MEMMAP_USABLE || type == LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
}

}  // namespace

uint64_t Loader_LimineMemType(uint32_t multibootType) {
    switch (multibootType) {
    case MB2_MEMORY_AVAILABLE: return LIMINE_MEMMAP_USABLE;
    case MB2_MEMORY_ACPI_RECLAIMABLE: return LIMINE_MEMMAP_ACPI_RECLAIMABLE;
    case MB2_MEMORY_NVS: return LIMINE_MEMMAP_ACPI_NVS;
    case MB2_MEMORY_BADRAM: return LIMINE_MEMMAP_BAD_MEMORY;
    // Types not listed count as reserved, which keeps the kernel from using them as RAM.
    default: return LIMINE_MEMMAP_RESERVED;
    }
}

bool Loader_BuildMemMap(const limine_memmap_entry* in, size_t inCount, limine_memmap_entry* out, size_t capacity,
                        size_t* outCount) {
    *outCount = 0;
    if (inCount > LOADER_MAX_MEMMAP_INPUT) return false;
    size_t points = 0;
    for (size_t i = 0; i < inCount; i++) {
        if (in[i].length == 0) continue;
        Points[points++] = in[i].base;
        Points[points++] = EndOf(in[i]);
    }
    SortPoints(points);

    size_t count = 0;
    for (size_t i = 0; i + 1 < points; i++) {
        uint64_t from = Points[i], to = Points[i + 1], type = 0;
        // Duplicate cut points give empty slices. Usable [0, 0x3000) with reserved [0x1000,
        // 0x2000) is cut into three: usable, reserved, usable.
        if (from == to || !TypeOver(in, inCount, from, to, &type)) continue;
        limine_memmap_entry* last = count ? &out[count - 1] : nullptr;
        if (last && last->type == type && last->base + last->length == from) {
            last->length += to - from;
            continue;
        }
        // Checked before trimming, so entries dropped later still count towards the capacity.
        if (count == capacity) return false;
        out[count++] = {from, to - from, type};
    }

    // Trim usable and reclaimable memory to whole pages; what is cut off is left out.
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        limine_memmap_entry e = out[i];
        if (MustBePageAligned(e.type)) {
            uint64_t base = Mem_PageRoundUp(e.base);
            uint64_t end = Mem_PageRoundDown(e.base + e.length);
            if (base >= end) continue;
            e = {base, end - base, e.type};
        }
        out[kept++] = e;
    }
    *outCount = kept;
    return true;
}

bool Loader_SplitMemMap(limine_memmap_entry* map, size_t* count, size_t capacity, size_t target) {
    if (*count >= target) return true;
    if (target > capacity) return false;
    size_t largest = *count;
    for (size_t i = 0; i < *count; i++) {
        if (map[i].type != LIMINE_MEMMAP_USABLE) continue;
        if (largest == *count || map[i].length > map[largest].length) largest = i;
    }
    size_t pieces = target - *count;
    // With 10 entries and a target of 14, four pages leave the top of the entry, so it must be
    // longer than 0x4000 bytes to stay non-empty.
    if (largest == *count || map[largest].length <= pieces * LOADER_PAGE) return false;
    // Moved from the end backwards, so no entry is overwritten before it has been copied.
    for (size_t i = *count; i-- > largest + 1;) map[i + pieces] = map[i];
    map[largest].length -= pieces * LOADER_PAGE;
    uint64_t at = map[largest].base + map[largest].length;
    for (size_t k = 0; k < pieces; k++, at += LOADER_PAGE) {
        // Starts with reserved so that the first piece differs from the usable memory just below
        // it.
        uint64_t type = k % 2 == 0 ? LIMINE_MEMMAP_RESERVED : LIMINE_MEMMAP_USABLE;
        map[largest + 1 + k] = {at, LOADER_PAGE, type};
    }
    *count = target;
    return true;
}
