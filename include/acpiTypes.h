// The ACPI records the kernel reads: the root pointer, the common table header, the
// RSDT and the MCFG with its allocation entries. All little-endian and packed, as the
// firmware lays them out.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Root System Description Pointer. The trailing reserved field is 8 bytes here (ACPI
// gives it 3), so the record is 41 bytes; that is the size mapped whenever one is read.
struct __attribute__((packed)) XSDP {
    char Signature[8];  // "RSD PTR "
    uint8_t Checksum;   // bytes 0 to 19 sum to 0
    char OEMID[6];
    uint8_t Revision;
    uint32_t RSDTAddress;
    uint32_t Length;
    uint64_t XSDTAddress;
    uint8_t ExtendedChecksum;
    uint8_t reserved[8];
};
static_assert(sizeof(XSDP) == 41);
static_assert(offsetof(XSDP, Checksum) == 8);
static_assert(offsetof(XSDP, Revision) == 15);
static_assert(offsetof(XSDP, RSDTAddress) == 16);
static_assert(offsetof(XSDP, Length) == 20);
static_assert(offsetof(XSDP, XSDTAddress) == 24);
static_assert(offsetof(XSDP, ExtendedChecksum) == 32);

constexpr size_t ACPI_RSDP_CHECKSUM_BYTES = 20;

// The header at the start of every system description table.
struct __attribute__((packed)) SDTHeader {
    char Signature[4];
    uint32_t Length;  // the whole table, header included
    uint8_t Revision;
    uint8_t Checksum;
    char OEMID[6];
    char OEMTableID[8];
    uint32_t OEMRevision;
    uint32_t CreatorID;
    uint32_t CreatorRevision;
};
static_assert(sizeof(SDTHeader) == 36);
static_assert(offsetof(SDTHeader, Length) == 4);
static_assert(offsetof(SDTHeader, OEMTableID) == 16);
static_assert(offsetof(SDTHeader, CreatorRevision) == 32);

// The RSDT: the header, then 32-bit physical addresses of the other tables.
struct __attribute__((packed)) RSDT {
    SDTHeader Header;
    uint32_t OtherSDT[];
};
static_assert(offsetof(RSDT, OtherSDT) == 36);

// One PCI Express configuration space: buses BusStart to BusEnd of a segment group,
// bus b at Base + b * 1 MiB.
struct __attribute__((packed)) MCFG_Alloc {
    uint64_t Base;
    uint16_t PCISeg;
    uint8_t BusStart;
    uint8_t BusEnd;
    uint32_t Reserved2;
};
static_assert(sizeof(MCFG_Alloc) == 16);
static_assert(offsetof(MCFG_Alloc, PCISeg) == 8);
static_assert(offsetof(MCFG_Alloc, BusStart) == 10);
static_assert(offsetof(MCFG_Alloc, BusEnd) == 11);

struct __attribute__((packed)) MCFG {
    SDTHeader Header;
    uint64_t Reserved;
    MCFG_Alloc Allocations[];
};
static_assert(offsetof(MCFG, Reserved) == 36);
static_assert(offsetof(MCFG, Allocations) == 44);

// Tables longer than this are taken as corrupt: nothing the kernel reads comes close.
constexpr uint32_t ACPI_MAX_TABLE_LENGTH = 0x100000;

// The physical address of the ACPI root pointer: 0 until Mod_Init has found it
// (modmgmnt/management.cpp), read by the PCIe listing and the module call table.
extern uint64_t RSDPAddr;
