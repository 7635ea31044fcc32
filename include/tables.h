// The CPU tables (GDT, TSS, IDT), the fault report, and the PS/2 keyboard and mouse
// handlers. The register-level entry points live in tables.S.
#pragma once
#include <stdint.h>
#include "asmDefs.h"
#include "tablesTypes.h"

constexpr int TABLES_GDT_ENTRIES = 8;
constexpr int TABLES_IDT_GATES = 256;
constexpr int TABLES_EXCEPTIONS = 32;

// Segment selectors. Slot 3 stays null and user data precedes user code, because SYSRET
// takes SS and CS from one base selector (0x1B): SS = base + 8, CS = base + 16.
// The numbers live in asmDefs.h, which the entry routines read too.
constexpr uint16_t TABLES_KERNEL_CODE = ASM_SEL_KERNEL_CODE;
constexpr uint16_t TABLES_KERNEL_DATA = ASM_SEL_KERNEL_DATA;
constexpr uint16_t TABLES_SYSRET_BASE = ASM_SEL_SYSRET_BASE;
constexpr uint16_t TABLES_USER_DATA = ASM_SEL_USER_DATA;
constexpr uint16_t TABLES_USER_CODE = ASM_SEL_USER_CODE;
constexpr uint16_t TABLES_TSS_SELECTOR = ASM_SEL_TSS;
static_assert(TABLES_USER_DATA == TABLES_SYSRET_BASE + 8 && TABLES_USER_CODE == TABLES_SYSRET_BASE + 16);

// Gate attribute bytes: present, DPL 0.
constexpr uint8_t TABLES_INTERRUPT_GATE = 0x8E;  // clears IF on entry

// The TSS's I/O-map base: one past its limit, so the processor finds no permission
// bitmap and refuses ring 3 every port.
constexpr uint16_t TABLES_NO_IO_BITMAP = sizeof(Tables_TSS64);

constexpr uint8_t TABLES_TIMER_VECTOR = 0x20;
constexpr uint8_t TABLES_KEYBOARD_VECTOR = 0x21;
constexpr uint8_t TABLES_MOUSE_VECTOR = 0x2C;

extern Tables_GDTEntry GDT[TABLES_GDT_ENTRIES];
extern Tables_XR GDTR;
extern Tables_TSS64 tss;
extern Tables_Gate IDT[TABLES_IDT_GATES];
extern Tables_XR IDTR;
extern void (*const ISRTable[TABLES_EXCEPTIONS])();

// Keyboard state: the modifiers and the last key, read by the keyboard resource.
extern bool CapsLock, LeftShift, RightShift;
extern Tables_Key Tables_LastKBDKey;
// The interrupted stack and frame pointers while the keyboard handler runs (tables.S).
extern "C" uint64_t PrevRsp, PrevRbp;

// Start-up entry: CLI, then the IDT, then the GDT and TSS. Interrupts stay disabled.
void Tables_Setup();
void Tables_SetupIDT();
void Tables_SetupGDT();
void Tables_EncodeGDTEntry(int index, uint32_t base, uint32_t limit, uint8_t access, uint8_t granularity);
void Tables_EncodeGate(uint8_t Index, uint64_t Base, uint16_t SegmentSelector, uint8_t IST, uint8_t TypeAttributes);
// Encodes the gate and reloads the IDT register, so the new handler is live at once.
void Tables_ReSetGate(uint8_t Index, uint64_t Base, uint16_t SegmentSelector, uint8_t IST, uint8_t TypeAttributes);

// Handler bodies, called from the entry routines in tables.S with the interrupt frame.
extern "C" {
[[noreturn]] void Tables_FaultHandler(uint64_t IntNum, InterruptFrame* frame);
void Tables_UnknownInt(InterruptFrame* frame);
void Tables_KBDHandler(InterruptFrame* frame);
void Tables_MouseIRQ(InterruptFrame* frame);
}

// The keyboard's logic: one scan code (set 1) against the modifiers and the last key.
void Tables_KBDScancode(uint8_t code);
// The character of a key press; 0 outside the tables (scan codes 0x00 to 0x3A).
char ScancodeToChar(const int scancode, bool upperCase);

// Register-level routines (tables.S).
extern "C" {
// LGDT, reload CS by a far return and the data segments with the kernel data selector,
// then LTR with the TSS selector.
void Tables_LoadGDT(const Tables_XR* gdtr);
void Tables_LoadIDT(const Tables_XR* idtr);

// Gate targets: each saves what it uses, calls its body above and returns with IRETQ.
void Tables_UnknownIntEntry();
void Tables_KBDEntry();
void Tables_MouseEntry();

// The exception stubs: push the vector number and call Tables_FaultHandler.
void Tables_ISR0(), Tables_ISR1(), Tables_ISR2(), Tables_ISR3(), Tables_ISR4(), Tables_ISR5(), Tables_ISR6(),
    Tables_ISR7(), Tables_ISR8(), Tables_ISR9(), Tables_ISR10(), Tables_ISR11(), Tables_ISR12(), Tables_ISR13(),
    Tables_ISR14(), Tables_ISR15(), Tables_ISR16(), Tables_ISR17(), Tables_ISR18(), Tables_ISR19(), Tables_ISR20(),
    Tables_ISR21(), Tables_ISR22(), Tables_ISR23(), Tables_ISR24(), Tables_ISR25(), Tables_ISR26(), Tables_ISR27(),
    Tables_ISR28(), Tables_ISR29(), Tables_ISR30(), Tables_ISR31();
}
