// Platform discovery and boot modules: finding the ACPI root pointer (through the EFI
// configuration table or by scanning the BIOS areas), the order of Mod_Init, the module
// loop and the end-of-interrupt recipe.
#include "modmgmnt/management.h"
#include "acpiTypes.h"
#include "efi/systemTable.h"
#include "helpers/dynarr.h"
#include "kinit.h"
#include "mem/defs.h"
#include "mem/mapper.h"
#include "modmgmnt/calls.h"
#include "panic.h"
#include "pcie.h"
#include "printf.h"
#include "trace.h"
#include "console.h"
#include "utils.h"

uint64_t RSDPAddr = 0;
uint32_t EoiPort = 0;
uint64_t EoiVal = 0;
uint8_t EoiType = TYPE_IO;
bool AlreadyDone[NUM_TYPES] = {};

constexpr uint64_t MOD_MODULE_FLAGS = PTE_WRITABLE;
constexpr const char MOD_RSDP_SIGNATURE[] = "RSD PTR ";

[[noreturn]] void Mod_Panic(const char* message) {
    Panic_Fatal("%s", message);
}

static bool Mod_SignatureAt(const uint8_t* bytes, uint64_t i) {
    return bytes[i] == MOD_RSDP_SIGNATURE[0] && memcmp(bytes + i, MOD_RSDP_SIGNATURE, MOD_RSDP_SIGNATURE_LENGTH) == 0;
}

// Whether any of the eight bytes of word equals the signature's first byte (exact: the
// classic test for a zero byte, on the word with that byte cancelled out).
static bool Mod_WordMayStartSignature(uint64_t word) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    uint64_t x = word ^ (ONES * static_cast<uint8_t>(MOD_RSDP_SIGNATURE[0]));
    return ((x - ONES) & ~x & HIGHS) != 0;
}

// Offset of the first "RSD PTR " in the length bytes from start, or -1: every offset is
// a candidate, in order. Eight bytes are ruled out at a time where none of them can
// start the signature. The window covers the signature's last seven bytes past the
// range too.
static int64_t Mod_ScanRange(uint64_t start, uint64_t length) {
    Mem_FirmwareWindow area(start, MOD_FIRST_WINDOW, length + MOD_RSDP_SIGNATURE_LENGTH - 1);
    const uint8_t* bytes = area.bytes;
    uint64_t i = 0;
    for (; i < length && (reinterpret_cast<uintptr_t>(bytes + i) & 7) != 0; i++)
        if (Mod_SignatureAt(bytes, i)) return static_cast<int64_t>(i);
    for (; i + 8 <= length; i += 8) {
        if (!Mod_WordMayStartSignature(*reinterpret_cast<const uint64_t*>(bytes + i))) continue;
        for (uint64_t k = i; k < i + 8; k++)
            if (Mod_SignatureAt(bytes, k)) return static_cast<int64_t>(k);
    }
    for (; i < length; i++)
        if (Mod_SignatureAt(bytes, i)) return static_cast<int64_t>(i);
    return -1;
}

uint64_t Mod_FindRSDP() {
    uint16_t ebdaSegment;
    {
        Mem_FirmwareWindow bda(MOD_EBDA_SEGMENT_ADDR, MOD_FIRST_WINDOW, 2);
        ebdaSegment = static_cast<uint16_t>(bda.bytes[0] | (bda.bytes[1] << 8));
    }

    const uint64_t starts[2] = {static_cast<uint64_t>(ebdaSegment) * 16, MOD_BIOS_AREA};
    const uint64_t lengths[2] = {MOD_EBDA_SCAN_LENGTH, MOD_BIOS_AREA_SCAN_LENGTH};
    for (int r = 0; r < 2; r++) {
        int64_t offset = Mod_ScanRange(starts[r], lengths[r]);
        if (offset >= 0) return starts[r] + static_cast<uint64_t>(offset);
    }
    return 0;
}

uint64_t Mod_FindRSDPInEFI(uint64_t sysTableAddr) {
    Mem_FirmwareWindow sysWindow(sysTableAddr, MOD_FIRST_WINDOW, sizeof(EFI_SYSTEM_TABLE));
    auto* sys = reinterpret_cast<const EFI_SYSTEM_TABLE*>(sysWindow.bytes);
    if (sys->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) Mod_Panic("Bad EFI system table signature.");
    uint64_t tableAddr = sys->ConfigurationTable;
    uint64_t count = static_cast<uint32_t>(sys->NumberOfTableEntries);
    uint64_t size = count * sizeof(EFI_CONFIGURATION_TABLE);
    if (size > ACPI_MAX_TABLE_LENGTH) {
        Log(LOG_WARNING, "EFI configuration table too large, not read");
        count = size = 0;
    }

    if (count == 0) return 0;
    // The second window starts where the system table's ends, so neither covers the other.
    Mem_FirmwareWindow tableWindow(tableAddr, sysWindow.end, size);
    auto* entries = reinterpret_cast<const EFI_CONFIGURATION_TABLE*>(tableWindow.bytes);
    for (uint64_t i = 0; i < count; i++)
        if (memcmp(&entries[i].VendorGuid, &ACPI_TABLE_GUID, sizeof(EFI_GUID)) == 0) return entries[i].VendorTable;
    return 0;
}

void Mod_CheckRSDP(uint64_t rsdp) {
    if (rsdp == 0) Mod_Panic("RSDP not found.");
    printf_("RSDP found at 0x%lX\n", rsdp);
    Mem_FirmwareWindow root(rsdp, MOD_FIRST_WINDOW, sizeof(XSDP));
    uint8_t sum = 0;
    for (size_t i = 0; i < ACPI_RSDP_CHECKSUM_BYTES; i++) sum = static_cast<uint8_t>(sum + root.bytes[i]);
    if (sum != 0) Mod_Panic("Invalid RSDP checksum.");
}

// The window holds the header at its start only when the image starts on a boundary of
// the page size the mapper picks for it (2 MiB pages above 2 MiB).
static bool Mod_FitsWindow(uint64_t phys, uint64_t size) {
    return (phys & (Mem_ClosestPageSize(size) - 1)) == 0;
}

// An image of at least the signature's length whose first bytes are "NIMBEXEC1" and a
// NUL is an initial program, left to the program loader.
static bool Mod_IsExecutable(const char* image, uint64_t size) {
    return size >= MOD_EXEC_SIGNATURE_LENGTH && strcmp(image, "NIMBEXEC1") == 0;
}

// For an image that cannot go into the window: only its first bytes, to tell a program
// from a module.
static bool Mod_IsExecutableAt(uint64_t phys, uint64_t size) {
    if (size < MOD_EXEC_SIGNATURE_LENGTH) return false;
    Mem_FirmwareWindow start(phys, MOD_WINDOW_ADDR, MOD_EXEC_SIGNATURE_LENGTH);
    return Mod_IsExecutable(reinterpret_cast<const char*>(start.bytes), size);
}

static bool Mod_InImage(uint64_t address, uint64_t size, uint64_t bytes) {
    return address >= MOD_WINDOW_ADDR && address - MOD_WINDOW_ADDR <= size &&
           size - (address - MOD_WINDOW_ADDR) >= bytes;
}

// Where to call the init entry named by the exports record of the image mapped at
// window, or 0 when the record or the entry lies outside the image. The module names
// both by their addresses in the module window; window is where that window is mapped.
static uint64_t Mod_InitEntry(const uint8_t* window, uint64_t size, uint64_t exports) {
    if (!Mod_InImage(exports, size, sizeof(uint64_t))) return 0;
    uint64_t init;
    memcpy(&init, window + (exports - MOD_WINDOW_ADDR), sizeof(init));
    if (!Mod_InImage(init, size, 1)) return 0;
    return reinterpret_cast<uint64_t>(window) + (init - MOD_WINDOW_ADDR);
}

// Calls the init entry of the module's kind.
static void Mod_Start(const uint8_t* window, uint64_t size) {
    if (size < sizeof(ModuleHeader)) {
        Log(LOG_WARNING, "Module image smaller than its header, module skipped");
        return;
    }
    auto* header = reinterpret_cast<const ModuleHeader*>(window);
    uint32_t type = header->type;
    if (type >= NUM_TYPES) {
        Log(LOG_WARNING, "Unknown module");
        return;
    }
    // Every screen module runs; of the other kinds only the first.
    if (type != PUTSCR_ID && AlreadyDone[type]) return;
    uint64_t init = Mod_InitEntry(window, size, header->exports);
    if (init == 0) {
        Log(LOG_WARNING, "Module exports lie outside its image, module skipped");
        return;
    }
    Trace_ModuleStart(type, size);
    switch (type) {
    case PUTSCR_ID:
        reinterpret_cast<decltype(PutScrExports::init)>(init)(reinterpret_cast<uint64_t>(FrameBuffer->address),
                                                              FrameBuffer->width, FrameBuffer->height);
        return;
    case HARDINT_ID: reinterpret_cast<decltype(HardIntExports::init)>(init)(&EoiPort, &EoiVal, &EoiType); break;
    case USB_ID: reinterpret_cast<decltype(UsbExports::init)>(init)(PCIDevices); break;
    }
    AlreadyDone[type] = true;
}

void Mod_LoadModules() {
    uint64_t count = ModCount < KINIT_MAX_MODULES ? ModCount : KINIT_MAX_MODULES;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t phys = reinterpret_cast<uint64_t>(Modules[i].address) + MEM_HHDM_TO_PHYS;
        uint64_t size = Modules[i].size;
        if (size == 0) {
            Log(LOG_WARNING, "Empty boot module skipped");  // nothing to map
            continue;
        }
        if (!Mod_FitsWindow(phys, size)) {
            if (Mod_IsExecutableAt(phys, size)) continue;
            Log(LOG_WARNING, "Module image would not start at the module window, module skipped");
            printf_("Module %lu: 0x%lX bytes at 0x%lX\n", i, size, phys);
            continue;
        }
        Mem_FirmwareWindow image(phys, MOD_WINDOW_ADDR, size, MOD_MODULE_FLAGS);
        if (!Mod_IsExecutable(reinterpret_cast<const char*>(image.page), size)) Mod_Start(image.page, size);
    }
}

void Mod_Init() {
    PCISegments = Arr_Init(PCIE_MAX_SEGMENTS, sizeof(MCFG_Alloc));
    PCIDevices = Arr_Init(PCIE_MAX_DEVICES, sizeof(PCIDevice));
    if (PCISegments == nullptr || PCIDevices == nullptr) Mod_Panic("No kernel memory for the PCI lists.");

    // On 64-bit UEFI the firmware's table is the one source; the BIOS areas are not scanned.
    RSDPAddr = EFISysTableAddr != 1 ? Mod_FindRSDPInEFI(EFISysTableAddr) : Mod_FindRSDP();
    Mod_CheckRSDP(RSDPAddr);

    PCIe_Config();
    if (PCISegments->size == 0)
        Mod_Panic("MCFG ACPI table not found or no PCIe segments\nMake sure PCIe is supported on this computer");

    Mod_CallsInit();
    Mod_LoadModules();
    Log(LOG_SUCCESS, "Modules initialized");
}

void Mod_EOI() {
    if (EoiType != TYPE_IO)
        wrmsr(EoiPort, static_cast<uint32_t>(EoiVal), static_cast<uint32_t>(EoiVal >> 32));
    else
        IO_Outb(static_cast<uint16_t>(EoiPort), static_cast<uint8_t>(EoiVal));
}
