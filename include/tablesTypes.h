// Processor records for the segment and interrupt tables, laid out exactly as the
// hardware reads them, plus the interrupt frame and the last-key record.
#pragma once
#include <stddef.h>
#include <stdint.h>

// A code or data segment descriptor.
struct __attribute__((packed)) Tables_GDTEntry {
    uint16_t LimitLow;    // limit bits 0-15
    uint16_t BaseLow;     // base bits 0-15
    uint8_t BaseMiddle;   // base bits 16-23
    uint8_t Access;       // present, DPL, code/data, type
    uint8_t Granularity;  // flags in bits 4-7, limit bits 16-19 in bits 0-3
    uint8_t BaseHigh;     // base bits 24-31
};
static_assert(sizeof(Tables_GDTEntry) == 8);
static_assert(offsetof(Tables_GDTEntry, BaseLow) == 2);
static_assert(offsetof(Tables_GDTEntry, BaseMiddle) == 4);
static_assert(offsetof(Tables_GDTEntry, Access) == 5);
static_assert(offsetof(Tables_GDTEntry, Granularity) == 6);
static_assert(offsetof(Tables_GDTEntry, BaseHigh) == 7);

// The 16-byte system segment descriptor that holds the TSS; it takes two GDT slots.
struct __attribute__((packed)) Tables_SystemSegDesc {
    uint16_t Limit1;      // limit bits 0-15
    uint16_t Base1;       // base bits 0-15
    uint8_t Base2;        // base bits 16-23
    uint8_t Access;       // present, DPL, type
    uint8_t FlagsLimit2;  // flags in bits 4-7, limit bits 16-19 in bits 0-3
    uint8_t Base3;        // base bits 24-31
    uint32_t Base4;       // base bits 32-63
    uint32_t Reserved;
};
static_assert(sizeof(Tables_SystemSegDesc) == 16);
static_assert(offsetof(Tables_SystemSegDesc, Base2) == 4);
static_assert(offsetof(Tables_SystemSegDesc, Access) == 5);
static_assert(offsetof(Tables_SystemSegDesc, FlagsLimit2) == 6);
static_assert(offsetof(Tables_SystemSegDesc, Base3) == 7);
static_assert(offsetof(Tables_SystemSegDesc, Base4) == 8);
static_assert(offsetof(Tables_SystemSegDesc, Reserved) == 12);

// The 64-bit task-state segment: RSP0, the stack for entries from ring 3, and the
// I/O-map base, which lies past the segment's end (no port for ring 3).
struct __attribute__((packed)) Tables_TSS64 {
    uint32_t Reserved0;
    uint64_t RSP0;
    uint64_t RSP1;
    uint64_t RSP2;
    uint64_t Reserved1;
    uint64_t IST[7];
    uint64_t Reserved2;
    uint16_t Reserved3;
    uint16_t IOMapBase;
};
static_assert(sizeof(Tables_TSS64) == 104);
static_assert(offsetof(Tables_TSS64, RSP0) == 4);
static_assert(offsetof(Tables_TSS64, RSP1) == 12);
static_assert(offsetof(Tables_TSS64, RSP2) == 20);
static_assert(offsetof(Tables_TSS64, IST) == 36);
static_assert(offsetof(Tables_TSS64, Reserved2) == 92);
static_assert(offsetof(Tables_TSS64, IOMapBase) == 102);

// Operand of LGDT and LIDT: the table's byte length minus 1, then its linear address.
struct __attribute__((packed)) Tables_XR {
    uint16_t Size;
    uint64_t Base;
};
static_assert(sizeof(Tables_XR) == 10);
static_assert(offsetof(Tables_XR, Base) == 2);

// A 64-bit interrupt or trap gate.
struct __attribute__((packed)) Tables_Gate {
    uint16_t Offset1;          // handler bits 0-15
    uint16_t SegmentSelector;  // handler's code segment
    uint8_t IST;               // bits 0-2: interrupt stack table index, 0 for none
    uint8_t TypeAttributes;    // present, DPL, gate type (0xE interrupt, 0xF trap)
    uint16_t Offset2;          // handler bits 16-31
    uint32_t Offset3;          // handler bits 32-63
    uint32_t Zero;
};
static_assert(sizeof(Tables_Gate) == 16);
static_assert(offsetof(Tables_Gate, SegmentSelector) == 2);
static_assert(offsetof(Tables_Gate, IST) == 4);
static_assert(offsetof(Tables_Gate, TypeAttributes) == 5);
static_assert(offsetof(Tables_Gate, Offset2) == 6);
static_assert(offsetof(Tables_Gate, Offset3) == 8);
static_assert(offsetof(Tables_Gate, Zero) == 12);

// The six words at a handler's entry. After an exception that pushes an error code they
// are error code, RIP, CS, RFLAGS, RSP and SS instead; the labels stay as they are.
struct InterruptFrame {
    uint64_t ip;
    uint64_t cs;
    uint64_t flags;
    uint64_t sp;
    uint64_t ss;
    uint64_t last;
};
static_assert(sizeof(InterruptFrame) == 48);

// The last key pressed, as a read of the keyboard resource hands it to a user program.
struct Tables_Key {
    char c;       // the key's character
    uint8_t Gen;  // +1 (mod 256) for every key press that produced a character
};
static_assert(sizeof(Tables_Key) == 2);
static_assert(offsetof(Tables_Key, Gen) == 1);
