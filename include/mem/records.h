// Allocation records: one record per tracked virtual region, linked into one balanced
// search tree (AVL) that all contexts share, and kept in a pool of blocks that grows
// from the kernel allocator when it runs low.
//
// Order: records are sorted by start, then by context, then by their address in the
// pool. That is a total order, so every record has one place in the tree and balancing
// can never hide a record that shares its start with another one.
//
// Pool: InitialAllocBlock serves the first 511 records, from before any allocator
// exists. Further blocks come from Mem_Alloc (kernel half) and go back to it once they
// are empty again. The last MEM_RECORD_RESERVE free slots are kept for the record of a
// new block itself, so that growing never needs a record it cannot get.
#pragma once
#include "mem/defs.h"

constexpr uint64_t MEM_RECORD_RESERVE = 2;        // free slots only a new block's own record may take
constexpr uint64_t MEM_RECORD_LOW_WATER = 32;     // at or below this many free slots the pool grows
constexpr uint32_t MEM_RECORD_BLOCKS_MAX = 1024;  // blocks at most: 523264 records

extern Mem_AllocationBlock InitialAllocBlock;

// Makes a block ready. For InitialAllocBlock it also starts the pool and the tree afresh.
void Mem_InitBlock(Mem_AllocationBlock* block);
// Null when the pool has no slot left for ordinary records (the reserve excepted); the
// tree is then unchanged. Never grows the pool itself: see Mem_ReserveRecords.
Mem_Allocation* Mem_InsertAlloc(uint64_t start, PSIZE psize, size_t pages, PID pid, uint64_t StackIdx,
                                uint64_t Context);
// The record that starts at virt in the lowest context that has one; null if none.
// Address 0 finds the root record (slot 0 of InitialAllocBlock).
Mem_Allocation* Mem_FindAlloc(uint64_t virt);
// 0, or -1 when nothing starts at virt. The root (address 0) is never removed.
int Mem_RemoveAlloc(uint64_t virt);

// Makes sure the pool can take the next few records: grows it by a block when free
// slots are low, and gives an empty block back when many are free. Mem_Alloc calls it
// before it chooses anything, because a new block is itself a Mem_Alloc. False when
// fewer than the reserve are left and no block could be added.
bool Mem_ReserveRecords();

// Shared by the plain and the context-aware operations: Con MEM_ANY_CONTEXT takes the
// record in the lowest context that has one. Among several records with the same start
// and context, the first in tree order is taken.
Mem_Allocation* Mem_SearchAlloc(uint64_t virt, uint64_t Con);
int Mem_RemoveMatching(uint64_t virt, uint64_t Con);

// In-order walks over the live records (the root record at address 0 not included),
// each step O(log n). The walk is by (start, context); a record may be changed in any
// field but Start and AllocContext while a walk holds it.
Mem_Allocation* Mem_FirstRecord();
Mem_Allocation* Mem_NextRecord(const Mem_Allocation* rec);
Mem_Allocation* Mem_LowerBound(uint64_t virt);   // first record with Start >= virt, or null
Mem_Allocation* Mem_FloorRecord(uint64_t virt);  // last record with Start <= virt, or null

// A walk over every live record in order at constant amortised cost per step, for
// scans that visit them all; the tree must not change while a walk is under way.
struct Mem_RecordWalk {
    Mem_Allocation* Path[64];  // nodes whose left part is done; the AVL height stays below 40
    uint32_t Depth;
};
Mem_Allocation* Mem_WalkFirst(Mem_RecordWalk* walk);
Mem_Allocation* Mem_WalkNext(Mem_RecordWalk* walk);

uint64_t Mem_LiveRecords();      // records in the tree, the root record not counted
uint64_t Mem_FreeRecordSlots();  // free slots over all blocks, the reserve included
uint32_t Mem_RecordBlocks();     // blocks in the pool, InitialAllocBlock included

// Records in use are the root plus the slots entries[lastPopped+1..511] of each block.
Mem_Allocation* Mem_SlotInUse(Mem_AllocationBlock* block, uint16_t position);  // position > lastPopped
// Bytes covered by a record: PageSizes[PageSize] * Pages (0 for OTHER).
uint64_t Mem_RecordLength(const Mem_Allocation* rec);
