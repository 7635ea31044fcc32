/*
 * Appends sent characters to FakeSerial_Line while Serial_OK is true and silently drops them once
 * it is false.
 */
#include "fakes/fake_serial.h"
#include "serial.h"

std::string FakeSerial_Line;
bool Serial_OK = true;

void Serial_Setup() {}

bool Serial_WaitTransmit() {
    return true;
}

void Serial_SendChar(char c) {
    if (Serial_OK)
        FakeSerial_Line += c;
}

void Serial_SendStr(const char* s) {
    while (Serial_OK && *s != '\0')
        FakeSerial_Line += *s++;
}
