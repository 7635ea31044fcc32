// A screen module with an interrupt handler that outlives init: a small mark in the top
// right corner (left of the screen module's own) that blinks on every periodic interrupt
// of the real-time clock, four times a second, with a line on the terminal every second.
//
// It shows the one rule of handlers in modules: the image is unmapped when init returns,
// so the handler (handler.S) is copied into memory from Mem_Alloc, which stays mapped for
// good, and the gate points at the copy. Boot it after the interrupt-controller module,
// which remaps the 8259s (and so masks IRQ 8 again); see tests/boot/rtcmark.mk.
#include "nimbmod.h"

constexpr uint16_t CMOS_INDEX = 0x70, CMOS_DATA = 0x71;
constexpr uint8_t CMOS_NO_NMI = 0x80;  // set in every index write while the RTC is programmed
constexpr uint8_t RTC_STATUS_A = 0x0A, RTC_STATUS_B = 0x0B, RTC_STATUS_C = 0x0C;
constexpr uint8_t RTC_RATE_4HZ = 14;  // periodic rate: 32768 Hz >> (rate - 1)
constexpr uint8_t RTC_PERIODIC = 0x40;
constexpr uint16_t PIC_SLAVE_DATA = 0xA1;
constexpr uint8_t RTC_IRQ_ON_SLAVE = 0;  // IRQ 8, the slave's first line
constexpr uint8_t RTC_VECTOR = 0x28;     // the slave's base vector, as the hardint module sets it
constexpr uint64_t MARK_SIZE = 8;

extern "C" {
// handler.S: the code and data that are copied, and two places inside them.
extern char Rtc_HandlerStart[], Rtc_Handler[], Rtc_HandlerEnd[], Rtc_MarkX[];
}

static uint8_t Rtc_Read(uint8_t reg) {
    Kit_Outb(CMOS_INDEX, CMOS_NO_NMI | reg);
    return Kit_Inb(CMOS_DATA);
}

static void Rtc_Write(uint8_t reg, uint8_t value) {
    Kit_Outb(CMOS_INDEX, CMOS_NO_NMI | reg);
    Kit_Outb(CMOS_DATA, value);
}

// The copy's address of a label inside the handler.
static char* Rtc_InCopy(char* copy, char* label) {
    return copy + (label - Rtc_HandlerStart);
}

static void Rtc_StartPeriodic() {
    Rtc_Write(RTC_STATUS_A, static_cast<uint8_t>((Rtc_Read(RTC_STATUS_A) & 0xF0) | RTC_RATE_4HZ));
    Rtc_Write(RTC_STATUS_B, static_cast<uint8_t>(Rtc_Read(RTC_STATUS_B) | RTC_PERIODIC));
    Rtc_Read(RTC_STATUS_C);              // drop an interrupt that was already pending
    Kit_Outb(CMOS_INDEX, RTC_STATUS_C);  // NMIs back on
}

static void RtcMark_Init(uint64_t address, uint64_t width, uint64_t height) {
    (void)address;
    (void)height;
    uint64_t size = static_cast<uint64_t>(Rtc_HandlerEnd - Rtc_HandlerStart);
    // Kernel half (P3 false), owned by the kernel process (pid 0), in the shared space
    // (Context 0): mapped in every address space, for good.
    char* copy = static_cast<char*>(ModCallTable.Mem_Alloc(size, false, 0, 0));
    if (copy == nullptr) {
        ModCallTable.Log(LOG_ERROR, "RTC mark: no memory for the handler");
        return;
    }
    for (uint64_t i = 0; i < size; i++) copy[i] = Rtc_HandlerStart[i];
    uint64_t markX = width - 3 * MARK_SIZE;  // clear of the screen module's mark
    for (int i = 0; i < 8; i++) Rtc_InCopy(copy, Rtc_MarkX)[i] = static_cast<char>(markX >> (8 * i));

    ModCallTable.Tables_ReSetGate(RTC_VECTOR, reinterpret_cast<uint64_t>(Rtc_InCopy(copy, Rtc_Handler)),
                                  KIT_KERNEL_CODE_SELECTOR, 0, KIT_INTERRUPT_GATE);
    Rtc_StartPeriodic();
    Kit_Outb(PIC_SLAVE_DATA, static_cast<uint8_t>(Kit_Inb(PIC_SLAVE_DATA) & ~(1u << RTC_IRQ_ON_SLAVE)));
    ModCallTable.printf_("RTC mark: handler at 0x%lX, vector 0x%X, 4 interrupts a second\n",
                         reinterpret_cast<uint64_t>(Rtc_InCopy(copy, Rtc_Handler)), RTC_VECTOR);
}

static const PutScrExports Exports = {RtcMark_Init, nullptr};
NIMB_MODULE(PUTSCR_ID, Exports);
