/*
 * Computes addresses for the kernel and the modules from a list of free spans; nothing here claims
 * memory, so callers must take the places they are given. One group finds a low kernel base with
 * free room around it, another works out a high layout with modules chained downward, and a third
 * draws places from a seeded generator. The random pickers count the candidates, then walk the
 * same list again to the drawn one.
 */
#include "place.h"

namespace {

constexpr uint64_t GIB4 = 1ull << 32;

uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}
uint64_t Max(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

uint64_t PagesOf(uint64_t bytes) {
    // An empty module still takes one page.
    return Mem_PageRoundUp(bytes ? bytes : 1);
}

// The kernel ends on the 2 MiB boundary `boundary`. An image of 2 MiB or more cannot
// and starts at the boundary.
uint64_t KernelBaseBelow(uint64_t boundary, uint64_t span) {
    span = Mem_PageRoundUp(span);
    return span < LOADER_2MIB ? boundary - span : boundary;
}

// How many page-aligned places of `size` bytes span `s` holds inside [lo, hi).
uint64_t PlacesIn(const Loader_Span& s, uint64_t size, uint64_t lo, uint64_t hi) {
    uint64_t base = Mem_PageRoundUp(Max(s.base, lo)), end = Min(s.end, hi);
    // The first test also catches a span outside [lo, hi), where the subtraction would wrap. Four
    // free pages hold a two-page block in (4 - 2) + 1 = 3 places.
    if (end < base || end - base < size) return 0;
    return (end - base - size) / LOADER_PAGE + 1;
}

char* Append(char* at, char* end, const char* text) {
    for (; *text && at < end; text++) *at++ = *text;
    return at;
}

char* AppendDecimal(char* at, char* end, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n > 0 && at < end) *at++ = digits[--n];
    return at;
}

}  // namespace

Loader_Span Loader_KernelWindow(uint64_t kernelPhys, uint64_t span) {
    // A kernel at 0x5FB000 with span 0x5000 gives [0x200000, 0x600000). kernelPhys must be at
    // least 2 MiB, or the lower end wraps.
    return {Loader_AlignDown(kernelPhys, LOADER_2MIB) - LOADER_2MIB, kernelPhys + Mem_PageRoundUp(span)};
}

bool Loader_FindKernelWindow(const Loader_FreeList* free, uint64_t span, uint64_t* kernelPhys) {
    for (size_t i = 0; i < free->count; i++) {
        const Loader_Span& s = free->spans[i];
        for (uint64_t boundary = Loader_AlignUp(s.base, LOADER_2MIB) + LOADER_2MIB;; boundary += LOADER_2MIB) {
            uint64_t k = KernelBaseBelow(boundary, span);
            // Keeps the window's lower end at 2 MiB or higher.
            if (k < 2 * LOADER_2MIB) continue;
            Loader_Span w = Loader_KernelWindow(k, span);
            if (w.end > s.end) break;
            if (w.base >= s.base) {
                *kernelPhys = k;
                return true;
            }
        }
    }
    return false;
}

uint64_t Loader_HighKernelBase(Loader_HighShape shape, uint64_t ramTop, uint64_t span, uint64_t fileBytes) {
    uint64_t below = Mem_PageRoundUp(span) + Mem_PageRoundUp(fileBytes);
    uint64_t fileEnd =
        shape.uefi ? Loader_AlignUp(ramTop, LOADER_2MIB) - LOADER_HIGH_UEFI_BELOW_TOP + LOADER_HIGH_UEFI_FILE_END
                   : Mem_PageRoundDown(ramTop) - LOADER_HIGH_BIOS_TOP_DATA;
    // Image and file are stacked below fileEnd. On BIOS with ramTop 0x7FFE0000 the file ends at
    // 0x7FE91000; a span of 0x20000 and a file of 0x18000 bytes put the kernel at 0x7FE59000.
    return fileEnd > below ? fileEnd - below : 0;
}

uint64_t Loader_ModuleChainBytes(const uint64_t* sizes, size_t n, uint64_t data) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; i++) bytes += data + PagesOf(sizes[i]);
    return bytes;
}

// Must subtract exactly what Loader_ModuleChainBytes adds, and `top` must be at least that sum.
// From 0x100000, sizes 0x1000 and 0x1800 with data 0x5000 give bases 0xFA000 and 0xF3000.
uint64_t Loader_ChainModules(uint64_t top, const uint64_t* sizes, size_t n, uint64_t data, uint64_t* bases) {
    for (size_t i = 0; i < n; i++) {
        top -= data + PagesOf(sizes[i]);
        bases[i] = top;
    }
    return top;
}

bool Loader_PlaceKernelHigh(const Loader_FreeList* free, uint64_t span, uint64_t below, uint64_t wanted,
                            uint64_t* kernelPhys) {
    span = Mem_PageRoundUp(span);
    uint64_t offset = wanted % LOADER_2MIB;
    for (size_t n = 0; n < free->count; n++) {
        const Loader_Span& s = free->spans[free->count - 1 - n];
        if (s.base > wanted || s.end < span + offset) continue;
        // Taking the offset off before aligning and adding it back keeps the kernel's place in its
        // block. With wanted 0x7FE59000, span 0x20000 and a free span ending at 0x7F000000, the
        // result is 0x7EE59000.
        uint64_t k = Loader_AlignDown(Min(s.end - span, wanted) - offset, LOADER_2MIB) + offset;
        if (k < s.base + below) continue;  // a lower boundary only leaves less room below
        *kernelPhys = k;
        return true;
    }
    return false;
}

uint64_t Loader_NextRandom(Loader_Random* r) {
    // splitmix64: every seed, 0 included, gives a well-mixed sequence.
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool Loader_PickPlace(const Loader_FreeList* free, uint64_t size, uint64_t lo, uint64_t hi, Loader_Random* r,
                      uint64_t* out) {
    size = Mem_PageRoundUp(size);
    if (size == 0) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < free->count; i++) total += PlacesIn(free->spans[i], size, lo, hi);
    if (total == 0) return false;
    // Drawn after the check for zero, so a failed search leaves the generator's state as it was.
    // With 3 and 5 places, pick 4 skips the first span and takes index 1 in the second.
    uint64_t pick = Loader_NextRandom(r) % total;
    for (size_t i = 0; i < free->count; i++) {
        uint64_t here = PlacesIn(free->spans[i], size, lo, hi);
        if (pick < here) {
            *out = Mem_PageRoundUp(Max(free->spans[i].base, lo)) + pick * LOADER_PAGE;
            return true;
        }
        pick -= here;
    }
    return false;
}

bool Loader_PickKernelBase(const Loader_FreeList* free, uint64_t span, uint64_t offset, uint64_t limit,
                           Loader_Random* r, uint64_t* out) {
    span = Mem_PageRoundUp(span);
    uint64_t total = 0;
    // Pass 0 counts the usable boundaries, pass 1 draws an index and stops there. Returning after
    // an empty first pass keeps the modulo from dividing by zero.
    for (int pass = 0; pass < 2; pass++) {
        uint64_t pick = pass ? Loader_NextRandom(r) % total : 0;
        for (uint64_t b = 0; b + offset + span <= limit; b += LOADER_2MIB) {
            if (!Loader_FreeContains(free, b + offset, b + offset + span)) continue;
            if (pass == 0)
                total++;
            else if (pick-- == 0) {
                *out = b + offset;
                return true;
            }
        }
        if (total == 0) return false;
    }
    return false;
}

uint64_t Loader_PickKernelOffset(uint64_t span, Loader_Random* r) {
    span = Mem_PageRoundUp(span);
    uint64_t pages = LOADER_2MIB / LOADER_PAGE;
    // The low two bits choose the case and the bits from 8 up the amount, so one draw serves both.
    uint64_t v = Loader_NextRandom(r);
    switch (v % 4) {
    case 0: return (1 + (v >> 8) % 16) * LOADER_PAGE;  // a few pages above the boundary
    case 1:                                            // across the next boundary
        // One page cannot straddle a boundary, and from 2 MiB up the subtraction would reach zero
        // or wrap, so those spans take a random page offset. Span 0x5000 gives 0x1FC000 to
        // 0x1FF000.
        if (span < 2 * LOADER_PAGE || span >= LOADER_2MIB) break;
        return LOADER_2MIB - span + (1 + (v >> 8) % (span / LOADER_PAGE - 1)) * LOADER_PAGE;
    case 2: return 0;
    default: break;
    }
    return ((v >> 8) % pages) * LOADER_PAGE;
}

Loader_Span Loader_ZoneRange(Loader_Zone zone, uint64_t kernel, uint64_t kernelEnd, uint64_t limit) {
    uint64_t block = Loader_AlignDown(kernel, LOADER_2MIB);
    // These are bounds, not free memory: KERNEL_BLOCK contains the image itself, so the free list
    // must already leave it out.
    switch (zone) {
    case Loader_Zone::JUST_BELOW: return {kernel > 0x40000 ? kernel - 0x40000 : 0, kernel};
    case Loader_Zone::KERNEL_BLOCK: return {block, Loader_AlignUp(kernelEnd, LOADER_2MIB)};
    case Loader_Zone::BLOCK_BELOW: return {block >= LOADER_2MIB ? block - LOADER_2MIB : 0, block};
    case Loader_Zone::ABOVE: return {kernelEnd, limit};
    case Loader_Zone::ABOVE_4G: return {GIB4, ~0ull};
    default: return {0, limit};
    }
}

void Loader_OutOfMemoryText(char* out, size_t capacity, const char* what, uint64_t bytes) {
    if (capacity == 0) return;
    // Holds back one byte for the terminator, so a cut text still ends in zero.
    char* end = out + capacity - 1;
    char* at = Append(out, end, "out of memory for ");
    at = Append(at, end, what);
    at = Append(at, end, ": ");
    at = AppendDecimal(at, end, bytes);
    at = Append(at, end, " bytes asked for");
    *at = 0;
}
