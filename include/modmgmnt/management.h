// Platform discovery and boot modules: the ACPI root pointer, the order of Mod_Init,
// the module loop and the end-of-interrupt recipe that the interrupt-controller module
// hands back. Firmware memory is read through short-lived read-only windows at
// MOD_FIRST_WINDOW and above.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "acpiTypes.h"
#include "mem/defs.h"
#include "module.h"

constexpr uint64_t MOD_FIRST_WINDOW = MEM_FIRMWARE_WINDOW_VIRT;
constexpr uint64_t MOD_SECOND_WINDOW = MEM_FIRMWARE_WINDOW_VIRT + MEM_PAGE_SIZE;
constexpr uint64_t MOD_EBDA_SEGMENT_ADDR = 0x40E;  // BIOS data area: real-mode segment of the EBDA
constexpr uint64_t MOD_EBDA_SCAN_LENGTH = 0x400;
constexpr uint64_t MOD_BIOS_AREA = 0xE0000;
constexpr uint64_t MOD_BIOS_AREA_SCAN_LENGTH = 0x1FFFF;
constexpr uint64_t MOD_RSDP_SIGNATURE_LENGTH = 8;
constexpr uint64_t MOD_EXEC_SIGNATURE_LENGTH = 10;  // "NIMBEXEC1" and its NUL

extern uint32_t EoiPort;
extern uint64_t EoiVal;
extern uint8_t EoiType;
extern bool AlreadyDone[NUM_TYPES];

// ACPI root, PCI Express, the kernel call table, then the boot modules. Panics on
// every failure.
void Mod_Init();
// The legacy scan of the EBDA and the BIOS area: the first "RSD PTR " found, or 0.
uint64_t Mod_FindRSDP();
// The EFI route: the VendorTable of the first ACPI 1.0 entry of the configuration
// table, or 0. Panics when the system table's signature is wrong.
uint64_t Mod_FindRSDPInEFI(uint64_t sysTableAddr);
// Prints where the root was found and checks its checksum; panics when it is 0 or bad.
void Mod_CheckRSDP(uint64_t rsdp);
// Maps, examines and starts each of the Modules in boot order.
void Mod_LoadModules();
void Mod_EOI();

// Prints the message as text through the panic path.
[[noreturn]] void Mod_Panic(const char* message);
