// The processor controls that the kernel needs, one small routine each (cpu.S).
// Everything above these can run in host tests with fakes in their place.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {
void Cpu_DisableInterrupts();  // CLI
void Cpu_EnableInterrupts();   // STI
bool Cpu_InterruptsEnabled();  // RFLAGS.IF
void Cpu_Halt();               // one HLT
uint64_t Cpu_ReadCR0();
uint64_t Cpu_ReadCR2();
uint64_t Cpu_ReadCR3();
uint64_t Cpu_ReadCR4();
void Cpu_WriteCR3(uint64_t value);                // loads new page tables, flushes the TLB
void Cpu_InvalidatePage(uint64_t virt);           // INVLPG
void Cpu_ZeroQwords(void* dest, uint64_t count);  // REP STOSQ of zeros
// REP MOVSQ of count qwords: ascending (dest below src, or apart), or descending from the
// last qword (dest above src). The descending one sets DF for its copy; an interrupt that
// comes meanwhile is safe, since every entry clears DF before C++ code runs.
void Cpu_CopyQwords(void* dest, const void* src, uint64_t count);
void Cpu_CopyQwordsDown(void* dest, const void* src, uint64_t count);
void Cpu_WriteCR0(uint64_t value);
}

// The x87 state as FNSAVE stores it and FRSTOR loads it (the 108-byte form).
struct __attribute__((packed)) Cpu_X87State {
    uint32_t Control;        // control word in bits 0-15
    uint32_t Status;         // status word in bits 0-15
    uint32_t Tags;           // tag word in bits 0-15: 2 bits per register, 3 = empty
    uint32_t InstrOffset;    // last x87 instruction
    uint32_t InstrSelector;  // its selector in bits 0-15, its opcode in bits 16-26
    uint32_t OperandOffset;  // its memory operand
    uint32_t OperandSelector;
    uint8_t Registers[80];  // ST(0) to ST(7), 10 bytes each
};
static_assert(sizeof(Cpu_X87State) == 108);
static_assert(offsetof(Cpu_X87State, Tags) == 8 && offsetof(Cpu_X87State, Registers) == 28);

// The state FNINIT leaves: every exception masked, 64-bit precision, round to nearest,
// every register empty.
constexpr Cpu_X87State CPU_X87_CLEAN = {0x037F, 0, 0xFFFF, 0, 0, 0, 0, {}};

// CR0 bits the x87 depends on. NE: an x87 error is a fault (#MF) of the instruction
// that meets it, not an interrupt line; MP with it. EM and TS clear: the x87 runs
// without a device-not-available fault.
constexpr uint64_t CPU_CR0_MP = 1ull << 1;
constexpr uint64_t CPU_CR0_EM = 1ull << 2;
constexpr uint64_t CPU_CR0_TS = 1ull << 3;
constexpr uint64_t CPU_CR0_NE = 1ull << 5;

extern "C" {
// FNSAVE into save (which also resets the x87, so no pending error survives), then
// FRSTOR from load.
void Cpu_SwitchX87(Cpu_X87State* save, const Cpu_X87State* load);
}

// Interrupts off for the guard's scope, then the flag as it was found: a caller that
// already runs with them off (a system call, the timer tick) keeps them off. No early
// return can forget the restore.
struct Cpu_InterruptsOff {
    bool wasEnabled;
    Cpu_InterruptsOff() : wasEnabled(Cpu_InterruptsEnabled()) {
        Cpu_DisableInterrupts();
    }
    ~Cpu_InterruptsOff() {
        if (wasEnabled) Cpu_EnableInterrupts();
    }
    Cpu_InterruptsOff(const Cpu_InterruptsOff&) = delete;
    Cpu_InterruptsOff& operator=(const Cpu_InterruptsOff&) = delete;
};
