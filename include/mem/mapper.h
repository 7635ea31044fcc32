// Page-table mapper: the kernel's one top-level table, whose lower half shows the address
// space of the process that runs (see mem/space.h), lower-level tables taken from a fixed
// 2 MiB region of 512 slots and, once that is full, from the page stack, and the processor
// registers of paging.
#pragma once
#include "mem/defs.h"

constexpr uint64_t PTE_PRESENT = 1;
constexpr uint64_t PTE_WRITABLE = 2;
constexpr uint64_t PTE_USER = 4;
constexpr uint64_t PTE_WRITE_THROUGH = 8;
constexpr uint64_t PTE_CACHE_DISABLE = 0x10;
constexpr uint64_t PTE_PAGE_SIZE = 0x80;
constexpr uint64_t PTE_ADDRESS = 0x000FFFFFFFFFF000;
// Bits 52-63 of a physical address: no x86-64 machine has memory there.
constexpr uint64_t MEM_PHYS_HIGH_BITS = 0xFFF0000000000000;
constexpr uint64_t MEM_PHYS_LIMIT = 1ull << 52;

extern uint64_t PML4[512];
extern uint8_t allocated[64];   // slot bitmap, bit j of byte i is slot i*8+j
extern uint64_t MapperMemPhys;  // physical base of the table region
extern uint64_t MapperMemVirt;  // where the region is reached: its fixed window (host tests: a buffer)

// Null, with nothing left mapped, when the tables the range needs cannot be had, when the
// virtual range does not lie wholly in one canonical half, and, with save, when no record
// can be made. A physical range that reaches bit 52 or beyond panics.
void* Mem_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context);
void* Mem_Map4KB(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context);
// Maps count 4 KiB frames, wherever each lies, at virt onward, with one flush; false
// (nothing left mapped) when the tables cannot be had.
bool Mem_MapFrames(const uint64_t* frames, uint64_t count, uint64_t virt, uint64_t flags, uint64_t Context);
int Mem_Unmap(uint64_t virt);
void Mem_Unmap4KB(uint64_t virt);
// In the running address space; flushes the one page.
int Mem_UnmapFrame(uint64_t virt);
// Unmaps pages of step bytes from virt in the address space of Context, with one flush
// for the whole range; the plain and context-aware unmaps share it.
void Mem_UnmapPages(uint64_t virt, uint64_t pages, uint64_t step, uint64_t Context);

void* Mem_AllocTable();
void Mem_DeallocTable(void* Table);

uint64_t Mem_ClosestPageSize(uint64_t size);
PSIZE Mem_PsizeTFromPsize(uint64_t size);

bool Mem_PagingEnabled();
uint64_t CR4();
void Mem_WriteCR3(uint64_t v);

// Used by the address spaces (space.cpp): a cleared table, from the region or the page
// stack, or null; and its return. The walk below a top-level entry is the same for every
// space, only the top-level table differs.
uint64_t* Mem_NewTable();
void Mem_FreeTable(uint64_t* table);
uint64_t* Mem_TableOf(uint64_t entry, uint64_t virt);
uint64_t Mem_TablePhys(const uint64_t* table);
// Used by the direct map (direct.cpp): maps one page of pageSize below `top`, with the
// tables on the way made as needed (false when one cannot be had), and the mapper's
// fatal error.
bool Mem_MapPage(uint64_t* top, uint64_t phys, uint64_t virt, uint64_t pageSize, uint64_t flags);
[[noreturn]] void Mem_MapperPanic(const char* what, uint64_t virt);

// A short-lived window on memory the kernel does not own (firmware tables, configuration
// space, a boot module's image): size bytes at phys, mapped supervisor-only at virt with
// the page size Mem_Map picks (read-only unless flags say otherwise), and unmapped when
// the guard goes out of scope, so no return path can leave it behind. Start-up's windows
// live in the kernel's lower half (mem/defs.h).
struct Mem_FirmwareWindow {
    const uint8_t* page;   // the mapped start (virt rounded down), null when no tables could be had
    const uint8_t* bytes;  // where the byte at phys is read
    uint64_t virt;
    uint64_t end;  // for 4 KiB pages, the first page-aligned address past the window:
                   // where the next window goes, so that two never share a page
    Mem_FirmwareWindow(uint64_t phys, uint64_t at, uint64_t size, uint64_t flags = 0)
        : page(static_cast<const uint8_t*>(Mem_Map(phys, at, size, flags, 0, true, 0))),
          bytes(page + (phys & (Mem_ClosestPageSize(size) - 1))),
          virt(at),
          end(at + Mem_PageRoundUp(phys + size) - Mem_PageRoundDown(phys)) {}
    ~Mem_FirmwareWindow() {
        if (page != nullptr) Mem_Unmap(virt);
    }
    Mem_FirmwareWindow(const Mem_FirmwareWindow&) = delete;
    Mem_FirmwareWindow& operator=(const Mem_FirmwareWindow&) = delete;
};
