// Context-aware record, unmap and free operations.
#include "mem/wcon.h"
#include "mem/mapper.h"
#include "mem/records.h"
#include "mem/valloc.h"

// Looks records up by address and context and acts on the match. The unmap calls remove the
// mapping and then its record, while MemWCon_FreeAlloc goes through Mem_FreeMatching, which also
// returns pages to the page stack.
Mem_Allocation* MemWCon_FindAlloc(uint64_t virt, uint64_t Con) {
    return Mem_SearchAlloc(virt, Con);
}

int MemWCon_RemoveAlloc(uint64_t virt, uint64_t Con) {
    return Mem_RemoveMatching(virt, Con);
}

void MemWCon_FreeAlloc(void* addr, uint64_t Con) {
    Mem_FreeMatching((uint64_t)addr, Con);
}

int MemWCon_Unmap(uint64_t virt, uint64_t Con) {
    Mem_Allocation* rec = MemWCon_FindAlloc(virt, Con);
    if (rec == nullptr || rec->PageSize > GB1) return -1;
    Mem_UnmapPages(virt, rec->Pages, PageSizes[rec->PageSize], Con);
    MemWCon_RemoveAlloc(virt, Con);
    return 0;
}

void MemWCon_Unmap4KB(uint64_t virt, uint64_t Con) {
    Mem_Allocation* rec = MemWCon_FindAlloc(virt, Con);
    if (rec == nullptr) return;
    Mem_UnmapPages(virt, rec->Pages, MEM_PAGE_SIZE, Con);
    MemWCon_RemoveAlloc(virt, Con);
}
