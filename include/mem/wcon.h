// Context-aware twins of the record, unmap and free operations: they act only on the
// record that starts at the address in the given context.
#pragma once
#include "mem/defs.h"

Mem_Allocation* MemWCon_FindAlloc(uint64_t virt, uint64_t Con);
int MemWCon_RemoveAlloc(uint64_t virt, uint64_t Con);
void MemWCon_FreeAlloc(void* addr, uint64_t Con);
// Like Mem_Unmap and Mem_Unmap4KB, for the record of context Con (a program image at
// 0x1000 among those of other processes).
int MemWCon_Unmap(uint64_t virt, uint64_t Con);
void MemWCon_Unmap4KB(uint64_t virt, uint64_t Con);
