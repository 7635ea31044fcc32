// Faults on purpose: one port instruction in ring 3, chosen when the program is built
// (PORTIO_OP 0 in, 1 out, 2 ins, 3 outs; PORTIO_PORT), writing a value that would do harm
// if it went through: a reset, a masked interrupt controller, a reprogrammed timer.
#include "nimb.h"

#ifndef PORTIO_OP
#define PORTIO_OP 1
#endif
#ifndef PORTIO_PORT
#define PORTIO_PORT 0x64
#endif

extern "C" char PortIO_At[];

constexpr const char* OP_NAMES[] = {"in", "out", "ins", "outs"};

static uint8_t HarmfulValue(uint16_t port) {
    switch (port) {
    case 0x20: return 0x11;   // the interrupt controller starts its set-up over
    case 0x43: return 0x30;   // timer channel 0 to a one-shot mode
    case 0x64: return 0xFE;   // pulse the reset line
    case 0x70: return 0x80;   // NMI off
    case 0xCF9: return 0x06;  // hard reset
    case 0x3F8: return 'X';   // a byte on the serial line
    default: return 0xFF;     // mask every line, the slowest count, ...
    }
}

int main() {
    char name[16];
    int n = format(name, sizeof(name), "%s%X", OP_NAMES[PORTIO_OP], PORTIO_PORT);
    put(PROC_NAME, name, n);
    sleep(30);
    printOn(SERIAL, "%s: faulting at 0x%lX\n", name, reinterpret_cast<uint64_t>(PortIO_At));
    uint8_t byte = HarmfulValue(PORTIO_PORT);
    uint64_t value = byte;
    asm volatile(
        "movw %[port], %%dx\n\t"
        "leaq %[byte], %%rsi\n\t"
        "movq %%rsi, %%rdi\n\t"
        ".globl PortIO_At\nPortIO_At:\n\t"
#if PORTIO_OP == 0
        "inb %%dx, %%al\n\t"
#elif PORTIO_OP == 1
        "outb %%al, %%dx\n\t"
#elif PORTIO_OP == 2
        "insb\n\t"
#else
        "outsb\n\t"
#endif
        : "+a"(value), [byte] "+m"(byte)
        : [port] "i"(PORTIO_PORT)
        : "rdx", "rsi", "rdi", "memory");
    printOn(SERIAL, "%s: still running (0x%lX)\n", name, value);
    return 1;
}
