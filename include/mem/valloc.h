// Virtual memory allocator: whole 4 KiB pages, physical pages from the page stack,
// mapped by the mapper and recorded as allocation records.
#pragma once
#include "mem/defs.h"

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
void* Mem_ReserveUser(size_t size, PID pid, uint64_t Context, uint64_t start);
int Mem_FillPiece(uint64_t addr, uint64_t Context, uint64_t* done);
bool Mem_UnmapPiece(uint64_t addr, uint64_t Context, uint64_t* done);
uint64_t Mem_FindFreeVirtBlock(uint64_t size, uint64_t start, uint64_t Context);
void Mem_FreeAlloc(void* addr);
// Moves every hole's pages to the free part (mem/frames.h), the entries of later blocks
// down past them: the allocator does it when the free part runs short.
void Mem_CompactHoles();
// Shared by Mem_FreeAlloc (Con MEM_ANY_CONTEXT) and its context-aware twin.
void Mem_FreeMatching(uint64_t addr, uint64_t Con);
// The same; without unmap the pages are taken to be unmapped already (Mem_UnmapPiece).
void Mem_FreeRecord(uint64_t addr, uint64_t Con, bool unmap);
// A free the allocator makes for itself (an allocation undone, a pool block given back):
// a DontSaveFree that a module set stays for the free it was set for.
void Mem_FreeOwn(uint64_t addr, uint64_t Con, bool unmap);
