// Allocation records: one record per tracked virtual region, kept in a fixed pool and
// linked into one binary search tree keyed by start address (all contexts share it).
#pragma once
#include "mem/defs.h"

extern Mem_AllocationBlock InitialAllocBlock;

void Mem_InitBlock(Mem_AllocationBlock* block);
// Null when the pool is full; the tree is then unchanged.
Mem_Allocation* Mem_InsertAlloc(uint64_t start, PSIZE psize, size_t pages, PID pid, uint64_t StackIdx,
                                uint64_t Context);
// First record on the search path that starts at virt, whatever its context.
Mem_Allocation* Mem_FindAlloc(uint64_t virt);
// 0, or -1 when nothing starts at virt. The root (address 0) is never removed.
int Mem_RemoveAlloc(uint64_t virt);

// Shared by the plain and the context-aware operations: anyContext ignores Con.
Mem_Allocation* Mem_SearchAlloc(uint64_t virt, bool anyContext, uint64_t Con);
int Mem_RemoveMatching(uint64_t virt, bool anyContext, uint64_t Con);

// Records in use are the root plus the slots entries[lastPopped+1..511] of each block.
Mem_Allocation* Mem_SlotInUse(Mem_AllocationBlock* block, uint16_t position);  // position > lastPopped
// Bytes covered by a record: PageSizes[PageSize] * Pages (0 for OTHER).
uint64_t Mem_RecordLength(const Mem_Allocation* rec);
