/*
 * Keeps free memory as a sorted array of ranges and logs what was placed where. Adding and
 * removing ranges edit the array in place; taking a piece finds the first fit and cuts it out
 * through the same removal. Page allocation takes first, then records. Nothing halts here: a full
 * array or lack of room comes back as false or 0.
 */
#include "ranges.h"

namespace {

// The caller must have checked that a slot is free. Copying from the back keeps entries from being
// overwritten before they move.
void InsertAt(Loader_FreeList* list, size_t at, Loader_Span span) {
    for (size_t i = list->count; i > at; i--) list->spans[i] = list->spans[i - 1];
    list->spans[at] = span;
    list->count++;
}

void EraseAt(Loader_FreeList* list, size_t at) {
    for (size_t i = at; i + 1 < list->count; i++) list->spans[i] = list->spans[i + 1];
    list->count--;
}

}  // namespace

bool Loader_FreeAdd(Loader_FreeList* list, uint64_t base, uint64_t end) {
    if (base >= end) return true;
    // A span ending exactly at base is not skipped, so neighbours merge: adding [0x2000, 0x3000)
    // between [0x1000, 0x2000) and [0x3000, 0x4000) leaves the single span [0x1000, 0x4000).
    size_t at = 0;
    while (at < list->count && list->spans[at].end < base) at++;
    // Absorb every span that overlaps or touches [base, end).
    while (at < list->count && list->spans[at].base <= end) {
        if (list->spans[at].base < base) base = list->spans[at].base;
        if (list->spans[at].end > end) end = list->spans[at].end;
        EraseAt(list, at);
    }
    // Tested after merging, so a full list still accepts a range that joins an existing span.
    if (list->count == LOADER_MAX_SPANS) return false;
    InsertAt(list, at, {base, end});
    return true;
}

bool Loader_FreeRemove(Loader_FreeList* list, uint64_t base, uint64_t end) {
    if (base >= end) return true;
    for (size_t i = 0; i < list->count;) {
        Loader_Span s = list->spans[i];
        if (s.end <= base || s.base >= end) {
            i++;
            continue;
        }
        bool keepLow = s.base<base, keepHigh = s.end> end;
        if (keepLow && keepHigh) {
            // A hole inside one span needs an extra entry: [0x1000, 0x9000) less [0x3000, 0x5000)
            // becomes [0x1000, 0x3000) and [0x5000, 0x9000). Spans are disjoint, so no other can
            // overlap.
            if (list->count == LOADER_MAX_SPANS) return false;
            list->spans[i].end = base;
            InsertAt(list, i + 1, {end, s.end});
            return true;
        }
        if (keepLow) {
            list->spans[i++].end = base;
        } else if (keepHigh) {
            list->spans[i++].base = end;
        } else {
            // The next span slides into slot i, so i must not advance.
            EraseAt(list, i);
        }
    }
    return true;
}

bool Loader_FreeContains(const Loader_FreeList* list, uint64_t base, uint64_t end) {
    for (size_t i = 0; i < list->count; i++) {
        if (list->spans[i].base <= base && end <= list->spans[i].end) return true;
    }
    return false;
}

bool Loader_FreeTake(Loader_FreeList* list, uint64_t size, uint64_t align, bool topDown, uint64_t* out) {
    if (size == 0) return false;
    for (size_t n = 0; n < list->count; n++) {
        const Loader_Span& s = list->spans[topDown ? list->count - 1 - n : n];
        if (s.end - s.base < size) continue;
        uint64_t at = topDown ? Loader_AlignDown(s.end - size, align) : Loader_AlignUp(s.base, align);
        // Aligning can use up the room: 0x1000 bytes fit in [0x1800, 0x2800), but page alignment
        // starts them at 0x2000, leaving 0x800. Testing at > s.end first keeps the subtraction
        // from wrapping.
        if (at < s.base || at > s.end || s.end - at < size) continue;
        if (!Loader_FreeRemove(list, at, at + size)) return false;
        *out = at;
        return true;
    }
    return false;
}

bool Loader_RecordPlaced(Loader_Allocator* a, uint64_t base, uint64_t end, uint64_t type) {
    if (base >= end) return true;
    for (size_t i = 0; i < a->placedCount; i++) {
        Loader_Placed& p = a->placed[i];
        if (p.type != type) continue;
        if (p.end == base) {
            p.end = end;
            return true;
        }
        if (p.base == end) {
            p.base = base;
            return true;
        }
    }
    if (a->placedCount == LOADER_MAX_RECORDS) return false;
    a->placed[a->placedCount++] = {base, end, type};
    return true;
}

uint64_t Loader_AllocPages(Loader_Allocator* a, uint64_t size, uint64_t type) {
    size = Mem_PageRoundUp(size);
    uint64_t at;
    // Since 0 means failure, page 0 must stay out of the free list.
    if (!Loader_FreeTake(&a->free, size, LOADER_PAGE, a->topDown, &at)) return 0;
    if (!Loader_RecordPlaced(a, at, at + size, type)) return 0;
    return at;
}
