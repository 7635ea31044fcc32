// Output on COM1 (16550 UART at 0x3F8, 38400 baud, 8N1), through a ring that the sender,
// the timer tick and the panic path empty into the transmitter. Until Serial_Setup has
// found a working UART every send is silently dropped.
#pragma once
#include <stdint.h>

constexpr uint16_t SERIAL_PORT = 0x3F8;
// Polls of the line status before a byte is given up (see Serial_WaitTransmit).
constexpr uint32_t SERIAL_TRANSMIT_POLLS = 100000;

// Bytes waiting for the transmitter. A program's put may fill the ring up to
// SERIAL_PUT_LIMIT, the later slices of a long put only up to SERIAL_LONG_PUT_LIMIT: the
// rest stays for other programs' lines and for the kernel's own, which may use it all.
constexpr uint32_t SERIAL_RING_SIZE = 4096;
constexpr uint32_t SERIAL_PUT_LIMIT = 3072;
constexpr uint32_t SERIAL_LONG_PUT_LIMIT = 2048;
// Ticks in a row with bytes waiting and a transmitter that took none: the line is taken
// for dead and what waits is dropped, so that no writer waits on it for good.
constexpr uint32_t SERIAL_STALL_TICKS = 1000;

extern bool Serial_OK;

void Serial_Setup();
// True once the transmit holding register is empty; false if it stayed full.
bool Serial_WaitTransmit();
// Queue the bytes and hand the transmitter what it takes now, without waiting for it. Only
// a full ring makes a send wait for the transmitter (a bounded wait; then the byte is
// dropped). Any interrupt state.
void Serial_SendChar(char c);
// The same for count bytes, in order (a put's slice: one interrupt guard for all of them).
void Serial_SendBytes(const char* bytes, uint64_t count);
void Serial_SendStr(const char* s);
// Bytes in the ring.
uint32_t Serial_Queued();
// Whether `bytes` more keep the ring at or below `limit`; always true without a UART, and
// once output is polled.
bool Serial_HasRoom(uint64_t bytes, uint32_t limit);
// From the timer tick: hands the transmitter what it takes, never waits.
void Serial_Drain();
// The panic path: waits until the ring is empty, and from then on every send waits for the
// transmitter itself (no tick will come to drain the ring).
void Serial_Flush();
