// Output on COM1 through a ring. A send queues its byte and hands the transmitter only what
// it takes at once; the timer tick hands it more as it empties. So a slow line never keeps
// the processor: at 38400 baud one byte is 260 us on the wire, and a caller that polled for
// every byte would hold interrupts off for a tick with every four bytes.
#include "serial.h"
#include "cpu.h"
#include "utils.h"

bool Serial_OK = false;

// Register offsets from SERIAL_PORT (16550 layout).
constexpr uint16_t SERIAL_DATA = SERIAL_PORT + 0;        // THR / RBR; divisor low with DLAB
constexpr uint16_t SERIAL_INT_ENABLE = SERIAL_PORT + 1;  // divisor high with DLAB
constexpr uint16_t SERIAL_FIFO_CONTROL = SERIAL_PORT + 2;
constexpr uint16_t SERIAL_LINE_CONTROL = SERIAL_PORT + 3;
constexpr uint16_t SERIAL_MODEM_CONTROL = SERIAL_PORT + 4;
constexpr uint16_t SERIAL_LINE_STATUS = SERIAL_PORT + 5;

constexpr uint16_t SERIAL_INT_ID = SERIAL_PORT + 2;  // read: which FIFOs are on
constexpr uint8_t SERIAL_THR_EMPTY = 0x20;
constexpr uint8_t SERIAL_FIFOS_ON = 0xC0;
constexpr uint8_t SERIAL_FIFO_DEPTH = 16;
static_assert((SERIAL_RING_SIZE & (SERIAL_RING_SIZE - 1)) == 0, "the ring's counters wrap with it");
static_assert(SERIAL_LONG_PUT_LIMIT <= SERIAL_PUT_LIMIT && SERIAL_PUT_LIMIT < SERIAL_RING_SIZE);

// Bytes the transmitter takes before its status must be read again: a whole FIFO once it
// reports empty, where the UART has one; one byte on a UART without.
static uint8_t Serial_Depth = 1;
static uint8_t Serial_Room = 0;
constexpr uint8_t SERIAL_TEST_BYTE = 0xAE;

// The ring: free-running counters, the next byte to send at RingHead, the next free slot
// at RingTail.
static char Ring[SERIAL_RING_SIZE];
static uint32_t RingHead = 0;
static uint32_t RingTail = 0;
static bool Polled = false;        // the panic path: every send waits for the transmitter
static uint32_t StalledTicks = 0;  // ticks in a row in which the transmitter took nothing

void Serial_Setup() {
    RingHead = RingTail = 0;
    Polled = false;
    StalledTicks = 0;
    IO_Outb(SERIAL_INT_ENABLE, 0x00);    // no UART interrupts
    IO_Outb(SERIAL_LINE_CONTROL, 0x80);  // open the divisor latch
    IO_Outb(SERIAL_DATA, 0x03);          // divisor 3: 38400 baud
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
// SERIAL_TRANSMIT_POLLS reads of the line status the caller gives up.
bool Serial_WaitTransmit() {
    for (uint32_t i = 0; i < SERIAL_TRANSMIT_POLLS; i++) {
        if (IO_Inb(SERIAL_LINE_STATUS) & SERIAL_THR_EMPTY) return true;
    }
    return false;
}

uint32_t Serial_Queued() {
    return RingTail - RingHead;
}

static void SendHead() {
    Serial_Room--;
    IO_Outb(SERIAL_DATA, static_cast<uint8_t>(Ring[RingHead++ % SERIAL_RING_SIZE]));
}

// Hands queued bytes to the transmitter while it takes them; the status is read only when
// the room last seen is used up. Never waits. True if it sent anything.
static bool Pump() {
    bool sent = false;
    while (RingHead != RingTail) {
        if (Serial_Room == 0) {
            if (!(IO_Inb(SERIAL_LINE_STATUS) & SERIAL_THR_EMPTY)) break;
            Serial_Room = Serial_Depth;
        }
        SendHead();
        sent = true;
    }
    return sent;
}

// Sends the oldest queued byte, waiting for the transmitter; false if it never came.
static bool SendHeadWaiting() {
    if (Serial_Room == 0) {
        if (!Serial_WaitTransmit()) return false;
        Serial_Room = Serial_Depth;
    }
    SendHead();
    return true;
}

// Waits until the ring is empty. A transmitter that stays full drops what is left.
static void Empty() {
    while (RingHead != RingTail) {
        if (!SendHeadWaiting()) {
            RingHead = RingTail;
            return;
        }
    }
}

static void Queue(char c) {
    if (Serial_Queued() == SERIAL_RING_SIZE && !SendHeadWaiting())
        return;  // full, and the transmitter never came: the byte is dropped
    Ring[RingTail++ % SERIAL_RING_SIZE] = c;
}

// One byte, interrupts off. With nothing queued and room in the transmitter (always, on a
// fast line) the byte goes straight out.
static void Send(char c) {
    if (RingHead == RingTail && !Polled) {
        if (Serial_Room == 0) {
            if (!(IO_Inb(SERIAL_LINE_STATUS) & SERIAL_THR_EMPTY)) {
                Queue(c);  // the transmitter is busy: the tick or a later send hands it on
                return;
            }
            Serial_Room = Serial_Depth;
        }
        Serial_Room--;
        IO_Outb(SERIAL_DATA, static_cast<uint8_t>(c));
        return;
    }
    Queue(c);
    if (Polled)
        Empty();
    else
        Pump();
}

// The tick may drain the ring: the ring is only touched with interrupts off.
void Serial_SendChar(char c) {
    if (!Serial_OK) return;
    Cpu_InterruptsOff guard;
    Send(c);
}

void Serial_SendBytes(const char* bytes, uint64_t count) {
    if (!Serial_OK) return;
    Cpu_InterruptsOff guard;
    for (uint64_t i = 0; i < count; i++) Send(bytes[i]);
}

void Serial_SendStr(const char* s) {
    Serial_SendBytes(s, strlen(s));
}

bool Serial_HasRoom(uint64_t bytes, uint32_t limit) {
    if (!Serial_OK || Polled) return true;
    uint32_t queued = Serial_Queued();
    return queued <= limit && bytes <= limit - queued;
}

void Serial_Drain() {
    if (!Serial_OK || RingHead == RingTail) {
        StalledTicks = 0;
        return;
    }
    if (Pump()) {
        StalledTicks = 0;
    } else if (++StalledTicks >= SERIAL_STALL_TICKS) {
        RingHead = RingTail;  // a dead line: what waits is lost, later bytes are tried again
        StalledTicks = 0;
    }
}

void Serial_Flush() {
    if (!Serial_OK) return;
    Cpu_InterruptsOff guard;
    Polled = true;
    Empty();
}
