// Polled output on COM1 (16550 UART at 0x3F8, 38400 baud, 8N1). Until Serial_Setup has
// found a working UART every send is silently dropped.
#pragma once
#include <stdint.h>

constexpr uint16_t SERIAL_PORT = 0x3F8;
// Polls of the line status before a byte is given up (see Serial_WaitTransmit).
constexpr uint32_t SERIAL_TRANSMIT_POLLS = 100000;

extern bool Serial_OK;

void Serial_Setup();
// True once the transmit holding register is empty; false if it stayed full.
bool Serial_WaitTransmit();
void Serial_SendChar(char c);
void Serial_SendStr(const char* s);
