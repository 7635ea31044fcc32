// PCI Express enumeration: the MCFG segments listed by the RSDT, and every function on
// every bus of each segment, read through the enhanced configuration space.
#include "pcie.h"
#include "helpers/dynarr.h"
#include "mem/defs.h"
#include "mem/mapper.h"
#include "printf.h"
#include "utils.h"

Array* PCISegments = nullptr;
Array* PCIDevices = nullptr;

uint32_t PCIe_RSDTAddress(uint64_t rsdp) {
    Mem_FirmwareWindow root(rsdp, MEM_FIRMWARE_WINDOW_VIRT, sizeof(XSDP));
    return reinterpret_cast<const XSDP*>(root.bytes)->RSDTAddress;
}

// The Length of the table at phys, read through a header-sized window at virt.
static uint32_t PCIe_TableLength(uint64_t phys, uint64_t virt, char signature[4]) {
    Mem_FirmwareWindow window(phys, virt, sizeof(SDTHeader));
    auto* header = reinterpret_cast<const SDTHeader*>(window.bytes);
    memcpy(signature, header->Signature, 4);
    return header->Length;
}

// A table shorter than its own fixed part, or absurdly long, is not read.
static bool PCIe_LengthUsable(uint32_t length, uint32_t headerSize, const char* what) {
    if (length >= headerSize && length <= ACPI_MAX_TABLE_LENGTH) return true;
    Log(LOG_WARNING, what);
    printf_("Table length %u, skipped\n", length);
    return false;
}

static void PCIe_AddSegments(const MCFG* mcfg) {
    uint64_t count = (mcfg->Header.Length - sizeof(MCFG)) / sizeof(MCFG_Alloc);
    uint64_t dropped = 0;
    for (uint64_t i = 0; i < count; i++) {
        MCFG_Alloc entry;
        memcpy(&entry, &mcfg->Allocations[i], sizeof(entry));
        if (PCISegments->size >= PCISegments->capacity) {
            dropped++;
            continue;
        }
        Arr_Push(PCISegments, &entry);
        printf_("PCI Segment, Base: 0x%lX\n", entry.Base);
    }
    if (dropped > 0) {
        Log(LOG_WARNING, "Too many PCIe segments, the rest are dropped");
        printf_("%lu PCI segments dropped\n", dropped);
    }
}

// Visits the table at phys through a window at virt and adds its segments if it is an MCFG.
static void PCIe_VisitTable(uint64_t phys, uint64_t virt) {
    char signature[4];
    uint32_t length = PCIe_TableLength(phys, virt, signature);
    if (memcmp(signature, "MCFG", 4) != 0) return;
    if (!PCIe_LengthUsable(length, sizeof(MCFG), "MCFG table with a bad length")) return;
    Mem_FirmwareWindow window(phys, virt, length);
    PCIe_AddSegments(reinterpret_cast<const MCFG*>(window.bytes));
}

void PCIe_FindSegments(uint32_t rsdtAddr) {
    char signature[4];
    uint32_t length = PCIe_TableLength(rsdtAddr, MEM_FIRMWARE_WINDOW_VIRT, signature);
    if (!PCIe_LengthUsable(length, sizeof(RSDT), "RSDT with a bad length")) return;
    Mem_FirmwareWindow window(rsdtAddr, MEM_FIRMWARE_WINDOW_VIRT, length);
    auto* rsdt = reinterpret_cast<const RSDT*>(window.bytes);
    uint64_t count = (length - sizeof(RSDT)) / sizeof(uint32_t);
    for (uint64_t i = 0; i < count; i++) {
        uint32_t table;
        memcpy(&table, &rsdt->OtherSDT[i], sizeof(table));
        // Each table gets the window just past the RSDT's, which may span more than a page.
        PCIe_VisitTable(table, window.end);
    }
}

PCIDevice PCIe_ReadFunction(volatile const uint8_t* config, uint8_t s, uint8_t bus, uint8_t device, uint8_t function) {
    auto* words = reinterpret_cast<volatile const uint32_t*>(config);
    uint32_t id = words[0];
    uint32_t classWord = words[2];  // revision, programming interface, subclass, base class
    uint64_t bar0 = words[4];
    uint64_t bar1 = words[5];
    PCIDevice dev = {};
    dev.Segment = s;
    dev.Bus = bus;
    dev.Device = device;
    dev.Function = function;
    dev.VendorID = static_cast<uint16_t>(id);
    dev.DeviceID = static_cast<uint16_t>(id >> 16);
    dev.ProgIf = static_cast<uint8_t>(classWord >> 8);
    dev.SubClass = static_cast<uint8_t>(classWord >> 16);
    dev.BaseClass = static_cast<uint8_t>(classWord >> 24);
    dev.Bar = (bar0 & ~0xFull) | (bar1 << 32);
    dev.Base = const_cast<volatile uint8_t*>(config);
    return dev;
}

// Records one function; a full list only counts it.
static void PCIe_Record(PCIDevice* dev, uint64_t* dropped) {
    if (PCIDevices->size >= PCIDevices->capacity) {
        (*dropped)++;
        return;
    }
    Arr_Push(PCIDevices, dev);
}

static void PCIe_ProbeBus(volatile const uint8_t* busSpace, uint8_t s, uint8_t bus, uint64_t* dropped) {
    for (uint8_t d = 0; d < PCIE_DEVICES_PER_BUS; d++) {
        // All eight functions: a missing function 0 does not stop the others.
        for (uint8_t f = 0; f < PCIE_FUNCTIONS_PER_DEVICE; f++) {
            volatile const uint8_t* config = busSpace + (static_cast<uint64_t>(d) << PCIE_DEVICE_SHIFT) +
                                             (static_cast<uint64_t>(f) << PCIE_FUNCTION_SHIFT);
            uint32_t id = *reinterpret_cast<volatile const uint32_t*>(config);
            if (static_cast<uint16_t>(id) == PCIE_NO_VENDOR) continue;
            printf_("%x:%x:%x.%x : Vendor ID 0x%X, device ID 0x%X\n", s, bus, d, f, id & 0xFFFF, id >> 16);
            PCIDevice dev = PCIe_ReadFunction(config, s, bus, d, f);
            PCIe_Record(&dev, dropped);
        }
    }
}

void PCIe_ListSegment(uint8_t s, const MCFG_Alloc* segment) {
    if (segment->BusEnd < segment->BusStart) {
        Log(LOG_WARNING, "PCIe segment ends before it starts, not listed");
        return;
    }
    uint64_t buses = static_cast<uint64_t>(segment->BusEnd) - segment->BusStart + 1;
    uint64_t start = segment->Base + (static_cast<uint64_t>(segment->BusStart) << PCIE_BUS_SHIFT);
    uint64_t size = buses << PCIE_BUS_SHIFT;
    // A page entry holds at most 52 address bits; a window beyond them cannot be mapped.
    // (Below the limit, the base plus 256 buses cannot wrap around.)
    if (segment->Base >= PCIE_PHYS_LIMIT || start + size > PCIE_PHYS_LIMIT) {
        Log(LOG_WARNING, "PCIe segment lies beyond physical addresses, not listed");
        return;
    }
    // One mapping for the whole segment, so one unmap removes it. Its 2 MiB pages (1 MiB
    // for a one-bus segment) take a few hundred entries where 4 KiB pages took 65536.
    uint64_t dropped = 0;
    {
        Mem_FirmwareWindow window(start, PCIE_WINDOW, size);
        if (window.page == nullptr) {
            Log(LOG_WARNING, "No page tables for the PCIe window, segment not listed");
            return;
        }
        volatile const uint8_t* config = window.bytes;
        for (uint64_t b = 0; b < buses; b++)
            PCIe_ProbeBus(config + (b << PCIE_BUS_SHIFT), s, static_cast<uint8_t>(segment->BusStart + b), &dropped);
    }
    if (dropped > 0) {
        Log(LOG_WARNING, "Too many PCI functions, the rest are not recorded");
        printf_("%lu PCI functions of segment %u not recorded\n", dropped, s);
    }
}

void PCIe_Config() {
    PCIe_FindSegments(PCIe_RSDTAddress(RSDPAddr));
    if (PCISegments->size == 0) return;
    Log(LOG_INFO, "Listing PCI devices");
    for (uint64_t s = 0; s < PCISegments->size; s++)
        PCIe_ListSegment(static_cast<uint8_t>(s), static_cast<const MCFG_Alloc*>(PCISegments->elements[s]));
}
