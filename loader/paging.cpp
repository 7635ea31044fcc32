/*
 * Builds four-level x86-64 page tables and can walk them again to translate an address.
 * Loader_InitTables must come first, as it makes the root that the other calls start from.
 * Loader_MapRange cuts a range into pages and picks each one's size, and MapOne walks down to the
 * slot, adding missing tables on the way. Levels count from 3 at the root to 0 for 4 KiB pages.
 */
#include "paging.h"
#include "memmap.h"
#include "place.h"

namespace {

constexpr uint64_t PRESENT = 1;
constexpr uint64_t WRITABLE = 2;
constexpr uint64_t LARGE = 0x80;
constexpr uint64_t ADDRESS_MASK = 0x000FFFFFFFFFF000;

uint64_t* TableAt(uint64_t phys) {
    return reinterpret_cast<uint64_t*>(phys);
}

unsigned IndexOf(uint64_t virt, unsigned level) {
    return (virt >> (12 + 9 * level)) & 511;
}

uint64_t NewTable(Loader_Allocator* a) {
    uint64_t phys = Loader_AllocPages(a, LOADER_PAGE, LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE);
    if (phys == 0) return 0;
    uint64_t* table = TableAt(phys);
    // Stale memory could look like present entries, so the table is cleared before it is linked
    // in.
    for (unsigned i = 0; i < 512; i++) table[i] = 0;
    return phys;
}

// The table below entry `index` of `table`, made if missing; 0 if the slot holds a large
// page or no table can be allocated.
uint64_t Descend(Loader_PageTables* t, uint64_t table, unsigned index) {
    uint64_t& entry = TableAt(table)[index];
    if (entry & PRESENT) return (entry & LARGE) ? 0 : entry & ADDRESS_MASK;
    uint64_t next = NewTable(t->alloc);
    if (next == 0) return 0;
    // Writable here because the processor allows a write only if each level permits it; the leaf
    // then decides for its own page.
    entry = next | PRESENT | WRITABLE;
    return next;
}

// Maps one page (2 MiB when `large`); a slot already in use is kept.
bool MapOne(Loader_PageTables* t, uint64_t virt, uint64_t phys, uint64_t flags, bool large) {
    uint64_t table = t->pml4;
    unsigned stopAt = large ? 1 : 0;
    for (unsigned level = 3; level > stopAt; level--) {
        uint64_t entry = TableAt(table)[IndexOf(virt, level)];
        // A large page already covers the address. Testing for it here means that a 0 from Descend
        // can be taken as out of memory.
        if ((entry & PRESENT) && (entry & LARGE)) return true;
        table = Descend(t, table, IndexOf(virt, level));
        if (table == 0) return false;
    }
    uint64_t& leaf = TableAt(table)[IndexOf(virt, stopAt)];
    if (!(leaf & PRESENT)) leaf = phys | flags | (large ? LARGE : 0);
    return true;
}

bool SlotHoldsTable(const Loader_PageTables* t, uint64_t virt) {
    uint64_t table = t->pml4;
    for (unsigned level = 3; level > 1; level--) {
        uint64_t entry = TableAt(table)[IndexOf(virt, level)];
        if (!(entry & PRESENT)) return false;
        if (entry & LARGE) return false;
        table = entry & ADDRESS_MASK;
    }
    uint64_t entry = TableAt(table)[IndexOf(virt, 1)];
    return (entry & PRESENT) && !(entry & LARGE);
}

}  // namespace

bool Loader_InitTables(Loader_PageTables* t, Loader_Allocator* alloc) {
    t->alloc = alloc;
    t->pml4 = NewTable(alloc);
    return t->pml4 != 0;
}

bool Loader_MapRange(Loader_PageTables* t, uint64_t virt, uint64_t phys, uint64_t length, bool writable, bool large) {
    uint64_t start = Mem_PageRoundDown(phys);
    uint64_t end = Mem_PageRoundUp(phys + length);
    virt = Mem_PageRoundDown(virt);
    uint64_t flags = PRESENT | (writable ? WRITABLE : 0);
    for (uint64_t p = start; p < end;) {
        uint64_t v = virt + (p - start);
        // Physical 0x1FF000 to 0x401000, with virt aligned alike, becomes a 4 KiB page, a 2 MiB
        // page at 0x200000 and a last 4 KiB page. A slot that already holds a table gets small
        // pages, since MapOne would keep the table and leave its gaps unmapped.
        bool big =
            large && p % LOADER_2MIB == 0 && v % LOADER_2MIB == 0 && end - p >= LOADER_2MIB && !SlotHoldsTable(t, v);
        if (!MapOne(t, v, p, flags, big)) return false;
        p += big ? LOADER_2MIB : LOADER_PAGE;
    }
    return true;
}

bool Loader_Translate(const Loader_PageTables* t, uint64_t virt, uint64_t* phys, bool* writable) {
    uint64_t table = t->pml4;
    bool w = true;
    for (unsigned level = 3;; level--) {
        uint64_t entry = TableAt(table)[IndexOf(virt, level)];
        if (!(entry & PRESENT)) return false;
        w = w && (entry & WRITABLE);
        if (level == 0 || ((entry & LARGE) && level <= 2)) {
            // The offset within the page is 12 bits wide at level 0, 21 at level 1 and 30 at level
            // 2.
            uint64_t pageMask = (1ull << (12 + 9 * level)) - 1;
            *phys = (entry & ADDRESS_MASK & ~pageMask) + (virt & pageMask);
            *writable = w;
            return true;
        }
        table = entry & ADDRESS_MASK;
    }
}
