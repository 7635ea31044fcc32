// Polled serial output on COM1.
#include "serial.h"
#include "utils.h"

bool Serial_OK = false;

// Register offsets from SERIAL_PORT (16550 layout).
constexpr uint16_t SERIAL_DATA = SERIAL_PORT + 0;         // THR / RBR; divisor low with DLAB
constexpr uint16_t SERIAL_INT_ENABLE = SERIAL_PORT + 1;   // divisor high with DLAB
constexpr uint16_t SERIAL_FIFO_CONTROL = SERIAL_PORT + 2;
constexpr uint16_t SERIAL_LINE_CONTROL = SERIAL_PORT + 3;
constexpr uint16_t SERIAL_MODEM_CONTROL = SERIAL_PORT + 4;
constexpr uint16_t SERIAL_LINE_STATUS = SERIAL_PORT + 5;

constexpr uint16_t SERIAL_INT_ID = SERIAL_PORT + 2;        // read: which FIFOs are on
constexpr uint8_t SERIAL_THR_EMPTY = 0x20;
constexpr uint8_t SERIAL_FIFOS_ON = 0xC0;
constexpr uint8_t SERIAL_FIFO_DEPTH = 16;

// Bytes the transmitter takes before its status must be read again: a whole FIFO once it
// reports empty, where the UART has one; one byte on a UART without.
static uint8_t Serial_Depth = 1;
static uint8_t Serial_Room = 0;
constexpr uint8_t SERIAL_TEST_BYTE = 0xAE;

void Serial_Setup() {
    IO_Outb(SERIAL_INT_ENABLE, 0x00);     // no UART interrupts
    IO_Outb(SERIAL_LINE_CONTROL, 0x80);   // open the divisor latch
    IO_Outb(SERIAL_DATA, 0x03);           // divisor 3: 38400 baud
    IO_Outb(SERIAL_INT_ENABLE, 0x00);
    IO_Outb(SERIAL_LINE_CONTROL, 0x03);   // 8N1, latch closed
    IO_Outb(SERIAL_FIFO_CONTROL, 0xC7);   // FIFOs on and cleared, 14-byte trigger
    IO_Outb(SERIAL_MODEM_CONTROL, 0x1E);  // loopback, RTS, OUT1, OUT2
    IO_Outb(SERIAL_DATA, SERIAL_TEST_BYTE);
    uint8_t echo = IO_Inb(SERIAL_DATA);
    if (echo == SERIAL_TEST_BYTE) {
        IO_Outb(SERIAL_MODEM_CONTROL, 0x00);
        Serial_Depth = (IO_Inb(SERIAL_INT_ID) & SERIAL_FIFOS_ON) == SERIAL_FIFOS_ON ? SERIAL_FIFO_DEPTH : 1;
        Serial_Room = 0;
        Serial_OK = true;
        Serial_SendStr("\033[2J\033[H### NIMB SERIAL OUTPUT ###\n");
        return;
    }
    Serial_OK = false;
    if (echo == 0x00 || echo == 0xFF)
        Log(LOG_WARNING, "Serial hardware not present");  // nothing drives the bus
    else
        Log(LOG_ERROR, "Serial faulty");
}

// The wait is bounded: a UART that passed the loopback test but never reports its
// transmitter empty would otherwise stall every caller for good. After
// SERIAL_TRANSMIT_POLLS reads of the line status the caller drops its byte.
bool Serial_WaitTransmit() {
    for (uint32_t i = 0; i < SERIAL_TRANSMIT_POLLS; i++) {
        if (IO_Inb(SERIAL_LINE_STATUS) & SERIAL_THR_EMPTY)
            return true;
    }
    return false;
}

void Serial_SendChar(char c) {
    if (!Serial_OK)
        return;
    if (Serial_Room == 0) {
        if (!Serial_WaitTransmit())
            return;
        Serial_Room = Serial_Depth;
    }
    Serial_Room--;
    IO_Outb(SERIAL_DATA, static_cast<uint8_t>(c));
}

void Serial_SendStr(const char* s) {
    if (!Serial_OK)
        return;
    for (; *s != '\0'; s++)
        Serial_SendChar(*s);
}
