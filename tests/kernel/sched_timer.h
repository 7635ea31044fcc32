// For scheduler test images: a timer tick without the interrupt-controller module. The
// 8259 pair is remapped as the module remaps it, with only the timer and keyboard lines
// open; the PIT runs at the module's rate, and end-of-interrupt goes to the master PIC, as
// the module would set it.
#pragma once
#include "hardint.h"
#include "modmgmnt/management.h"
#include "utils.h"

constexpr uint8_t SCHEDTEST_MASTER_MASK = 0xFC;      // open: IRQ 0 timer, 1 keyboard
constexpr uint8_t SCHEDTEST_SLAVE_MASK = 0xFF;       // all closed
constexpr uint8_t SCHEDTEST_PIT_SQUARE_WAVE = 0x36;  // channel 0, low then high byte, mode 3

inline void SchedTest_StartTimer() {
    if (EoiPort != 0) return;  // an interrupt-controller module already runs the tick
    IO_Outb(PIC_MASTER_COMMAND, PIC_ICW1_INIT);
    IO_Outb(PIC_SLAVE_COMMAND, PIC_ICW1_INIT);
    IO_Outb(PIC_MASTER_DATA, PIC_MASTER_VECTOR);
    IO_Outb(PIC_SLAVE_DATA, PIC_SLAVE_VECTOR);
    IO_Outb(PIC_MASTER_DATA, PIC_SLAVE_ON_IRQ2);
    IO_Outb(PIC_SLAVE_DATA, PIC_SLAVE_IDENTITY);
    IO_Outb(PIC_MASTER_DATA, PIC_ICW4_8086);
    IO_Outb(PIC_SLAVE_DATA, PIC_ICW4_8086);
    IO_Outb(PIC_MASTER_DATA, SCHEDTEST_MASTER_MASK);
    IO_Outb(PIC_SLAVE_DATA, SCHEDTEST_SLAVE_MASK);
    IO_Outb(PIT_COMMAND, SCHEDTEST_PIT_SQUARE_WAVE);
    IO_Outb(PIT_CHANNEL0, PIT_TICK_DIVISOR & 0xFF);
    IO_Outb(PIT_CHANNEL0, PIT_TICK_DIVISOR >> 8);
    EoiType = TYPE_IO;
    EoiPort = PIC_MASTER_COMMAND;
    EoiVal = PIC_EOI;
}
