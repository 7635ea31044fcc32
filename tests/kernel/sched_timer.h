// For scheduler test images: a timer tick without the interrupt-controller module. The
// 8259 pair is remapped to 0x20/0x28 with the timer and keyboard lines open, the PIT
// runs at 1000 Hz, and end-of-interrupt goes to the master PIC, as the module would set it.
#pragma once
#include "modmgmnt/management.h"
#include "utils.h"

inline void SchedTest_StartTimer() {
    if (EoiPort != 0) return;  // an interrupt-controller module already runs the tick
    IO_Outb(0x20, 0x11);
    IO_Outb(0xA0, 0x11);
    IO_Outb(0x21, 0x20);
    IO_Outb(0xA1, 0x28);
    IO_Outb(0x21, 0x04);
    IO_Outb(0xA1, 0x02);
    IO_Outb(0x21, 0x01);
    IO_Outb(0xA1, 0x01);
    IO_Outb(0x21, 0xFC);  // IRQ 0 (timer) and 1 (keyboard)
    IO_Outb(0xA1, 0xFF);
    constexpr uint16_t divisor = 1193;  // 1193182 Hz / 1000
    IO_Outb(0x43, 0x36);
    IO_Outb(0x40, divisor & 0xFF);
    IO_Outb(0x40, divisor >> 8);
    EoiType = TYPE_IO;
    EoiPort = 0x20;
    EoiVal = 0x20;
}
