// Memory management: boot-time take-over of memory from the loader. Includes the page
// stack, the direct map, the mapper, the allocation records and the allocator, so users
// need only this header.
#pragma once
#include "limine.h"
#include "mem/defs.h"
#include "mem/direct.h"
#include "mem/frames.h"
#include "mem/mapper.h"
#include "mem/records.h"
#include "mem/space.h"
#include "mem/valloc.h"
#include "mem/wcon.h"

constexpr uint64_t MEM_LOW_MEMORY_END = 0x100000;  // firmware data (IVT, BDA, EBDA, option ROMs)

extern uint64_t PDPT[512];
extern uint64_t PD[512];
extern uint64_t PT[512];
extern uint64_t PD2[512];
extern limine_framebuffer NewFramebuffer;
// Where set-up put the page stack: 0x2200000 unless that is not free RAM (the page-table
// region is at MapperMemPhys).
extern uint64_t PagesStackPhys;
extern const char* const MemTypes[8];

// Name of a memory map entry type; "Unknown" above 7.
const char* Mem_TypeName(uint64_t type);

void Mem_Setup(const struct limine_memmap_response* MemMap);
