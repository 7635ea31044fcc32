// The page stack and the moves on its entries. Long moves give the tick a chance between
// pieces.
#include "mem/frames.h"
#include "proc/sched.h"

uint64_t* PagesStackStart = (uint64_t*)MEM_PAGES_STACK_VIRT;
uint64_t PagesStackElements;
uint64_t PagesStackAt;

// Stack entries looked at or moved between two chances for the tick.
constexpr uint64_t MEM_ENTRIES_PER_PIECE_MASK = 0xFFFF;

uint64_t Mem_FindPhysRun(uint64_t pages) {
    uint64_t runStart = PagesStackAt;
    uint64_t run = 0;
    for (uint64_t i = PagesStackAt; i < PagesStackElements; i++) {
        if ((i & MEM_ENTRIES_PER_PIECE_MASK) == 0) Mem_BetweenPieces();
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

static void Mem_ReverseEntries(uint64_t from, uint64_t to) {
    for (uint64_t swaps = 1; from + 1 < to; swaps++) {
        if ((swaps & MEM_ENTRIES_PER_PIECE_MASK) == 0) Mem_BetweenPieces();
        uint64_t tmp = PagesStackStart[from];
        PagesStackStart[from] = PagesStackStart[to - 1];
        PagesStackStart[to - 1] = tmp;
        from++;
        to--;
    }
}

void Mem_RotateEntries(uint64_t from, uint64_t first, uint64_t to) {
    if (first == from || first == to) return;
    Mem_ReverseEntries(from, first);
    Mem_ReverseEntries(first, to);
    Mem_ReverseEntries(from, to);
}

void Mem_DropFreeEntries(uint64_t at, uint64_t pages) {
    for (uint64_t i = at; i + pages < PagesStackElements; i++) PagesStackStart[i] = PagesStackStart[i + pages];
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
