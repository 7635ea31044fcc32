// Virtual memory allocator over the page stack (mem/frames.h).
#include "mem/valloc.h"
#include "mem/direct.h"
#include "mem/frames.h"
#include "mem/mapper.h"
#include "mem/records.h"
#include "mem/space.h"
#include "proc/sched.h"

uint64_t LastPhysAddr;
bool DontSaveFree;

constexpr uint64_t MEM_FRAMES_PER_PIECE_MASK = 0x3F;  // pages cleared one by one between chances
static_assert(MEM_FILL_PIECE <= MEM_FRAMES_PER_PIECE_MASK + 1, "a piece of a block is cleared in one go");
// Kernel allocations stay below the direct map.
constexpr uint64_t MEM_KERNEL_ALLOC_END = MEM_DIRECT_MAP_VIRT;

// Address just past the pages a record maps (its start rounded down to its page size).
static uint64_t Mem_RecordEnd(const Mem_Allocation* rec, uint64_t* base) {
    uint64_t pageSize = rec->PageSize <= GB1 ? PageSizes[rec->PageSize] : MEM_PAGE_SIZE;
    *base = rec->Start & ~(pageSize - 1);
    return *base + Mem_RecordLength(rec);
}

// A live record of any context that covers part of [lo, hi), or null.
static Mem_Allocation* Mem_OverlappingRecord(uint64_t lo, uint64_t hi) {
    Mem_RecordWalk walk;
    for (Mem_Allocation* rec = Mem_WalkFirst(&walk); rec != nullptr; rec = Mem_WalkNext(&walk)) {
        uint64_t base;
        uint64_t end = Mem_RecordEnd(rec, &base);
        if (base < hi && lo < end) return rec;
    }
    return nullptr;
}

// Shared-space memory in the low half (user thread stacks) must stay clear of every
// process's regions, so its search avoids records of all contexts, overlaps included.
static uint64_t Mem_FindClearBlock(uint64_t pages, uint64_t start) {
    uint64_t candidate = start;
    for (;;) {
        Mem_Allocation* rec = Mem_OverlappingRecord(candidate, candidate + pages * MEM_PAGE_SIZE);
        if (rec == nullptr) return candidate;
        uint64_t base;
        uint64_t end = Mem_RecordEnd(rec, &base);
        candidate = Mem_PageRoundUp(end);
    }
}

// The upper half is one space for every context: there a record of any context counts
// (a module may allocate kernel memory in a process's context).
static bool Mem_CountsFor(const Mem_Allocation* rec, uint64_t Context) {
    return rec->AllocContext == Context || rec->AllocContext == 0 || rec->Start >= MEM_LOW_HALF_END;
}

// The first record of Context or of the kernel (0) that starts at or above `at`.
static Mem_Allocation* Mem_NextInContext(uint64_t at, uint64_t Context) {
    Mem_Allocation* rec = Mem_LowerBound(at);
    while (rec != nullptr && !Mem_CountsFor(rec, Context)) rec = Mem_NextRecord(rec);
    return rec;
}

// Jumps from record to record: the run from the candidate is free when the next record
// of the context starts at or beyond its end. *noHole tells whether every address from
// `start` up to the result was taken (no smaller hole was passed over).
static uint64_t Mem_FindFreeRun(uint64_t needed, uint64_t start, uint64_t Context, bool* noHole) {
    uint64_t candidate = start;
    *noHole = true;
    for (;;) {
        uint64_t end = candidate + needed * MEM_PAGE_SIZE;
        Mem_Allocation* rec = Mem_NextInContext(candidate, Context);
        if (rec == nullptr || end < candidate || rec->Start >= end) return candidate;
        if (rec->Start > candidate) *noHole = false;
        uint64_t length = Mem_RecordLength(rec);
        uint64_t past = Mem_PageRoundUp(rec->Start + (length < MEM_PAGE_SIZE ? MEM_PAGE_SIZE : length));
        if (past <= candidate) return candidate;  // wrapped at the top: nothing is free
        candidate = past;
    }
}

uint64_t Mem_FindFreeVirtBlock(uint64_t size, uint64_t start, uint64_t Context) {
    uint64_t needed = Mem_PageCount(size);
    if (Context == 0 && start < MEM_LOW_HALF_END) return Mem_FindClearBlock(needed, start);
    bool noHole;
    return Mem_FindFreeRun(needed, start, Context, &noHole);
}

static uint64_t Mem_SearchStart(bool P3, uint64_t Context) {
    if (!P3) return MEM_KERNEL_HALF_START;
    return Context == 0 ? MEM_USER_SHARED_START : MEM_USER_START;
}

void* Mem_Alloc(size_t size, bool P3, PID pid, uint64_t Context) {
    return Mem_AllocFrom(size, P3, pid, Context, Mem_SearchStart(P3, Context));
}

// Where searches of this kind go on from, or null for a search without one (the shared
// low half, or a start of a caller's own).
static uint64_t* Mem_NextFreeOf(bool P3, uint64_t Context, uint64_t start) {
    if (!P3) return start == MEM_KERNEL_HALF_START ? &Mem_KernelSpace.NextFree[MEM_AREA_KERNEL] : nullptr;
    if (Context == 0) return nullptr;
    Mem_Space* space = Mem_SpaceOf(Context);
    if (space == &Mem_KernelSpace) return nullptr;
    if (start == MEM_USER_START) return &space->NextFree[MEM_AREA_USER];
    if (start == MEM_USER_SHARED_START) return &space->NextFree[MEM_AREA_STACKS];
    return nullptr;
}

static bool Mem_FitsBelow(uint64_t address, uint64_t size, uint64_t limit) {
    uint64_t end = address + Mem_PageCount(size) * MEM_PAGE_SIZE;
    return end > address && end <= limit;
}

// Below *nextFree every address of the area is taken, so a search may start there and
// find what a search from the area's start would (the first run that fits). It moves up
// to the new block when no hole was passed over on the way.
static uint64_t Mem_FindVirtFrom(uint64_t size, uint64_t start, uint64_t* nextFree, uint64_t Context, uint64_t limit) {
    if (nextFree == nullptr) {
        uint64_t address = Mem_FindFreeVirtBlock(size, start, Context);
        return Mem_FitsBelow(address, size, limit) ? address : MEM_NO_RUN;
    }
    uint64_t from = *nextFree > start ? *nextFree : start;
    bool noHole;
    uint64_t address = Mem_FindFreeRun(Mem_PageCount(size), from, Context, &noHole);
    if (!Mem_FitsBelow(address, size, limit)) return MEM_NO_RUN;
    if (noHole) *nextFree = address;  // and past the block once it is made
    return address;
}

// A free may open a hole below where searches went on from.
static void Mem_LowerNextFree(uint64_t start, uint64_t Context) {
    bool kernelHalf = start >= MEM_LOW_HALF_END;
    uint64_t area = start >= MEM_USER_SHARED_START ? MEM_USER_SHARED_START : MEM_USER_START;
    uint64_t* nextFree = Mem_NextFreeOf(!kernelHalf, Context, kernelHalf ? MEM_KERNEL_HALF_START : area);
    if (nextFree != nullptr && start < *nextFree) *nextFree = start;
}

// A process's memory is mapped page by page into its own tables, so it needs no physical
// run; kernel and shared memory keep one (LastPhysAddr and the length describe it to
// modules, which may hand it to a device).
static bool Mem_NeedsPhysRun(bool P3, uint64_t Context) {
    return !P3 || Context == 0;
}

static void Mem_ZeroFrames(uint64_t first, uint64_t pages, bool physRun) {
    if (physRun) {
        Mem_ZeroPhys(PagesStackStart[first], pages * MEM_PAGE_SIZE);
        return;
    }
    for (uint64_t i = 0; i < pages; i++) {
        if (i != 0 && (i & MEM_FRAMES_PER_PIECE_MASK) == 0) Mem_BetweenPieces();
        Mem_ZeroPhys(PagesStackStart[first + i], MEM_PAGE_SIZE);
    }
}

// Every live allocation whose pages sit above the freed ones moves down by `pages`.
static void Mem_ShiftStackIdx(uint64_t above, uint64_t pages) {
    Mem_RecordWalk walk;
    for (Mem_Allocation* rec = Mem_WalkFirst(&walk); rec != nullptr; rec = Mem_WalkNext(&walk))
        if (rec->StackIdx != MEM_NOT_FROM_STACK && rec->StackIdx >= above) rec->StackIdx -= pages;
}

void Mem_CompactHoles() {
    Mem_Hole hole;
    // The highest first: entries above it belong to blocks only, whose records follow.
    while (Mem_PopTopHole(&hole)) {
        Mem_RotateEntries(hole.start, hole.start + hole.count, PagesStackAt);
        Mem_ShiftStackIdx(hole.start + hole.count, hole.count);
        PagesStackAt -= hole.count;
    }
}

// Page tables that mapping a block of `pages` may take from the free part (one for every
// 512 pages), and a margin for the tables above them and for other mappings.
constexpr uint64_t MEM_PAGES_PER_TABLE = 512;
constexpr uint64_t MEM_TABLE_HEADROOM = 64;
static uint64_t Mem_TableHeadroom(uint64_t pages) {
    return pages / MEM_PAGES_PER_TABLE + MEM_TABLE_HEADROOM;
}

// Whether the free part lacks `pages` and the tables a block of `blockPages` needs.
static bool Mem_FreePartShort(uint64_t pages, uint64_t blockPages) {
    return PagesStackElements - PagesStackAt < pages + Mem_TableHeadroom(blockPages);
}

// Where a new block's pages come from: a hole (*hole its slot, returns its first entry),
// or the free part (returns the run's first entry, to be moved to PagesStackAt). The
// mapping's tables come from the free part in either case: when it is short, the holes
// join it first.
static uint64_t Mem_ChoosePages(uint64_t pages, bool physRun, uint64_t* hole) {
    *hole = Mem_FindHole(pages, physRun);
    uint64_t fromFreePart = *hole == MEM_NO_HOLE ? pages : 0;
    if (Mem_HoleCount() != 0 && Mem_FreePartShort(fromFreePart, pages)) {
        Mem_CompactHoles();
        *hole = MEM_NO_HOLE;
    }
    if (*hole != MEM_NO_HOLE) return Mem_HoleStart(*hole);
    if (PagesStackAt + 1 >= PagesStackElements) return MEM_NO_RUN;
    if (pages > PagesStackElements - PagesStackAt) return MEM_NO_RUN;
    if (!physRun) return PagesStackAt;
    uint64_t run = Mem_FindPhysRun(pages);
    if (run == MEM_NO_RUN && Mem_HoleCount() != 0) {
        Mem_CompactHoles();
        run = Mem_FindPhysRun(pages);
    }
    return run;
}

// Takes the range and the pages of a block and records them; nothing is cleared or mapped.
// Returns the address, or MEM_NO_RUN with nothing changed. *first is the block's first
// stack index.
static uint64_t Mem_Reserve(size_t size, bool P3, PID pid, uint64_t Context, uint64_t start, bool physRun,
                            uint64_t* first) {
    // Before anything is chosen: growing the record pool is itself an allocation.
    if (size == 0 || !Mem_ReserveRecords()) return MEM_NO_RUN;
    uint64_t pages = Mem_PageCount(size);
    uint64_t hole;
    uint64_t run = Mem_ChoosePages(pages, physRun, &hole);
    if (run == MEM_NO_RUN) return MEM_NO_RUN;

    uint64_t limit = P3 ? MEM_LOW_HALF_END : MEM_KERNEL_ALLOC_END;
    uint64_t* nextFree = Mem_NextFreeOf(P3, Context, start);
    uint64_t address = Mem_FindVirtFrom(size, start, nextFree, Context, limit);
    if (address == MEM_NO_RUN) return MEM_NO_RUN;
    *first = hole != MEM_NO_HOLE ? run : PagesStackAt;
    if (Mem_InsertAlloc(address, KB4, pages, pid, *first, Context) == nullptr) return MEM_NO_RUN;

    // The pages are taken before they are mapped: the tables the mapping needs come from
    // the top of the free part, which must not hold them any more.
    if (hole != MEM_NO_HOLE) {
        Mem_UseHole(hole, pages);
    } else {
        Mem_RotateEntries(*first, run, run + pages);
        PagesStackAt += pages;
    }
    if (nextFree != nullptr && *nextFree == address) *nextFree = address + pages * MEM_PAGE_SIZE;
    return address;
}

void* Mem_AllocFrom(size_t size, bool P3, PID pid, uint64_t Context, uint64_t start) {
    bool physRun = Mem_NeedsPhysRun(P3, Context);
    uint64_t first;
    uint64_t address = Mem_Reserve(size, P3, pid, Context, start, physRun, &first);
    if (address == MEM_NO_RUN) return nullptr;
    uint64_t pages = Mem_PageCount(size);
    uint64_t phys = PagesStackStart[first];
    uint64_t flags = P3 ? PTE_WRITABLE | PTE_USER : PTE_WRITABLE;
    bool mapped = physRun ? Mem_Map4KB(phys, address, pages * MEM_PAGE_SIZE, flags, pid, false, Context) != nullptr
                          : Mem_MapFrames(&PagesStackStart[first], pages, address, flags, Context);
    if (!mapped) {
        Mem_FreeOwn(address, Context, false);
        return nullptr;
    }
    // Nobody sees what the pages held before: kernel data, another process's secrets.
    Mem_ZeroFrames(first, pages, physRun);
    LastPhysAddr = phys;
    return (void*)address;
}

void* Mem_ReserveUser(size_t size, PID pid, uint64_t Context, uint64_t start) {
    uint64_t first;
    uint64_t address = Mem_Reserve(size, true, pid, Context, start, false, &first);
    return address == MEM_NO_RUN ? nullptr : (void*)address;
}

int Mem_FillPiece(uint64_t addr, uint64_t Context, uint64_t* done) {
    Mem_Allocation* rec = Mem_SearchAlloc(addr, Context);
    if (rec == nullptr || rec->StackIdx == MEM_NOT_FROM_STACK) return -1;
    uint64_t pages = rec->Pages;
    if (*done >= pages) return 1;
    uint64_t count = pages - *done < MEM_FILL_PIECE ? pages - *done : MEM_FILL_PIECE;
    // Other work may have moved the block's entries down the stack since the last piece;
    // the record says where they are now.
    uint64_t first = rec->StackIdx + *done;
    // Cleared before mapped: no thread of the process ever sees what a page held.
    Mem_ZeroFrames(first, count, false);
    if (!Mem_MapFrames(&PagesStackStart[first], count, addr + *done * MEM_PAGE_SIZE, PTE_WRITABLE | PTE_USER, Context))
        return -1;
    *done += count;
    if (*done < pages) return 0;
    LastPhysAddr = PagesStackStart[rec->StackIdx];
    return 1;
}

bool Mem_UnmapPiece(uint64_t addr, uint64_t Context, uint64_t* done) {
    Mem_Allocation* rec = Mem_SearchAlloc(addr, Context);
    if (rec == nullptr || *done >= rec->Pages) return true;
    uint64_t count = rec->Pages - *done < MEM_FILL_PIECE ? rec->Pages - *done : MEM_FILL_PIECE;
    Mem_UnmapPages(addr + *done * MEM_PAGE_SIZE, count, MEM_PAGE_SIZE, rec->AllocContext);
    *done += count;
    return *done >= rec->Pages;
}

// Puts a freed block's pages, in their old order, right above the used part, where they
// are the next ones handed out (or drops them, for DontSaveFree): every entry above moves.
static void Mem_ReturnEntries(const Mem_Allocation* rec) {
    Mem_CompactHoles();  // the entries above are blocks' only; rec's may have moved down
    uint64_t first = rec->StackIdx;
    uint64_t pages = rec->Pages;
    Mem_RotateEntries(first, first + pages, PagesStackAt);
    Mem_ShiftStackIdx(first + pages, pages);
    PagesStackAt -= pages;
    if (DontSaveFree) Mem_DropFreeEntries(PagesStackAt, pages);
}

void Mem_FreeRecord(uint64_t addr, uint64_t Con, bool unmap) {
    Mem_Allocation* rec = Mem_SearchAlloc(addr, Con);
    if (rec == nullptr || rec->StackIdx == MEM_NOT_FROM_STACK || rec->Pages == 0) return;
    uint64_t first = rec->StackIdx;
    uint64_t pages = rec->Pages;
    uint64_t start = rec->Start;
    uint64_t context = rec->AllocContext;
    if (first + pages > PagesStackAt) return;

    // The freed entries stay where they are, as a hole (free part at once when nothing
    // lies above them).
    bool run = Mem_NeedsPhysRun(start < MEM_LOW_HALF_END, context);
    if (DontSaveFree || !Mem_AddHole(first, pages, run)) Mem_ReturnEntries(rec);

    if (unmap) Mem_UnmapPages(start, pages, MEM_PAGE_SIZE, context);
    Mem_LowerNextFree(start, context);
    Mem_RemoveMatching(addr, Con);
    DontSaveFree = false;
}

void Mem_FreeOwn(uint64_t addr, uint64_t Con, bool unmap) {
    bool pending = DontSaveFree;
    DontSaveFree = false;
    Mem_FreeRecord(addr, Con, unmap);
    DontSaveFree = pending;
}

void Mem_FreeMatching(uint64_t addr, uint64_t Con) {
    Mem_FreeRecord(addr, Con, true);
}

void Mem_FreeAlloc(void* addr) {
    Mem_FreeMatching((uint64_t)addr, MEM_ANY_CONTEXT);
}
