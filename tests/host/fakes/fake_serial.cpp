/*
 * Appends sent bytes to a string while Serial_OK holds and drops them otherwise; the queue level
 * is a number the test sets, which sending, draining and flushing leave alone.
 */
#include "fakes/fake_serial.h"
#include "serial.h"

std::string FakeSerial_Line;
uint32_t FakeSerial_Queued = 0;
int FakeSerial_Drains = 0;
int FakeSerial_Flushes = 0;
bool Serial_OK = true;

void Serial_Setup() {}

bool Serial_WaitTransmit() {
    return true;
}

void Serial_SendChar(char c) {
    if (Serial_OK) FakeSerial_Line += c;
}

void Serial_SendBytes(const char* bytes, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) Serial_SendChar(bytes[i]);
}

void Serial_SendStr(const char* s) {
    while (Serial_OK && *s != '\0') FakeSerial_Line += *s++;
}

uint32_t Serial_Queued() {
    return FakeSerial_Queued;
}

bool Serial_HasRoom(uint64_t bytes, uint32_t limit) {
    // Testing the level first keeps the unsigned subtraction from wrapping. With limit 100 and 90
    // queued, 10 bytes fit and 11 do not.
    return !Serial_OK || (FakeSerial_Queued <= limit && bytes <= limit - FakeSerial_Queued);
}

void Serial_Drain() {
    FakeSerial_Drains++;
}

void Serial_Flush() {
    FakeSerial_Flushes++;
}
