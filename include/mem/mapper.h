// Page-table mapper: the kernel's one set of four-level page tables, lower-level tables
// taken from a fixed 2 MiB region of 512 slots, and the processor registers of paging.
#pragma once
#include "mem/defs.h"

constexpr uint64_t PTE_PRESENT = 1;
constexpr uint64_t PTE_WRITABLE = 2;
constexpr uint64_t PTE_USER = 4;
constexpr uint64_t PTE_PAGE_SIZE = 0x80;
constexpr uint64_t PTE_ADDRESS = 0x000FFFFFFFFFF000;

extern uint64_t PML4[512];
extern uint8_t allocated[64];       // slot bitmap, bit j of byte i is slot i*8+j
extern uint64_t MapperMemPhys;      // physical base of the table region
extern uint64_t MapperMemVirt;      // where the region is reached: its fixed window (host tests: a buffer)

void* Mem_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context);
void* Mem_Map4KB(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save,
                 uint64_t Context);
int Mem_Unmap(uint64_t virt);
void Mem_Unmap4KB(uint64_t virt);
int Mem_UnmapFrame(uint64_t virt);
// Unmaps pages of step bytes from virt; the plain and context-aware unmaps share it.
void Mem_UnmapPages(uint64_t virt, uint64_t pages, uint64_t step);

void* Mem_AllocTable();
void Mem_DeallocTable(void* Table);

uint64_t Mem_ClosestPageSize(uint64_t size);
PSIZE Mem_PsizeTFromPsize(uint64_t size);

bool Mem_PagingEnabled();
uint64_t CR4();
void Mem_WriteCR3(uint64_t v);
