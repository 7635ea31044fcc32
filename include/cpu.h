// The processor controls that the kernel needs, one small routine each (cpu.S).
// Everything above these can run in host tests with fakes in their place.
#pragma once
#include <stdint.h>

extern "C" {
void Cpu_DisableInterrupts();          // CLI
void Cpu_EnableInterrupts();           // STI
bool Cpu_InterruptsEnabled();          // RFLAGS.IF
void Cpu_Halt();                       // one HLT
uint64_t Cpu_ReadCR0();
uint64_t Cpu_ReadCR2();
uint64_t Cpu_ReadCR3();
uint64_t Cpu_ReadCR4();
void Cpu_WriteCR3(uint64_t value);     // loads new page tables, flushes the TLB
void Cpu_InvalidatePage(uint64_t virt); // INVLPG
void Cpu_ZeroQwords(void* dest, uint64_t count);  // REP STOSQ of zeros
}
