#include "place.h"

uint64_t Loader_PageStackBytes(uint64_t ramBytes) {
    uint64_t pages = (ramBytes + LOADER_PAGE - 1) / LOADER_PAGE;
    return Loader_AlignUp(pages * 8, LOADER_PAGE);
}

Loader_Span Loader_KernelWindow(uint64_t kernelPhys, uint64_t span) {
    uint64_t mapperRegion = Loader_AlignDown(kernelPhys - LOADER_2MIB, LOADER_2MIB);
    uint64_t secondMappingEnd = Loader_AlignUp(kernelPhys, LOADER_2MIB) + LOADER_2MIB;
    uint64_t imageEnd = kernelPhys + Loader_AlignUp(span, LOADER_PAGE);
    return {mapperRegion - LOADER_2MIB, imageEnd > secondMappingEnd ? imageEnd : secondMappingEnd};
}

// The kernel ends on the 2 MiB boundary `boundary`, so that its second 2 MiB mapping
// (from its base rounded up to 2 MiB) is memory of its own and not the image itself. An
// image of 2 MiB or more cannot avoid that and starts at the boundary.
uint64_t KernelBaseBelow(uint64_t boundary, uint64_t span) {
    span = Loader_AlignUp(span, LOADER_PAGE);
    return span < LOADER_2MIB ? boundary - span : boundary;
}

bool Loader_FindKernelWindow(const Loader_FreeList* free, uint64_t span, uint64_t* kernelPhys) {
    for (size_t i = 0; i < free->count; i++) {
        const Loader_Span& s = free->spans[i];
        for (uint64_t boundary = Loader_AlignUp(s.base, LOADER_2MIB) + LOADER_2MIB;; boundary += LOADER_2MIB) {
            uint64_t k = KernelBaseBelow(boundary, span);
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

uint64_t Loader_ModuleChainBytes(const uint64_t* sizes, size_t n) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; i++) bytes += LOADER_MODULE_DATA + Loader_AlignUp(sizes[i] ? sizes[i] : 1, LOADER_PAGE);
    return bytes;
}

uint64_t Loader_ChainModules(uint64_t top, const uint64_t* sizes, size_t n, uint64_t* bases) {
    for (size_t i = 0; i < n; i++) {
        top -= LOADER_MODULE_DATA + Loader_AlignUp(sizes[i] ? sizes[i] : 1, LOADER_PAGE);
        bases[i] = top;
    }
    return top;
}

bool Loader_PlaceKernelHigh(const Loader_FreeList* free, uint64_t span, uint64_t below, Loader_HighLayout layout,
                            uint64_t* kernelPhys) {
    span = Loader_AlignUp(span, LOADER_PAGE);
    for (size_t n = 0; n < free->count; n++) {
        const Loader_Span& s = free->spans[free->count - 1 - n];
        if (s.end < span + layout.kernelOffset) continue;
        uint64_t k = Loader_AlignDown(s.end - span - layout.kernelOffset, LOADER_2MIB) + layout.kernelOffset;
        if (k < s.base + below) continue; // a lower boundary only leaves less room below
        *kernelPhys = k;
        return true;
    }
    return false;
}
