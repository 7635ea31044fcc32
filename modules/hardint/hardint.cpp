// Interrupt-controller module: the two 8259 PICs and the PIT. The PICs are remapped to
// vectors 0x20 (IRQ 0-7) and 0x28 (IRQ 8-15), the PIT ticks at 1000 Hz, and the timer,
// keyboard, cascade and mouse lines are opened. The kernel ends each interrupt with a
// non-specific EOI to the master, port 0x20 value 0x20; the slave runs in automatic EOI
// mode, so that the mouse line (IRQ 12) needs nothing more.
#include "hardint.h"
#include "nimbmod.h"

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
    Kit_Outb(PIT_COMMAND, PIT_RATE_GENERATOR);
    Kit_Outb(PIT_CHANNEL0, static_cast<uint8_t>(PIT_TICK_DIVISOR));
    Kit_Outb(PIT_CHANNEL0, static_cast<uint8_t>(PIT_TICK_DIVISOR >> 8));
}

static void HardInt_Init(uint32_t* eoiPort, uint64_t* eoiVal, uint8_t* eoiType) {
    HardInt_RemapPICs();
    HardInt_StartTimer();
    HardInt_Write(PIC_MASTER_DATA, PIC_MASTER_MASK);
    HardInt_Write(PIC_SLAVE_DATA, PIC_SLAVE_MASK);
    *eoiType = TYPE_IO;
    *eoiPort = PIC_MASTER_COMMAND;
    *eoiVal = PIC_EOI;
    static_assert(TICK_HZ == 1000, "the line below names the rate");
    ModCallTable.Log(LOG_INFO, "8259 PICs at vectors 0x20 and 0x28, PIT at 1000 Hz");
}

static const HardIntExports Exports = {HardInt_Init};
NIMB_MODULE(HARDINT_ID, Exports);
