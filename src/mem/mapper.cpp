// Page-table mapper. Every table below the top level lives in the table region; a range
// is mapped page by page, so it may cross any table boundary.
#include "mem/mapper.h"
#include "cpu.h"
#include "mem/records.h"
#include "panic.h"
#include "printf.h"

alignas(4096) uint64_t PML4[512];
uint8_t allocated[64];
uint64_t MapperMemPhys;
uint64_t MapperMemVirt = MEM_TABLE_REGION_VIRT;

static void Mem_FlushTLB() {
    Cpu_WriteCR3(Cpu_ReadCR3());
}

static uint64_t Mem_Index(uint64_t virt, unsigned level) {
    return (virt >> (12 + 9 * level)) & 0x1FF;
}

[[noreturn]] static void Mem_MapperPanic(const char* what, uint64_t virt) {
    Panic_Print();
    printf_("Page-table mapper: %s (virtual address 0x%lX)\n", what, virt);
    Panic_Halt();
}

// Tables reached through an entry always lie in the region; anything else (a large page,
// or the kernel image's static tables) is not a table this mapper may walk into.
static uint64_t* Mem_TableOf(uint64_t entry, uint64_t virt) {
    uint64_t phys = entry & PTE_ADDRESS;
    if (phys < MapperMemPhys || phys >= MapperMemPhys + MEM_TABLE_REGION_SIZE)
        Mem_MapperPanic("entry leads outside the table region", virt);
    return (uint64_t*)(phys - MapperMemPhys + MapperMemVirt);
}

static uint64_t Mem_TablePhys(const uint64_t* table) {
    return (uint64_t)table - MapperMemVirt + MapperMemPhys;
}

// The next level below table[index], made when absent. The entry is rewritten as
// present, writable and user-accessible on every walk.
static uint64_t* Mem_StepDown(uint64_t* table, uint64_t index, uint64_t virt) {
    uint64_t entry = table[index];
    uint64_t* next;
    if (entry & PTE_PRESENT) {
        if (entry & PTE_PAGE_SIZE) Mem_MapperPanic("a large page is in the way", virt);
        next = Mem_TableOf(entry, virt);
    } else {
        next = (uint64_t*)Mem_AllocTable();
        if (next == nullptr) Mem_MapperPanic("out of page-table slots", virt);
    }
    table[index] = Mem_TablePhys(next) | PTE_PRESENT | PTE_WRITABLE | PTE_USER;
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
        Mem_DeallocTable(below);
    }
    table[index] = phys | flags | PTE_PRESENT | PTE_PAGE_SIZE;
}

static void Mem_MapPage(uint64_t phys, uint64_t virt, uint64_t pageSize, uint64_t flags) {
    uint64_t* pdpt = Mem_StepDown(PML4, Mem_Index(virt, 3), virt);
    if (pageSize == PageSizes[GB1]) {
        Mem_MapLargePage(pdpt, Mem_Index(virt, 2), phys, flags, virt);
        return;
    }
    uint64_t* pd = Mem_StepDown(pdpt, Mem_Index(virt, 2), virt);
    if (pageSize == PageSizes[MB2]) {
        Mem_MapLargePage(pd, Mem_Index(virt, 1), phys, flags, virt);
        return;
    }
    uint64_t* pt = Mem_StepDown(pd, Mem_Index(virt, 1), virt);
    pt[Mem_Index(virt, 0)] = phys | flags | PTE_PRESENT;
}

void* Mem_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    uint64_t pageSize = Mem_ClosestPageSize(size);
    uint64_t physBase = phys & ~(pageSize - 1);
    uint64_t virtBase = virt & ~(pageSize - 1);
    if (size == 0) return (void*)virtBase;

    uint64_t pages = (phys + size - 1 - physBase) / pageSize + 1;
    for (uint64_t k = 0; k < pages; k++) Mem_MapPage(physBase + k * pageSize, virtBase + k * pageSize, pageSize, flags);
    if (save) Mem_InsertAlloc(virt, Mem_PsizeTFromPsize(pageSize), pages, pid, MEM_NOT_FROM_STACK, Context);
    Mem_FlushTLB();
    return (void*)virtBase;
}

void* Mem_Map4KB(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save,
                 uint64_t Context) {
    uint64_t physBase = phys & ~(MEM_PAGE_SIZE - 1);
    if (size == 0) return (void*)(virt & ~(MEM_PAGE_SIZE - 1));

    uint64_t pages = (phys + size - 1 - physBase) / MEM_PAGE_SIZE + 1;
    void* first = nullptr;
    for (uint64_t i = 0; i < pages; i++) {
        void* mapped = Mem_Map(physBase + i * MEM_PAGE_SIZE, virt + i * MEM_PAGE_SIZE, MEM_PAGE_SIZE, flags, pid,
                               false, Context);
        if (i == 0) first = mapped;
    }
    if (save) Mem_InsertAlloc(virt, KB4, pages, pid, MEM_NOT_FROM_STACK, Context);
    return first;
}

void Mem_UnmapPages(uint64_t virt, uint64_t pages, uint64_t step) {
    for (uint64_t i = 0; i < pages; i++) Mem_UnmapFrame(virt + i * step);
}

int Mem_Unmap(uint64_t virt) {
    Mem_Allocation* rec = Mem_FindAlloc(virt);
    if (rec == nullptr || rec->PageSize > GB1) return -1;
    Mem_UnmapPages(virt, rec->Pages, PageSizes[rec->PageSize]);
    Mem_RemoveAlloc(virt);
    return 0;
}

void Mem_Unmap4KB(uint64_t virt) {
    Mem_Allocation* rec = Mem_FindAlloc(virt);
    if (rec == nullptr) return;
    Mem_UnmapPages(virt, rec->Pages, MEM_PAGE_SIZE);
    Mem_RemoveAlloc(virt);
}

// Clears table[index] (a leaf); frees the table and clears its parent entry once empty.
static void Mem_ClearLeaf(uint64_t* table, uint64_t index, uint64_t* parentEntry) {
    table[index] = 0;
    if (Mem_TableEmpty(table)) {
        Mem_DeallocTable(table);
        *parentEntry = 0;
    }
    Mem_FlushTLB();
}

int Mem_UnmapFrame(uint64_t virt) {
    uint64_t* top = &PML4[Mem_Index(virt, 3)];
    if (!(*top & PTE_PRESENT)) return -1;
    uint64_t* pdpt = Mem_TableOf(*top, virt);

    uint64_t* dirPtr = &pdpt[Mem_Index(virt, 2)];
    if (!(*dirPtr & PTE_PRESENT)) return -1;
    if (*dirPtr & PTE_PAGE_SIZE) {
        Mem_ClearLeaf(pdpt, Mem_Index(virt, 2), top);
        return 0;
    }
    uint64_t* pd = Mem_TableOf(*dirPtr, virt);

    uint64_t* dir = &pd[Mem_Index(virt, 1)];
    if (!(*dir & PTE_PRESENT)) return -1;
    if (*dir & PTE_PAGE_SIZE) {
        Mem_ClearLeaf(pd, Mem_Index(virt, 1), dirPtr);
        return 0;
    }
    uint64_t* pt = Mem_TableOf(*dir, virt);

    if (!(pt[Mem_Index(virt, 0)] & PTE_PRESENT)) return -1;
    Mem_ClearLeaf(pt, Mem_Index(virt, 0), dir);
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
    allocated[slot / 8] &= (uint8_t)~(1u << (slot % 8));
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
