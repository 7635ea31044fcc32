// Memory management: the allocation record, its pool, page sizes and the fixed addresses
// of the kernel's address space.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "asmDefs.h"

typedef uint32_t PID;

enum PSIZE : uint32_t {
    KB4 = 0,
    MB2 = 1,
    GB1 = 2,
    OTHER = 3,  // never recorded
};

inline constexpr uint64_t PageSizes[3] = {0x1000, 0x200000, 0x40000000};

constexpr uint64_t MEM_PAGE_SIZE = 0x1000;
constexpr uint64_t MEM_2MB = 0x200000;
constexpr uint64_t MEM_NOT_FROM_STACK = 0xFFFFFFFFFFFFFFFF;  // StackIdx of mapped, not allocated, memory
// The context argument of the record and free operations that take any record at an
// address, whatever its context (contexts are PIDs, which never reach this value).
constexpr uint64_t MEM_ANY_CONTEXT = 0xFFFFFFFFFFFFFFFF;

// ---- The address map ------------------------------------------------------------------
//
//   0x0000000000001000  MEM_USER_START          per process: its image (0x1000), then its
//                                               ualloc blocks; before the first process
//                                               runs, the firmware windows of start-up
//   0x0000000000200000  MEM_PCIE_WINDOW_VIRT    kernel lower half: one PCIe segment's
//                                               configuration space while it is listed
//   0x0000000C7FE00000  MOD_CALLS_ADDR          kernel lower half: the module call table
//                                               (a page of the kernel image),
//   0x0000000C80000000  MOD_WINDOW_ADDR         and where each module image runs
//   0x0000400000000000  MEM_USER_SHARED_START   per process: its thread stacks
//   0x0000800000000000  MEM_LOW_HALF_END        (the lower halves end: PML4[0..255])
//   0xffff800000000000  MEM_KERNEL_HALF_START   the framebuffer, then kernel allocations;
//                                               also the loader's direct map, until the
//                                               kernel's own tables are loaded
//   0xffff800040000000  MEM_PAGES_STACK_VIRT    the page stack
//   0xffffc00000000000  MEM_DIRECT_MAP_VIRT     the kernel's direct map of RAM
//   0xffffffff40000000  MEM_MAP_COPY_VIRT       set-up's copy of the memory map
//   0xffffffff7fe00000  MEM_TABLE_REGION_VIRT   the 2 MiB page-table region
//   0xffffffff80000000  MEM_KERNEL_VIRT         the kernel image
//
// Each process has a lower half of its own (mem/space.h); the kernel's lower half holds
// the windows and the call table and shows while no process runs. The upper half is the
// same for everyone.

constexpr uint64_t MEM_USER_START = 0x1000;
constexpr uint64_t MEM_FIRMWARE_WINDOW_VIRT = 0x1000;  // start-up's short-lived firmware windows
// Clear of the firmware windows and 2 MiB aligned, so the window can use 2 MiB pages.
constexpr uint64_t MEM_PCIE_WINDOW_VIRT = 0x200000;
// User-accessible memory of the shared space (user thread stacks) lives far above
// anything a process holds, so that no program image or process allocation reaches it.
constexpr uint64_t MEM_USER_SHARED_START = 0x400000000000;
constexpr uint64_t MEM_LOW_HALF_END = 0x800000000000;
constexpr uint64_t MEM_LOW_HALF_ENTRIES = 256;  // top-level entries of the lower half

// The loader's direct map: physical p at MEM_LOADER_DIRECT_MAP + p. Adding
// MEM_HHDM_TO_PHYS to such an address (a wrapping addition) gives p back.
constexpr uint64_t MEM_LOADER_DIRECT_MAP = ASM_LOADER_DIRECT_MAP;
constexpr uint64_t MEM_HHDM_TO_PHYS = 0 - MEM_LOADER_DIRECT_MAP;
static_assert(MEM_HHDM_TO_PHYS == 0x800000000000);

constexpr uint64_t MEM_KERNEL_HALF_START = 0xffff800000000000;  // the framebuffer, then kernel allocations
constexpr uint64_t MEM_PAGES_STACK_VIRT = 0xffff800040000000;
// Where the page stack goes in physical memory unless that is not free RAM.
constexpr uint64_t MEM_PAGES_STACK_PHYS = 0x2200000;
// The kernel's direct map of RAM (kernel only): physical p at MEM_DIRECT_MAP_VIRT + p.
// Kernel allocations stay below it.
constexpr uint64_t MEM_DIRECT_MAP_VIRT = 0xffffc00000000000;
// While set-up runs, its copy of the memory map is reached here, below the table region.
constexpr uint64_t MEM_MAP_COPY_VIRT = 0xffffffff40000000;
constexpr uint64_t MEM_TABLE_REGION_VIRT = 0xffffffff7fe00000;
constexpr uint64_t MEM_TABLE_REGION_SIZE = MEM_2MB;
constexpr uint64_t MEM_TABLE_SLOTS = 512;
constexpr uint64_t MEM_KERNEL_VIRT = 0xffffffff80000000;

constexpr uint16_t MEM_BLOCK_SLOTS = 512;

// Page rounding, in one place.
constexpr uint64_t Mem_PageRoundDown(uint64_t a) {
    return a & ~(MEM_PAGE_SIZE - 1);
}
constexpr uint64_t Mem_PageRoundUp(uint64_t a) {
    return (a + MEM_PAGE_SIZE - 1) & ~(MEM_PAGE_SIZE - 1);
}
// Whole pages that `bytes` bytes take from a page boundary (no overflow near the top).
constexpr uint64_t Mem_PageCount(uint64_t bytes) {
    return bytes / MEM_PAGE_SIZE + (bytes % MEM_PAGE_SIZE != 0);
}

// One tracked virtual region. Pages is 32 bits wide so that a 256-bus PCI window
// (65536 pages of 4 KiB) fits in one record. Height belongs to the record tree (the
// height of the subtree below this record, 1 for a leaf) and fills what was padding, so
// the record keeps its size and field offsets.
struct Mem_Allocation {
    uint64_t Start;
    uint64_t StackIdx;
    PSIZE PageSize;
    uint32_t Pages;
    PID pid;
    uint32_t Height;
    uint64_t AllocBlockNum;  // number of the pool block that holds the record (0: InitialAllocBlock)
    uint64_t AllocContext;
    Mem_Allocation* Right;
    Mem_Allocation* Left;
};
static_assert(sizeof(Mem_Allocation) == 64);
static_assert(offsetof(Mem_Allocation, Pages) == 20);
static_assert(offsetof(Mem_Allocation, AllocBlockNum) == 32);
static_assert(offsetof(Mem_Allocation, Right) == 48);

// One block of the record pool. entries[1..lastPopped] are the free slot numbers (the
// next insertion takes entries[lastPopped]); entries[lastPopped+1..511] are the slots in
// use, and positions[slot] tells where a slot's number sits in entries. Slot 0 is never
// handed out: in InitialAllocBlock it is the tree's root record (address 0), in later
// blocks it stays unused. Blocks are chained through next in block-number order.
struct Mem_AllocationBlock {
    Mem_Allocation allocations[MEM_BLOCK_SLOTS];
    uint16_t entries[MEM_BLOCK_SLOTS];
    uint16_t positions[MEM_BLOCK_SLOTS];
    uint16_t lastPopped;
    Mem_AllocationBlock* next;
};
