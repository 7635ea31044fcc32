// The module kit: what a boot module needs besides the shared interface records. A
// module defines its exports record and names it with NIMB_MODULE; it reaches the kernel
// only through ModCallTable.
#pragma once
#include "logLevel.h"  // the levels of the Log call
#include "module.h"

// The kernel's list record as a module sees it (the USB module receives one).
struct Array {
    size_t size;  // elements in use
    size_t capacity;
    size_t elemSize;
    void** elements;  // element i is at elements[i]
};
static_assert(offsetof(Array, capacity) == 8);
static_assert(offsetof(Array, elemSize) == 16);
static_assert(offsetof(Array, elements) == 24);

// What Tables_ReSetGate needs for a handler of a hardware interrupt: the kernel's code
// segment and a present ring-0 interrupt gate, which clears IF on entry (the handler ends
// with iretq, which restores it).
constexpr uint16_t KIT_KERNEL_CODE_SELECTOR = 0x08;
constexpr uint8_t KIT_INTERRUPT_GATE = 0x8E;

// The kernel call table at MOD_CALLS_ADDR (placed there by the kit's linker script).
extern "C" const ModCalls ModCallTable;

// The header at the start of the image. Every module names its kind and exports record
// exactly once, at file scope.
#define NIMB_MODULE(kind, exportsRecord)                                                                               \
    extern "C" __attribute__((section(".module_header"), used)) const ModuleHeader ModHeader = {                       \
        {'N', 'I', 'M', 'B', 'M', 'O', 'D', '1'}, (kind), reinterpret_cast<uint64_t>(&(exportsRecord))}

// Port input and output (kit.S).
extern "C" {
void Kit_Outb(uint16_t port, uint8_t value);
uint8_t Kit_Inb(uint16_t port);
// A write to the unused port 0x80: gives slow devices such as the 8259 time between commands.
void Kit_IoWait();
}
