// The page stack and the moves on its entries. Long moves give the tick a chance between
// pieces.
#include "mem/frames.h"
#include "cpu.h"
#include "proc/sched.h"

uint64_t* PagesStackStart = (uint64_t*)MEM_PAGES_STACK_VIRT;
uint64_t PagesStackElements;
uint64_t PagesStackAt;

// Stack entries looked at or moved between two chances for the tick.
constexpr uint64_t MEM_ENTRIES_PER_PIECE = 0x10000;

uint64_t Mem_FindPhysRun(uint64_t pages) {
    uint64_t runStart = PagesStackAt;
    uint64_t run = 0;
    for (uint64_t i = PagesStackAt; i < PagesStackElements; i++) {
        if (i % MEM_ENTRIES_PER_PIECE == 0) Mem_BetweenPieces();
        if (run > 0 && PagesStackStart[i] == PagesStackStart[i - 1] + MEM_PAGE_SIZE) {
            run++;
        } else {
            runStart = i;
            run = 1;
        }
        if (run == pages) return runStart;
    }
    return MEM_NO_RUN;
}

// Entries move by string copies, one instruction per entry, a piece at a time with a
// chance for the tick between two; a part of a rotation that fits in the buffer moves
// through it. A free below much later memory moves every entry above it: a swap loop cost
// some ten instructions for each, and a tick went by uncounted every 100,000 entries.
static uint64_t MoveBuffer[MEM_ENTRIES_BUFFERED];

static uint64_t Mem_Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Moves entries [src, src + count) to dst, below src.
static void Mem_MoveEntriesDown(uint64_t dst, uint64_t src, uint64_t count) {
    for (uint64_t done = 0; done < count; done += MEM_ENTRIES_PER_PIECE) {
        if (done != 0) Mem_BetweenPieces();
        Cpu_CopyQwords(&PagesStackStart[dst + done], &PagesStackStart[src + done],
                       Mem_Min(count - done, MEM_ENTRIES_PER_PIECE));
    }
}

// Moves entries [src, src + count) to dst, above src: the top piece first.
static void Mem_MoveEntriesUp(uint64_t dst, uint64_t src, uint64_t count) {
    for (uint64_t left = count; left > 0;) {
        if (left != count) Mem_BetweenPieces();
        uint64_t piece = Mem_Min(left, MEM_ENTRIES_PER_PIECE);
        left -= piece;
        Cpu_CopyQwordsDown(&PagesStackStart[dst + left], &PagesStackStart[src + left], piece);
    }
}

// Swaps [a, a + count) with [b, b + count); the two do not overlap.
static void Mem_SwapEntries(uint64_t a, uint64_t b, uint64_t count) {
    for (uint64_t done = 0; done < count; done += MEM_ENTRIES_BUFFERED) {
        if (done != 0) Mem_BetweenPieces();
        uint64_t piece = Mem_Min(count - done, MEM_ENTRIES_BUFFERED);
        Cpu_CopyQwords(MoveBuffer, &PagesStackStart[a + done], piece);
        Cpu_CopyQwords(&PagesStackStart[a + done], &PagesStackStart[b + done], piece);
        Cpu_CopyQwords(&PagesStackStart[b + done], MoveBuffer, piece);
    }
}

// Rotates entries [from, to) so that the entry at `first` comes to `from`; the order
// within both parts is kept. A part that fits in the buffer waits there while the other
// moves past it; two long parts trade places by swaps of equal ranges (each entry moves
// about three times).
void Mem_RotateEntries(uint64_t from, uint64_t first, uint64_t to) {
    if (first == from || first == to) return;
    uint64_t left = first - from, right = to - first;
    if (left <= MEM_ENTRIES_BUFFERED) {
        Cpu_CopyQwords(MoveBuffer, &PagesStackStart[from], left);
        Mem_MoveEntriesDown(from, first, right);
        Cpu_CopyQwords(&PagesStackStart[to - left], MoveBuffer, left);
        return;
    }
    if (right <= MEM_ENTRIES_BUFFERED) {
        Cpu_CopyQwords(MoveBuffer, &PagesStackStart[first], right);
        Mem_MoveEntriesUp(from + right, from, left);
        Cpu_CopyQwords(&PagesStackStart[from], MoveBuffer, right);
        return;
    }
    // [from, first) and [first, to) as [first - left, first) and [first, first + right):
    // the shorter part swaps with the far end of the longer, which then is in place.
    while (left != right) {
        if (left > right) {
            Mem_SwapEntries(first - left, first, right);
            left -= right;
        } else {
            Mem_SwapEntries(first - left, first + right - left, left);
            right -= left;
        }
    }
    Mem_SwapEntries(first - left, first, left);
}

void Mem_DropFreeEntries(uint64_t at, uint64_t pages) {
    Mem_MoveEntriesDown(at, at + pages, PagesStackElements - at - pages);
    PagesStackElements -= pages;
}

uint64_t Mem_TakeFreePage() {
    if (PagesStackElements <= PagesStackAt + 1) return 0;
    PagesStackElements--;
    return PagesStackStart[PagesStackElements];
}

void Mem_GiveBackPage(uint64_t phys) {
    PagesStackStart[PagesStackElements++] = phys;
}
