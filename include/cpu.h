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

// Interrupts off for the guard's scope, then the flag as it was found: a caller that
// already runs with them off (a system call, the timer tick) keeps them off. No early
// return can forget the restore.
struct Cpu_InterruptsOff {
    bool wasEnabled;
    Cpu_InterruptsOff() : wasEnabled(Cpu_InterruptsEnabled()) { Cpu_DisableInterrupts(); }
    ~Cpu_InterruptsOff() {
        if (wasEnabled) Cpu_EnableInterrupts();
    }
    Cpu_InterruptsOff(const Cpu_InterruptsOff&) = delete;
    Cpu_InterruptsOff& operator=(const Cpu_InterruptsOff&) = delete;
};
