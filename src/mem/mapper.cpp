// Page-table mapper. Tables below the top level come from the table region and, once
// its 512 slots are taken, from the page stack, reached through the kernel's direct map
// (direct.cpp).
// A range is mapped page by page, so it may cross any table boundary, and each call
// flushes the translation cache once.
#include "mem/mapper.h"
#include "cpu.h"
#include "mem/direct.h"
#include "mem/frames.h"
#include "mem/records.h"
#include "mem/space.h"
#include "panic.h"
#include "printf.h"
#include "proc/sched.h"
#include "utils.h"

alignas(4096) uint64_t PML4[512];
uint8_t allocated[64];
uint64_t MapperMemPhys;
uint64_t MapperMemVirt = MEM_TABLE_REGION_VIRT;

constexpr uint64_t MEM_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_USER;
constexpr uint64_t MEM_KERNEL_IMAGE_SLOT = 511;  // its tables are the static boot tables
// Up to this many pages are flushed one by one; a longer range reloads CR3 once.
constexpr uint64_t MEM_FLUSH_ONE_BY_ONE = 16;
constexpr int MEM_ANY_LEVEL = -1;
// Long work is done in pieces, with the tick serviced between them.
constexpr uint64_t MEM_PAGES_PER_PIECE = 512;  // pages mapped or unmapped at a time

static uint64_t Mem_Index(uint64_t virt, int level) {
    return (virt >> (12 + 9 * level)) & 0x1FF;
}

static int Mem_LevelOf(uint64_t pageSize) {
    return pageSize == PageSizes[GB1] ? 2 : pageSize == PageSizes[MB2] ? 1 : 0;
}

[[noreturn]] void Mem_MapperPanic(const char* what, uint64_t virt) {
    Panic_Fatal("Page-table mapper: %s (virtual address 0x%lX)\n", what, virt);
}

// Set by a map when it rewrote an entry that was present. A map that only filled empty
// entries needs no flush: the processor caches no entry that is not present.
static bool Mem_OverwrotePresent = false;

// An entry rewritten on the way down or at the leaf.
static void Mem_WriteMapEntry(uint64_t* table, uint64_t index, uint64_t value) {
    uint64_t old = table[index];
    if ((old & PTE_PRESENT) && old != value) Mem_OverwrotePresent = true;
    Mem_SetEntry(table, index, value);
}

// Only the space in use can have translations cached: a space comes in with a CR3 reload.
static void Mem_Flush(Mem_Space* space, uint64_t virt, uint64_t pages, uint64_t pageSize) {
    if (space != nullptr && space != Mem_LoadedSpace) return;
    if (pages > MEM_FLUSH_ONE_BY_ONE) {
        Cpu_WriteCR3(Cpu_ReadCR3());
        return;
    }
    for (uint64_t i = 0; i < pages; i++) Cpu_InvalidatePage(virt + i * pageSize);
}

static bool Mem_InRegion(uint64_t phys) {
    return phys >= MapperMemPhys && phys - MapperMemPhys < MEM_TABLE_REGION_SIZE;
}

uint64_t* Mem_TableOf(uint64_t entry, uint64_t virt) {
    uint64_t phys = entry & PTE_ADDRESS;
    if (Mem_InRegion(phys)) return (uint64_t*)(phys - MapperMemPhys + MapperMemVirt);
    if (phys < MemDirectEnd) return (uint64_t*)(MemDirectBase + phys);
    Mem_MapperPanic("entry leads outside the table region", virt);
}

uint64_t Mem_TablePhys(const uint64_t* table) {
    uint64_t v = (uint64_t)table;
    if (v >= MapperMemVirt && v - MapperMemVirt < MEM_TABLE_REGION_SIZE) return v - MapperMemVirt + MapperMemPhys;
    return v - MemDirectBase;
}

uint64_t* Mem_NewTable() {
    uint64_t* table = (uint64_t*)Mem_AllocTable();
    if (table == nullptr) {
        uint64_t phys = Mem_TakeFreePage();
        if (phys == 0) return nullptr;
        table = (uint64_t*)Mem_PhysToVirt(phys);
        if (table == nullptr) {
            Mem_GiveBackPage(phys);
            return nullptr;
        }
    }
    memset(table, 0, MEM_PAGE_SIZE);
    return table;
}

void Mem_FreeTable(uint64_t* table) {
    uint64_t v = (uint64_t)table;
    if (v >= MapperMemVirt && v - MapperMemVirt < MEM_TABLE_REGION_SIZE)
        Mem_DeallocTable(table);
    else
        Mem_GiveBackPage(Mem_TablePhys(table));
}

// The next level below table[index], made when absent (null when no table can be had).
// The entry is rewritten as present, writable and user-accessible on every walk.
static uint64_t* Mem_StepDown(uint64_t* table, uint64_t index, uint64_t virt) {
    uint64_t entry = table[index];
    uint64_t* next;
    if (entry & PTE_PRESENT) {
        if (entry & PTE_PAGE_SIZE) Mem_MapperPanic("a large page is in the way", virt);
        next = Mem_TableOf(entry, virt);
    } else {
        next = Mem_NewTable();
        if (next == nullptr) return nullptr;
    }
    Mem_WriteMapEntry(table, index, Mem_TablePhys(next) | MEM_TABLE_FLAGS);
    return next;
}

static bool Mem_TableEmpty(const uint64_t* table) {
    for (int i = 0; i < 512; i++)
        if (table[i] != 0) return false;
    return true;
}

// A large page replaces whatever table[index] leads to. An empty table left behind by
// an unmap is given back; one that still maps something would be lost with its pages.
static void Mem_MapLargePage(uint64_t* table, uint64_t index, uint64_t phys, uint64_t flags, uint64_t virt) {
    uint64_t entry = table[index];
    if ((entry & PTE_PRESENT) && !(entry & PTE_PAGE_SIZE)) {
        uint64_t* below = Mem_TableOf(entry, virt);
        if (!Mem_TableEmpty(below)) Mem_MapperPanic("a page table is in the way", virt);
        Mem_FreeTable(below);
    }
    Mem_WriteMapEntry(table, index, phys | flags | PTE_PRESENT | PTE_PAGE_SIZE);
}

// False when a table on the way cannot be had.
bool Mem_MapPage(uint64_t* top, uint64_t phys, uint64_t virt, uint64_t pageSize, uint64_t flags) {
    if (top == PML4 && Mem_Index(virt, 3) == MEM_KERNEL_IMAGE_SLOT)
        Mem_MapperPanic("the kernel image's slot has no tables of the mapper", virt);
    uint64_t* pdpt = Mem_StepDown(top, Mem_Index(virt, 3), virt);
    if (pdpt == nullptr) return false;
    if (pageSize == PageSizes[GB1]) {
        Mem_MapLargePage(pdpt, Mem_Index(virt, 2), phys, flags, virt);
        return true;
    }
    uint64_t* pd = Mem_StepDown(pdpt, Mem_Index(virt, 2), virt);
    if (pd == nullptr) return false;
    if (pageSize == PageSizes[MB2]) {
        Mem_MapLargePage(pd, Mem_Index(virt, 1), phys, flags, virt);
        return true;
    }
    uint64_t* pt = Mem_StepDown(pd, Mem_Index(virt, 1), virt);
    if (pt == nullptr) return false;
    Mem_WriteMapEntry(pt, Mem_Index(virt, 0), phys | flags | PTE_PRESENT);
    return true;
}

static uint64_t* Mem_TopOf(Mem_Space* space) {
    return space != nullptr ? space->top : PML4;
}

// Clears the leaf that maps virt, at whatever level it sits. With checkEmpty, the table
// that held it is given back (and its parent entry cleared) once it is empty; for a page
// of the level `emptyLevel` this is checked even when the page itself was not mapped.
// 0 when a leaf was cleared, -1 when nothing mapped virt.
static int Mem_ClearMapping(uint64_t* top, uint64_t virt, bool checkEmpty, int emptyLevel) {
    uint64_t* parent = nullptr;
    uint64_t parentIndex = 0;
    uint64_t* table = top;
    for (int level = 3; level >= 0; level--) {
        uint64_t index = Mem_Index(virt, level);
        uint64_t entry = table[index];
        bool present = entry & PTE_PRESENT;
        bool leaf = present && (level == 0 || (level < 3 && (entry & PTE_PAGE_SIZE)));
        if (!present && level != emptyLevel) return -1;
        if (present && !leaf) {
            parent = table;
            parentIndex = index;
            table = Mem_TableOf(entry, virt);
            continue;
        }
        if (present) Mem_SetEntry(table, index, 0);
        if (checkEmpty && parent != nullptr && Mem_TableEmpty(table)) {
            Mem_FreeTable(table);
            Mem_SetEntry(parent, parentIndex, 0);
        }
        return present ? 0 : -1;
    }
    return -1;
}

// A table is tested for emptiness once, at the last page of the range that it holds.
static void Mem_UnmapIn(Mem_Space* space, uint64_t virt, uint64_t pages, uint64_t step) {
    uint64_t* top = Mem_TopOf(space);
    int level = Mem_LevelOf(step);
    for (uint64_t i = 0; i < pages; i++) {
        if (i != 0 && i % MEM_PAGES_PER_PIECE == 0) Mem_BetweenPieces();
        uint64_t at = virt + i * step;
        bool lastInTable = i + 1 == pages || Mem_Index(at + step, level) == 0;
        Mem_ClearMapping(top, at, lastInTable, level);
    }
    Mem_Flush(space, virt, pages, step);
}

[[noreturn]] static void Mem_PanicHighPhys(uint64_t phys) {
    Panic_Fatal("Page-table mapper: physical address 0x%lX lies beyond 52 bits\n", phys);
}

// Every byte of the range, and so every page that maps it (bit 52 is a multiple of every
// page size), lies below bit 52: an entry's address field holds no more, and the bits
// above would land in the entry's flags. Computed without overflow for any size.
static void Mem_CheckPhysRange(uint64_t phys, uint64_t size) {
    if (phys & MEM_PHYS_HIGH_BITS) Mem_PanicHighPhys(phys);
    if (size != 0 && size - 1 >= MEM_PHYS_LIMIT - phys) Mem_PanicHighPhys(MEM_PHYS_LIMIT);
}

// The run lies in one canonical half: a lower-half run ends by MEM_LOW_HALF_END (past it
// the top-level entries are the kernel's), an upper-half one by the top of the address
// space, and nothing is mapped in the hole between them.
static bool Mem_VirtRunFits(uint64_t virtBase, uint64_t pages, uint64_t pageSize) {
    if (virtBase >= MEM_LOW_HALF_END && virtBase < MEM_KERNEL_HALF_START) return false;
    uint64_t room = virtBase < MEM_LOW_HALF_END ? (MEM_LOW_HALF_END - virtBase) / pageSize
                                                : (0 - virtBase) / pageSize;  // up to 2^64
    return pages <= room;
}

// Gives back the empty tables below `table` (at `level`, 3 being the top) on the way to
// [lo, last], and clears their entries. A failed map runs it over what it walked, so
// that the tables it made for nothing do not stay linked. The kernel image's tables are
// static and never given back.
static bool Mem_PruneEmpty(uint64_t* table, int level, uint64_t lo, uint64_t last) {
    uint64_t span = 1ull << (12 + 9 * level);  // bytes below one entry
    uint64_t tableBase = lo & ~(span * 512 - 1);
    bool pruned = false;
    for (uint64_t i = Mem_Index(lo, level); i <= Mem_Index(last, level); i++) {
        uint64_t entry = table[i];
        if (!(entry & PTE_PRESENT) || (entry & PTE_PAGE_SIZE)) continue;
        if (table == PML4 && i == MEM_KERNEL_IMAGE_SLOT) continue;
        uint64_t* below = Mem_TableOf(entry, lo);
        uint64_t from = tableBase + i * span, to = from + (span - 1);
        if (level > 1) pruned |= Mem_PruneEmpty(below, level - 1, from > lo ? from : lo, to < last ? to : last);
        if (!Mem_TableEmpty(below)) continue;
        Mem_FreeTable(below);
        Mem_SetEntry(table, i, 0);
        pruned = true;
    }
    return pruned;
}

// Undoes the first `mapped` pages of a run whose next page could not be mapped.
static void Mem_UndoRun(Mem_Space* space, uint64_t virtBase, uint64_t mapped, uint64_t pageSize) {
    Mem_UnmapIn(space, virtBase, mapped, pageSize);
    // A processor may hold the removed tables in its paging-structure caches; one
    // invalidation drops them all.
    if (Mem_PruneEmpty(Mem_TopOf(space), 3, virtBase, virtBase + mapped * pageSize + (pageSize - 1)))
        Mem_Flush(space, virtBase, 1, pageSize);
}

// Maps `pages` pages of pageSize; on failure unmaps what it mapped and returns false.
static bool Mem_MapRun(Mem_Space* space, uint64_t physBase, uint64_t virtBase, uint64_t pages, uint64_t pageSize,
                       uint64_t flags) {
    uint64_t* top = Mem_TopOf(space);
    Mem_OverwrotePresent = false;
    for (uint64_t k = 0; k < pages; k++) {
        if (k != 0 && k % MEM_PAGES_PER_PIECE == 0) Mem_BetweenPieces();
        if (!Mem_MapPage(top, physBase + k * pageSize, virtBase + k * pageSize, pageSize, flags)) {
            Mem_UndoRun(space, virtBase, k, pageSize);
            return false;
        }
    }
    if (Mem_OverwrotePresent) Mem_Flush(space, virtBase, pages, pageSize);
    return true;
}

// Maps and, with `save`, records the run. The record's slot is made sure of first, so
// that a saved range is never left mapped without its record (the free-range search
// would not see it).
static void* Mem_MapRecorded(uint64_t phys, uint64_t virt, uint64_t size, uint64_t pageSize, uint64_t flags, PID pid,
                             bool save, uint64_t Context) {
    uint64_t physBase = phys & ~(pageSize - 1);
    uint64_t virtBase = virt & ~(pageSize - 1);
    Mem_CheckPhysRange(phys, size);
    if (size == 0) return (void*)virtBase;

    uint64_t pages = (phys + size - 1 - physBase) / pageSize + 1;
    if (!Mem_VirtRunFits(virtBase, pages, pageSize)) return nullptr;
    if (save && !Mem_ReserveRecords()) return nullptr;
    Mem_Space* space = Mem_SpaceFor(virtBase, Context);
    if (!Mem_MapRun(space, physBase, virtBase, pages, pageSize, flags)) return nullptr;
    if (save &&
        Mem_InsertAlloc(virt, Mem_PsizeTFromPsize(pageSize), pages, pid, MEM_NOT_FROM_STACK, Context) == nullptr) {
        Mem_UndoRun(space, virtBase, pages, pageSize);
        return nullptr;
    }
    return (void*)virtBase;
}

void* Mem_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    return Mem_MapRecorded(phys, virt, size, Mem_ClosestPageSize(size), flags, pid, save, Context);
}

bool Mem_MapFrames(const uint64_t* frames, uint64_t count, uint64_t virt, uint64_t flags, uint64_t Context) {
    if (!Mem_VirtRunFits(virt, count, MEM_PAGE_SIZE)) return false;
    Mem_Space* space = Mem_SpaceFor(virt, Context);
    uint64_t* top = Mem_TopOf(space);
    Mem_OverwrotePresent = false;
    for (uint64_t k = 0; k < count; k++) {
        if (k != 0 && k % MEM_PAGES_PER_PIECE == 0) Mem_BetweenPieces();
        if (frames[k] & MEM_PHYS_HIGH_BITS) Mem_PanicHighPhys(frames[k]);
        if (!Mem_MapPage(top, frames[k], virt + k * MEM_PAGE_SIZE, MEM_PAGE_SIZE, flags)) {
            Mem_UndoRun(space, virt, k, MEM_PAGE_SIZE);
            return false;
        }
    }
    if (Mem_OverwrotePresent) Mem_Flush(space, virt, count, MEM_PAGE_SIZE);
    return true;
}

void* Mem_Map4KB(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    return Mem_MapRecorded(phys, virt, size, MEM_PAGE_SIZE, flags, pid, save, Context);
}

void Mem_UnmapPages(uint64_t virt, uint64_t pages, uint64_t step, uint64_t Context) {
    Mem_UnmapIn(Mem_SpaceFor(virt, Context), virt, pages, step);
}

int Mem_Unmap(uint64_t virt) {
    Mem_Allocation* rec = Mem_FindAlloc(virt);
    if (rec == nullptr || rec->PageSize > GB1) return -1;
    Mem_UnmapPages(virt, rec->Pages, PageSizes[rec->PageSize], rec->AllocContext);
    Mem_RemoveAlloc(virt);
    return 0;
}

void Mem_Unmap4KB(uint64_t virt) {
    Mem_Allocation* rec = Mem_FindAlloc(virt);
    if (rec == nullptr) return;
    Mem_UnmapPages(virt, rec->Pages, MEM_PAGE_SIZE, rec->AllocContext);
    Mem_RemoveAlloc(virt);
}

int Mem_UnmapFrame(uint64_t virt) {
    Mem_Space* space = virt < MEM_LOW_HALF_END ? Mem_LoadedSpace : nullptr;
    if (Mem_ClearMapping(Mem_TopOf(space), virt, true, MEM_ANY_LEVEL) != 0) return -1;
    Mem_Flush(space, virt, 1, MEM_PAGE_SIZE);
    return 0;
}

void* Mem_AllocTable() {
    for (uint64_t i = 0; i < sizeof(allocated); i++) {
        if (allocated[i] == 0xFF) continue;
        for (unsigned j = 0; j < 8; j++) {
            if (allocated[i] & (1u << j)) continue;
            allocated[i] |= (uint8_t)(1u << j);
            return (void*)(MapperMemVirt + (i * 8 + j) * MEM_PAGE_SIZE);
        }
    }
    return nullptr;
}

void Mem_DeallocTable(void* Table) {
    uint64_t slot = ((uint64_t)Table - MapperMemVirt) / MEM_PAGE_SIZE;
    if (slot >= MEM_TABLE_SLOTS) return;
    allocated[slot / 8] &= (uint8_t) ~(1u << (slot % 8));
}

uint64_t Mem_ClosestPageSize(uint64_t size) {
    if (size <= PageSizes[MB2]) return PageSizes[KB4];
    if (size <= PageSizes[GB1]) return PageSizes[MB2];
    return PageSizes[GB1];
}

PSIZE Mem_PsizeTFromPsize(uint64_t size) {
    for (uint32_t i = KB4; i <= GB1; i++)
        if (PageSizes[i] == size) return (PSIZE)i;
    return OTHER;
}

bool Mem_PagingEnabled() {
    return (Cpu_ReadCR0() >> 31) & 1;
}

uint64_t CR4() {
    return Cpu_ReadCR4();
}

void Mem_WriteCR3(uint64_t v) {
    Cpu_WriteCR3(v);
}
