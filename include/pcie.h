// PCI Express enumeration: the MCFG segments found through the RSDT, and one PCIDevice
// record per function present on any of their buses.
#pragma once
#include <stdint.h>
#include "acpiTypes.h"
#include "mem/defs.h"
#include "module.h"

constexpr uint64_t PCIE_MAX_SEGMENTS = 256;
constexpr uint64_t PCIE_MAX_DEVICES = 512;
constexpr uint16_t PCIE_NO_VENDOR = 0xFFFF;
constexpr uint64_t PCIE_BUS_SHIFT = 20;
constexpr uint64_t PCIE_DEVICE_SHIFT = 15;
constexpr uint64_t PCIE_FUNCTION_SHIFT = 12;
constexpr uint8_t PCIE_DEVICES_PER_BUS = 32;
constexpr uint8_t PCIE_FUNCTIONS_PER_DEVICE = 8;
constexpr uint64_t PCIE_PHYS_LIMIT = 1ull << 52;  // the largest physical address width
// Where a segment's configuration space is seen while it is listed (see mem/defs.h).
constexpr uint64_t PCIE_WINDOW = MEM_PCIE_WINDOW_VIRT;

extern Array* PCISegments;  // MCFG_Alloc copies, in the order found
extern Array* PCIDevices;   // PCIDevice records, in the order found

// Fills both lists (created by Mod_Init) and prints what it finds. An empty segment list
// is left for the caller to refuse.
void PCIe_Config();
// The RSDT's 32-bit address from the root pointer at rsdp.
uint32_t PCIe_RSDTAddress(uint64_t rsdp);
// Appends the allocation entries of every MCFG that the RSDT lists.
void PCIe_FindSegments(uint32_t rsdtAddr);
// Probes every function of every bus of segment s.
void PCIe_ListSegment(uint8_t s, const MCFG_Alloc* segment);
// The record of the function whose configuration space is at config.
PCIDevice PCIe_ReadFunction(volatile const uint8_t* config, uint8_t s, uint8_t bus, uint8_t device, uint8_t function);
