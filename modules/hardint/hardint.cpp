// Interrupt-controller module: the two 8259 PICs and the PIT. The PICs are remapped to
// vectors 0x20 (IRQ 0-7) and 0x28 (IRQ 8-15), the PIT ticks at 1000 Hz, and the timer,
// keyboard, cascade and mouse lines are opened. The kernel ends each interrupt with a
// non-specific EOI to the master, port 0x20 value 0x20; the slave runs in automatic EOI
// mode, so that the mouse line (IRQ 12) needs nothing more.
#include "nimbmod.h"

constexpr uint16_t PIC_MASTER_COMMAND = 0x20, PIC_MASTER_DATA = 0x21;
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0, PIC_SLAVE_DATA = 0xA1;
constexpr uint8_t PIC_ICW1_INIT = 0x11;      // edge triggered, cascaded, ICW4 follows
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
constexpr uint32_t TICK_HZ = 1000;

static void HardInt_Write(uint16_t port, uint8_t value) {
    Kit_Outb(port, value);
    Kit_IoWait();
}

static void HardInt_RemapPICs() {
    HardInt_Write(PIC_MASTER_COMMAND, PIC_ICW1_INIT);
    HardInt_Write(PIC_SLAVE_COMMAND, PIC_ICW1_INIT);
    HardInt_Write(PIC_MASTER_DATA, PIC_MASTER_VECTOR);
    HardInt_Write(PIC_SLAVE_DATA, PIC_SLAVE_VECTOR);
    HardInt_Write(PIC_MASTER_DATA, PIC_SLAVE_ON_IRQ2);
    HardInt_Write(PIC_SLAVE_DATA, PIC_SLAVE_IDENTITY);
    HardInt_Write(PIC_MASTER_DATA, PIC_ICW4_8086);
    HardInt_Write(PIC_SLAVE_DATA, PIC_ICW4_8086 | PIC_ICW4_AUTO_EOI);
}

static void HardInt_StartTimer() {
    uint32_t divisor = PIT_INPUT_HZ / TICK_HZ;
    Kit_Outb(PIT_COMMAND, PIT_RATE_GENERATOR);
    Kit_Outb(PIT_CHANNEL0, static_cast<uint8_t>(divisor));
    Kit_Outb(PIT_CHANNEL0, static_cast<uint8_t>(divisor >> 8));
}

static void HardInt_Init(uint32_t* eoiPort, uint64_t* eoiVal, uint8_t* eoiType) {
    HardInt_RemapPICs();
    HardInt_StartTimer();
    HardInt_Write(PIC_MASTER_DATA, PIC_MASTER_MASK);
    HardInt_Write(PIC_SLAVE_DATA, PIC_SLAVE_MASK);
    *eoiType = TYPE_IO;
    *eoiPort = PIC_MASTER_COMMAND;
    *eoiVal = PIC_EOI;
    ModCallTable.Log(LOG_INFO, "8259 PICs at vectors 0x20 and 0x28, PIT at 1000 Hz");
}

static const HardIntExports Exports = {HardInt_Init};
NIMB_MODULE(HARDINT_ID, Exports);
