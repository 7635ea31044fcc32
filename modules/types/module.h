// The boot module interface, shared by the kernel and the modules: the header at the
// start of every module image, the module kinds, the exports records, the kernel call
// table at MOD_CALLS_ADDR and the PCI function records handed to the USB module.
// Every entry point is an ordinary System V function, called at privilege level 0 in
// the kernel's page tables.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint64_t MOD_CALLS_ADDR = 0xC7FE00000;   // the kernel call table
constexpr uint64_t MOD_WINDOW_ADDR = 0xC80000000;  // where each module image runs

enum ModuleType : uint32_t {
    PUTSCR_ID = 0,   // screen
    HARDINT_ID = 1,  // interrupt controller and timer
    USB_ID = 2,
    NUM_TYPES = 3,  // any type from here on is unknown
};

// First bytes of every module image. The kernel reads `type` and `exports`; `magic` is
// the module's own, but an image that starts "NIMBEXEC1" and a NUL is an initial
// program, not a module.
struct __attribute__((packed)) ModuleHeader {
    char magic[8];
    uint32_t type;     // a ModuleType
    uint64_t exports;  // address of the exports record, inside the module window
};
static_assert(sizeof(ModuleHeader) == 20);
static_assert(offsetof(ModuleHeader, type) == 8);
static_assert(offsetof(ModuleHeader, exports) == 12);

// How the kernel ends a hardware interrupt, as the interrupt-controller module says:
// TYPE_IO writes the low byte of the value to the port, anything else writes the value
// to the MSR of that number.
enum EoiKind : uint8_t {
    TYPE_IO = 0,
    TYPE_MSR = 1,
};

// The kernel's fixed-capacity list (handed to the USB module); its layout is declared
// on each side: the kernel's own record, and the module kit's view of it.
struct Array;

struct PutScrExports {
    void (*init)(uint64_t address, uint64_t width, uint64_t height);
    void (*putscr)(uint64_t x, uint64_t y, uint32_t colour);  // never called by the kernel
};
static_assert(sizeof(PutScrExports) == 16);
static_assert(offsetof(PutScrExports, init) == 0);
static_assert(offsetof(PutScrExports, putscr) == 8);

struct HardIntExports {
    void (*init)(uint32_t* eoiPort, uint64_t* eoiVal, uint8_t* eoiType);
};
static_assert(sizeof(HardIntExports) == 8);

struct UsbExports {
    void (*init)(Array* pciDevices);
};
static_assert(sizeof(UsbExports) == 8);

// One PCI function found at start-up; the USB module reads these.
struct PCIDevice {
    uint8_t Segment;  // index into the kernel's segment list, not the MCFG group number
    uint8_t Bus;
    uint8_t Device;    // 0 to 31
    uint8_t Function;  // 0 to 7
    uint16_t VendorID;
    uint16_t DeviceID;
    uint8_t BaseClass;
    uint8_t SubClass;
    uint8_t ProgIf;
    uint8_t Alignment[5];  // not written
    uint64_t Bar;          // (BAR0 & ~0xF) | (BAR1 << 32)
    volatile void* Base;   // where its configuration space was read; unmapped after start-up
};
static_assert(sizeof(PCIDevice) == 32);
static_assert(offsetof(PCIDevice, Bus) == 1);
static_assert(offsetof(PCIDevice, Device) == 2);
static_assert(offsetof(PCIDevice, Function) == 3);
static_assert(offsetof(PCIDevice, VendorID) == 4);
static_assert(offsetof(PCIDevice, DeviceID) == 6);
static_assert(offsetof(PCIDevice, BaseClass) == 8);
static_assert(offsetof(PCIDevice, SubClass) == 9);
static_assert(offsetof(PCIDevice, ProgIf) == 10);
static_assert(offsetof(PCIDevice, Bar) == 16);
static_assert(offsetof(PCIDevice, Base) == 24);

// The kernel call table, 13 slots at MOD_CALLS_ADDR. Panic's message is printed as
// text, never as a format.
struct ModCalls {
    int (*printf_)(const char* format, ...) __attribute__((format(printf, 1, 2)));
    void (*PlotPixel)(uint64_t x, uint64_t y, uint32_t colour);
    void (*Log)(uint8_t level, const char* str);
    void (*Panic)(const char* m);  // never returns
    uint64_t (*GetTimerTicks)();
    uint64_t (*GetRSDPAddress)();
    void* (*Mem_Map)(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, uint32_t pid, bool save,
                     uint64_t Context);
    int (*Mem_Unmap)(uint64_t virt);
    uint64_t* LastPhysAddr;
    bool* DontSaveFree;
    void* (*Mem_Alloc)(size_t size, bool P3, uint32_t pid, uint64_t Context);
    void (*Tables_ReSetGate)(uint8_t Index, uint64_t Base, uint16_t SegmentSelector, uint8_t IST,
                             uint8_t TypeAttributes);
    void (*PutChar)(char c);
};
static_assert(sizeof(ModCalls) == 104);
static_assert(offsetof(ModCalls, printf_) == 0);
static_assert(offsetof(ModCalls, PlotPixel) == 8);
static_assert(offsetof(ModCalls, Log) == 16);
static_assert(offsetof(ModCalls, Panic) == 24);
static_assert(offsetof(ModCalls, GetTimerTicks) == 32);
static_assert(offsetof(ModCalls, GetRSDPAddress) == 40);
static_assert(offsetof(ModCalls, Mem_Map) == 48);
static_assert(offsetof(ModCalls, Mem_Unmap) == 56);
static_assert(offsetof(ModCalls, LastPhysAddr) == 64);
static_assert(offsetof(ModCalls, DontSaveFree) == 72);
static_assert(offsetof(ModCalls, Mem_Alloc) == 80);
static_assert(offsetof(ModCalls, Tables_ReSetGate) == 88);
static_assert(offsetof(ModCalls, PutChar) == 96);
