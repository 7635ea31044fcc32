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

// The holes, ordered by start; HoleFrames counts their entries.
static Mem_Hole Holes[MEM_MAX_HOLES];
static uint64_t HoleCount = 0;
static uint64_t HoleFrames = 0;

void Mem_ResetHoles() {
    HoleCount = 0;
    HoleFrames = 0;
}

// Holes that reach the top of the part in use are free part from now on.
static void Mem_AbsorbTopHoles() {
    while (HoleCount > 0 && Holes[HoleCount - 1].start + Holes[HoleCount - 1].count == PagesStackAt) {
        HoleCount--;
        PagesStackAt = Holes[HoleCount].start;
        HoleFrames -= Holes[HoleCount].count;
    }
}

// Whether hole b, right above hole a in the stack, can join it: the two are alike, and a
// run stays one across the seam.
static bool Mem_HolesJoin(const Mem_Hole& a, const Mem_Hole& b) {
    if (a.start + a.count != b.start || a.run != b.run) return false;
    return !a.run || PagesStackStart[b.start] == PagesStackStart[b.start - 1] + MEM_PAGE_SIZE;
}

static void Mem_RemoveHoleAt(uint64_t slot) {
    for (uint64_t i = slot; i + 1 < HoleCount; i++) Holes[i] = Holes[i + 1];
    HoleCount--;
}

bool Mem_AddHole(uint64_t start, uint64_t count, bool run) {
    if (count == 0) return true;
    if (start + count == PagesStackAt) {  // the top block: free part now, with holes below
        PagesStackAt = start;
        Mem_AbsorbTopHoles();
        return true;
    }
    uint64_t at = 0;
    while (at < HoleCount && Holes[at].start < start) at++;
    Mem_Hole hole = {start, count, run};
    // Blocks made together are often freed together: their holes become one.
    bool below = at > 0 && Mem_HolesJoin(Holes[at - 1], hole);
    bool above = at < HoleCount && Mem_HolesJoin(hole, Holes[at]);
    if (below) {
        Holes[at - 1].count += count;
        if (above && Mem_HolesJoin(Holes[at - 1], Holes[at])) {
            Holes[at - 1].count += Holes[at].count;
            Mem_RemoveHoleAt(at);
        }
    } else if (above) {
        Holes[at].start = start;
        Holes[at].count += count;
    } else {
        if (HoleCount == MEM_MAX_HOLES) return false;
        for (uint64_t i = HoleCount; i > at; i--) Holes[i] = Holes[i - 1];
        Holes[at] = hole;
        HoleCount++;
    }
    HoleFrames += count;
    Mem_AbsorbTopHoles();
    return true;
}

uint64_t Mem_FindHole(uint64_t pages, bool run) {
    for (uint64_t i = 0; i < HoleCount; i++)
        if (Holes[i].count >= pages && (Holes[i].run || !run)) return i;
    return MEM_NO_HOLE;
}

uint64_t Mem_HoleStart(uint64_t slot) {
    return Holes[slot].start;
}

void Mem_UseHole(uint64_t slot, uint64_t pages) {
    Holes[slot].start += pages;
    Holes[slot].count -= pages;
    HoleFrames -= pages;
    if (Holes[slot].count == 0) Mem_RemoveHoleAt(slot);
}

bool Mem_PopTopHole(Mem_Hole* out) {
    if (HoleCount == 0) return false;
    *out = Holes[--HoleCount];
    HoleFrames -= out->count;
    return true;
}

uint64_t Mem_HoleCount() {
    return HoleCount;
}

uint64_t Mem_HoleFrames() {
    return HoleFrames;
}

uint64_t Mem_FreeFrames() {
    return (PagesStackElements > PagesStackAt ? PagesStackElements - PagesStackAt : 0) + HoleFrames;
}
