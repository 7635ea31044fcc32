// Virtual memory allocator: whole 4 KiB pages, physical pages from the page stack,
// mapped by the mapper and recorded as allocation records.
#pragma once
#include "mem/defs.h"

// The page stack: entries below PagesStackAt belong to live allocations, in the order
// they were handed out; entries from PagesStackAt up to PagesStackElements are free.
extern uint64_t* PagesStackStart;
extern uint64_t PagesStackElements;
extern uint64_t PagesStackAt;

extern uint64_t LastPhysAddr;  // first physical page of the most recent Mem_Alloc
extern bool DontSaveFree;      // the next completed free keeps its pages out of the stack

// Null for 0 bytes and when the page stack or the record pool cannot satisfy the
// request. The pages of one allocation are physically consecutive, from LastPhysAddr.
// Every page reads as zero.
void* Mem_Alloc(size_t size, bool P3, PID pid, uint64_t Context);
// Like Mem_Alloc, with the free-range search starting at `start` (a process's stacks).
void* Mem_AllocFrom(size_t size, bool P3, PID pid, uint64_t Context, uint64_t start);
// Process memory in steps, for work that lets other threads run between its pieces:
// Mem_ReserveUser takes the range and the pages of a block and records them (in Context)
// without clearing or mapping any; Mem_FillPiece then clears and maps up to
// MEM_FILL_PIECE pages from page *done on (1 once the block is whole, sets LastPhysAddr;
// 0 while more remain; -1 when a table could not be had or the record is gone);
// Mem_UnmapPiece unmaps likewise (true once every page is unmapped). Each call is
// complete in itself: between two of them the allocator is consistent, and the block's
// pages stay its own until Mem_FreeRecord.
constexpr uint64_t MEM_FILL_PIECE = 32;
// Page-stack entries that a free's rotation holds aside at once (32 KiB): a freed block, or
// what lies above it, of at most this many moves through the buffer.
constexpr uint64_t MEM_ENTRIES_BUFFERED = 4096;
void* Mem_ReserveUser(size_t size, PID pid, uint64_t Context, uint64_t start);
int Mem_FillPiece(uint64_t addr, uint64_t Context, uint64_t* done);
bool Mem_UnmapPiece(uint64_t addr, uint64_t Context, uint64_t* done);
uint64_t Mem_FindFreeVirtBlock(uint64_t size, uint64_t start, uint64_t Context);
void Mem_FreeAlloc(void* addr);
// Shared by Mem_FreeAlloc (Con MEM_ANY_CONTEXT) and its context-aware twin.
void Mem_FreeMatching(uint64_t addr, uint64_t Con);
// The same; without unmap the pages are taken to be unmapped already (Mem_UnmapPiece).
void Mem_FreeRecord(uint64_t addr, uint64_t Con, bool unmap);
// Long work (clearing, mapping, unmapping or sorting many pages) calls this between
// pieces; the scheduler counts a tick that came meanwhile (sched.cpp).
void Mem_BetweenPieces();
// One page off the top of the free part for a page table (0 when at most one is free),
// and its return. The part in use is not touched.
uint64_t Mem_TakeFreePage();
void Mem_GiveBackPage(uint64_t phys);
