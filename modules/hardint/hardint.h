// The 8259 pair and the PIT as the interrupt-controller module programs them. The scheduler
// test images that run without the module set up the same timer from these (tests/kernel).
#pragma once
#include <stdint.h>

constexpr uint16_t PIC_MASTER_COMMAND = 0x20, PIC_MASTER_DATA = 0x21;
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0, PIC_SLAVE_DATA = 0xA1;
constexpr uint8_t PIC_ICW1_INIT = 0x11;  // edge triggered, cascaded, ICW4 follows
constexpr uint8_t PIC_ICW4_8086 = 0x01;
constexpr uint8_t PIC_ICW4_AUTO_EOI = 0x02;
constexpr uint8_t PIC_MASTER_VECTOR = 0x20, PIC_SLAVE_VECTOR = 0x28;
constexpr uint8_t PIC_SLAVE_ON_IRQ2 = 0x04, PIC_SLAVE_IDENTITY = 0x02;
constexpr uint8_t PIC_MASTER_MASK = 0xF8;  // open: IRQ 0 timer, 1 keyboard, 2 cascade
constexpr uint8_t PIC_SLAVE_MASK = 0xEF;   // open: IRQ 12 mouse
constexpr uint8_t PIC_EOI = 0x20;

constexpr uint16_t PIT_CHANNEL0 = 0x40, PIT_COMMAND = 0x43;
constexpr uint8_t PIT_RATE_GENERATOR = 0x34;  // channel 0, low then high byte, mode 2
constexpr uint32_t PIT_INPUT_HZ = 1193182;
// The tick rate: one tick per millisecond. Every count of ticks in the system assumes it
// (docs/internals.md lists them).
constexpr uint32_t TICK_HZ = 1000;
constexpr uint16_t PIT_TICK_DIVISOR = PIT_INPUT_HZ / TICK_HZ;
static_assert(PIT_TICK_DIVISOR == 1193);
