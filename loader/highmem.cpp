/*
 * Copies to any physical address in pieces, none crossing 4 GiB or, above that, a GiB boundary.
 * Low pieces are written directly. High ones go through a window that is re-aimed when the GiB
 * changes, and WindowBase carries its position from call to call.
 */
#include "highmem.h"
#include "entry.h"
#include "ranges.h"

namespace {

constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t IDENTITY_LIMIT = 4 * GIB;
constexpr unsigned WINDOW_SLOT = 4;  // directory pointer 4: virtual 4 GiB to 5 GiB
constexpr uint64_t TABLE_FLAGS = 3, LARGE_FLAGS = 0x83;

alignas(4096) uint64_t WindowDirectory[512];
uint64_t WindowBase = 0;  // 0: the window is not open

// Points the window at the 1 GiB of physical memory that starts at `base`.
void OpenWindow(uint64_t base) {
    if (WindowBase == base) return;
    for (uint64_t i = 0; i < 512; i++) WindowDirectory[i] = (base + i * 0x200000) | LARGE_FLAGS;
    Loader_BootPDPT[WINDOW_SLOT] = reinterpret_cast<uint64_t>(WindowDirectory) | TABLE_FLAGS;
    // The processor may still cache the window's old entries, so the flush has to come before the
    // first write through it.
    Loader_FlushTlb();
    WindowBase = base;
}

// Runs upward, so with overlapping ranges the copy is right only when d lies below s.
void CopyBytes(uint8_t* d, const uint8_t* s, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) d[i] = s[i];
}

}  // namespace

void Loader_CopyToPhys(uint64_t dest, uint64_t src, uint64_t n) {
    const uint8_t* from = reinterpret_cast<const uint8_t*>(src);
    while (n > 0) {
        if (dest < IDENTITY_LIMIT) {
            uint64_t piece = n < IDENTITY_LIMIT - dest ? n : IDENTITY_LIMIT - dest;
            CopyBytes(reinterpret_cast<uint8_t*>(dest), from, piece);
            dest += piece, from += piece, n -= piece;
            continue;
        }
        uint64_t base = Loader_AlignDown(dest, GIB);
        OpenWindow(base);
        uint64_t piece = n < base + GIB - dest ? n : base + GIB - dest;
        // For dest 0x140001000 the base is 0x140000000, so the bytes go to virtual 0x100001000.
        CopyBytes(reinterpret_cast<uint8_t*>(IDENTITY_LIMIT + (dest - base)), from, piece);
        dest += piece, from += piece, n -= piece;
    }
}
