// The loader stage's register-level routines (entry.S) and its image bounds.
#pragma once
#include <stdint.h>

extern "C" {
void Loader_Outb(uint16_t port, uint8_t value);
uint8_t Loader_Inb(uint16_t port);
[[noreturn]] void Loader_HaltForever();
void Loader_FlushTlb();  // after a change to the boot page tables
// Switches to the kernel's page tables and descriptor table and jumps to `entry`; the
// stack top and the descriptor-table pointer are direct-map addresses.
[[noreturn]] void Loader_Handoff(uint64_t cr3, uint64_t entry, uint64_t stackTop, uint64_t gdtPointer);

extern uint64_t Loader_Gdt[7];
extern uint64_t Loader_BootPDPT[512];  // the identity map's directory pointers: entries 0-3 map the low 4 GiB
extern uint8_t Loader_ImageStart[];
extern uint8_t Loader_ImageEnd[];
}
