// The module loop over simulated physical memory: module kinds, executables, repeated
// kinds, images that cannot sit at the window, exports outside the image; the kernel call
// table; and the end-of-interrupt recipes.
#include <gtest/gtest.h>
#include <string.h>
#include "console.h"
#include "fakes/firmware_env.h"
#include "fakes/firmware_tables.h"
#include "helpers/dynarr.h"
#include "kinit.h"
#include "mem/mapper.h"
#include "mem/valloc.h"
#include "modmgmnt/calls.h"
#include "modmgmnt/management.h"
#include "pcie.h"
#include "printf.h"
#include "tables.h"
#include "utils.h"

extern uint64_t TickCount;

namespace {

// What the modules' init entries saw, in call order.
std::vector<std::string> Calls;
void ScreenInit(uint64_t address, uint64_t width, uint64_t height) {
    Calls.push_back("screen " + std::to_string(address) + " " + std::to_string(width) + "x" + std::to_string(height));
}
void HardIntInit(uint32_t* port, uint64_t* value, uint8_t* type) {
    Calls.push_back("hardint");
    *port = 0x20;
    *value = 0x20;
    *type = TYPE_IO;
}
void OtherHardIntInit(uint32_t* port, uint64_t*, uint8_t*) {
    Calls.push_back("second hardint");
    *port = 0x80;
}
void UsbInit(Array* devices) {
    Calls.push_back(devices == PCIDevices ? "usb with PCIDevices" : "usb with another list");
}

// An exports slot: a host function, or a raw address stored as it is.
struct Slot {
    void* host = nullptr;
    uint64_t raw = 0;
};
Slot Fn(auto f) {
    return {reinterpret_cast<void*>(f), 0};
}
Slot Raw(uint64_t address) {
    return {nullptr, address};
}

limine_framebuffer Screen = {};

class ModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeEnv_Reset();
        Calls.clear();
        Screen.address = reinterpret_cast<void*>(0xffff800000000000);
        Screen.width = 1024;
        Screen.height = 768;
        FrameBuffer = &Screen;
        PCIDevices = Arr_Init(PCIE_MAX_DEVICES, sizeof(PCIDevice));
    }
    void TearDown() override {
        EXPECT_TRUE(FakeMapErrors.empty()) << FakeMapErrors[0];
        for (const FakeWindow& w : FakeWindows) {
            if (w.virt != MOD_WINDOW_ADDR) continue;
            EXPECT_FALSE(w.live) << "the module window stayed mapped";
            // Images are mapped writable; only the peek at a refused image's signature is not.
            EXPECT_EQ(w.flags, w.size == MOD_EXEC_SIGNATURE_LENGTH ? 0 : PTE_WRITABLE);
        }
    }
    // A module image at phys: header, then its exports record at offset 0x100. Each
    // host function slot becomes an entry inside the image at 0x200 + 16 i (a jump to
    // the function), as the kit links a module; other slots are stored as they are.
    static void AddModule(uint64_t phys, uint32_t type, const std::vector<Slot>& slots, uint64_t size = 0x2000,
                          uint64_t exports = MOD_WINDOW_ADDR + 0x100) {
        ModuleHeader h = {{'T', 'E', 'S', 'T', 'M', 'O', 'D', '1'}, type, exports};
        FakePhys_Put(phys, h);
        for (size_t i = 0; i < slots.size(); i++) {
            uint64_t value = slots[i].raw;
            if (slots[i].host != nullptr) {
                uint64_t entry = 0x200 + 16 * i;
                uint8_t jump[12] = {0x48, 0xB8};  // movabs $host, %rax; jmp *%rax
                memcpy(jump + 2, &slots[i].host, 8);
                jump[10] = 0xFF;
                jump[11] = 0xE0;
                FakePhys_PutBytes(phys + entry, jump, sizeof(jump));
                value = MOD_WINDOW_ADDR + entry;
            }
            FakePhys_Put(phys + 0x100 + 8 * i, value);
        }
        AddFile(phys, size);
    }
    static void AddFile(uint64_t phys, uint64_t size) {
        Modules[ModCount].address = reinterpret_cast<void*>(phys - MEM_HHDM_TO_PHYS);
        Modules[ModCount].size = size;
        ModCount++;
    }
    static uint64_t WarningCount(const char* text) {
        uint64_t n = 0;
        std::string needle = std::string("[Warning]\x1b[0m: ") + text;
        for (size_t at = FakeOut.find(needle); at != std::string::npos; at = FakeOut.find(needle, at + 1)) n++;
        return n;
    }
};

TEST_F(ModulesTest, EachKindGetsItsArgumentsInBootOrder) {
    AddModule(0x1000000, PUTSCR_ID, {Fn(ScreenInit), Raw(0)});
    AddModule(0x1010000, HARDINT_ID, {Fn(HardIntInit)});
    AddModule(0x1020000, USB_ID, {Fn(UsbInit)});
    AddModule(0x1030000, PUTSCR_ID, {Fn(ScreenInit), Raw(0)});
    Mod_LoadModules();
    const std::string screen = "screen " + std::to_string(0xffff800000000000) + " 1024x768";
    EXPECT_EQ(Calls, (std::vector<std::string>{screen, "hardint", "usb with PCIDevices", screen}));
    EXPECT_EQ(EoiPort, 0x20u);
    EXPECT_EQ(EoiVal, 0x20u);
    ASSERT_EQ(FakeWindows.size(), 4u);
    EXPECT_EQ(FakeWindows[1].phys, 0x1010000u);
    EXPECT_EQ(FakeWindows[1].virt, MOD_WINDOW_ADDR);
    EXPECT_EQ(FakeOut, "");
    EXPECT_FALSE(AlreadyDone[PUTSCR_ID]);  // screen modules are never counted
}

TEST_F(ModulesTest, ASecondInterruptControllerOrUsbModuleIsSkipped) {
    AddModule(0x1000000, HARDINT_ID, {Fn(HardIntInit)});
    AddModule(0x1010000, HARDINT_ID, {Fn(OtherHardIntInit)});
    AddModule(0x1020000, USB_ID, {Fn(UsbInit)});
    AddModule(0x1030000, USB_ID, {Fn(UsbInit)});
    Mod_LoadModules();
    EXPECT_EQ(Calls, (std::vector<std::string>{"hardint", "usb with PCIDevices"}));
    EXPECT_EQ(EoiPort, 0x20u);
    EXPECT_EQ(FakeWindows.size(), 4u);  // each mapped and unmapped all the same
    EXPECT_EQ(FakeOut, "");
}

TEST_F(ModulesTest, UnknownKindsAreReportedAndNotCalled) {
    AddModule(0x1000000, 7, {Fn(HardIntInit)});
    AddModule(0x1010000, NUM_TYPES, {Fn(HardIntInit)});
    Mod_LoadModules();
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(WarningCount("Unknown module\n"), 2u);
}

TEST_F(ModulesTest, ExecutablesAreLeftAloneButOnlyWithTheirNul) {
    FakePhys_PutBytes(0x1000000, "NIMBEXEC1\0\x12\x10\0\0\0\0\0\0", 18);
    AddFile(0x1000000, 5000);
    // "NIMBEXEC1X": not a program; its type field reads 0x5831, an unknown kind.
    FakePhys_PutBytes(0x1010000, "NIMBEXEC1X\0\0\0\0\0\0\0\0\0\0", 20);
    AddFile(0x1010000, 20);
    Mod_LoadModules();
    EXPECT_EQ(WarningCount("Unknown module\n"), 1u);
    EXPECT_EQ(FakeWindows.size(), 2u);
}

TEST_F(ModulesTest, LargeImagesMustStartOnTheirPageBoundary) {
    AddModule(0x1200000, HARDINT_ID, {Fn(HardIntInit)}, 0x300000);  // 3 MiB on a 2 MiB boundary: runs
    AddModule(0x1601000, USB_ID, {Fn(UsbInit)}, 0x300000);          // 3 MiB, 4 KiB aligned only: refused
    FakePhys_PutBytes(0x1A01000, "NIMBEXEC1\0", 10);                // a large program: silently left
    AddFile(0x1A01000, 0x300000);
    Mod_LoadModules();
    EXPECT_EQ(Calls, (std::vector<std::string>{"hardint"}));
    EXPECT_EQ(WarningCount("Module image would not start at the module window"), 1u);
    EXPECT_NE(FakeOut.find("Module 1: 0x300000 bytes at 0x1601000\n"), std::string::npos) << FakeOut;
    for (const FakeWindow& w : FakeWindows) EXPECT_NE(w.phys, 0x1600000u) << "the refused image was mapped";
    EXPECT_FALSE(AlreadyDone[USB_ID]);
}

TEST_F(ModulesTest, ExportsOutsideTheImageAreRefused) {
    AddModule(0x1000000, HARDINT_ID, {Fn(HardIntInit)}, 0x2000, MOD_WINDOW_ADDR + 0x2000);
    AddModule(0x1010000, HARDINT_ID, {Fn(HardIntInit)}, 0x2000, 0x1000);
    AddModule(0x1020000, HARDINT_ID, {Fn(HardIntInit)}, 0x2000, MOD_WINDOW_ADDR + 0x1FFC);  // slot crosses the end
    // The record is inside, but its init names an address outside the image.
    AddModule(0x1030000, HARDINT_ID, {Raw(MOD_WINDOW_ADDR + 0x2000)});
    AddModule(0x1040000, HARDINT_ID, {Raw(0)});
    AddModule(0x1050000, HARDINT_ID, {Fn(HardIntInit)}, 0x2000);  // a good one still runs afterwards
    Mod_LoadModules();
    EXPECT_EQ(WarningCount("Module exports lie outside its image"), 5u);
    EXPECT_EQ(Calls, (std::vector<std::string>{"hardint"}));
}

TEST_F(ModulesTest, ImagesTooSmallForAHeaderAreRefused) {
    AddModule(0x1000000, HARDINT_ID, {Fn(HardIntInit)}, sizeof(ModuleHeader) - 1);
    AddFile(0x1010000, 0);
    Mod_LoadModules();
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(WarningCount("Module image smaller than its header"), 1u);
    EXPECT_EQ(WarningCount("Empty boot module skipped"), 1u);
    EXPECT_EQ(FakeWindows.size(), 1u);  // the empty one is never mapped
}

TEST_F(ModulesTest, NoModulesLeavesTheRecipeZero) {
    Mod_LoadModules();
    EXPECT_TRUE(FakeWindows.empty());
    Mod_EOI();
    EXPECT_EQ(FakePorts, (std::vector<std::string>{"out 0x0 0x0"}));
}

struct EoiCase {
    uint8_t type;
    uint32_t port;
    uint64_t value;
    const char* expected;
};

TEST_F(ModulesTest, EndOfInterruptReplaysTheRecipe) {
    const EoiCase cases[] = {
        {TYPE_IO, 0x20, 0x20, "out 0x20 0x20"},
        {TYPE_IO, 0x10020, 0x1A0, "out 0x20 0xa0"},  // low 16 bits of the port, low byte of the value
        {TYPE_MSR, 0x80B, 0x1234567800000000, "wrmsr 0x80b 0x0 0x12345678"},
        {TYPE_MSR, 0x80B, 0xFFFFFFFF, "wrmsr 0x80b 0xffffffff 0x0"},
        {7, 0x830, 0x1, "wrmsr 0x830 0x1 0x0"},  // any non-zero type is an MSR write
    };
    for (const EoiCase& c : cases) {
        FakePorts.clear();
        EoiType = c.type;
        EoiPort = c.port;
        EoiVal = c.value;
        Mod_EOI();
        Mod_EOI();
        EXPECT_EQ(FakePorts, (std::vector<std::string>{c.expected, c.expected}));
    }
}

// The table is a page of the kernel image: its physical address is the image's.
TEST_F(ModulesTest, CallTableIsPublishedFromItsPageOfTheKernelImage) {
    KernelVirtAddr = reinterpret_cast<uint64_t>(ModCallTablePage) - 0x5000;  // the page lies 0x5000 in
    KernelPhysAddr = 0x5F0000;
    Mod_CallsInit();
    ASSERT_EQ(FakeWindows.size(), 1u);
    const FakeWindow& w = FakeWindows[0];
    EXPECT_EQ(w.phys, 0x5F5000u);
    EXPECT_EQ(w.virt, MOD_CALLS_ADDR);
    EXPECT_EQ(w.flags, PTE_WRITABLE);
    EXPECT_TRUE(w.live);  // for good
    ModCalls calls;
    memcpy(&calls, FakePhys_Mem() + 0x5F5000, sizeof(calls));
    EXPECT_EQ(calls.printf_, &printf_);
    EXPECT_EQ(calls.PlotPixel, &Console_PlotPixel);
    EXPECT_EQ(calls.Log, &Log);
    EXPECT_EQ(reinterpret_cast<void*>(calls.Panic), reinterpret_cast<void*>(&Panic));
    EXPECT_EQ(calls.Mem_Map, &Mem_Map);
    EXPECT_EQ(calls.Mem_Unmap, &Mem_Unmap);
    EXPECT_EQ(calls.LastPhysAddr, &LastPhysAddr);
    EXPECT_EQ(calls.DontSaveFree, &DontSaveFree);
    EXPECT_EQ(calls.Mem_Alloc, &Mem_Alloc);
    EXPECT_EQ(calls.Tables_ReSetGate, &Tables_ReSetGate);
    EXPECT_EQ(calls.PutChar, &PutChar);

    TickCount = 1234;
    RSDPAddr = 0xF59E0;
    EXPECT_EQ(calls.GetTimerTicks(), 1234u);
    EXPECT_EQ(calls.GetRSDPAddress(), 0xF59E0u);
    Mem_Unmap(MOD_CALLS_ADDR);
}

TEST_F(ModulesTest, InitFindsTheRootListsFunctionsThenStartsModules) {
    FakePhys_Put<uint16_t>(0x40E, 0x9FC0);
    FakeTables_PutRSDP(0xF59E0, 0x7FE2000);
    FakeTables_PutRSDT(0x7FE2000, {0x7FE3000});
    FakeTables_PutMCFG(0x7FE3000, {{0xB0000000, 0, 0, 0, 0}});
    FakeTables_EmptyBuses(0xB0000000, 0, 0);
    FakeTables_PutFunction(0xB0000000, {0, 0, 0, 0x8086, 0x29C0, 6, 0, 0, 0, 0});
    AddModule(0x1000000, HARDINT_ID, {Fn(HardIntInit)});
    Mod_Init();
    EXPECT_EQ(RSDPAddr, 0xF59E0u);
    EXPECT_EQ(PCIDevices->size, 1u);
    EXPECT_EQ(Calls, (std::vector<std::string>{"hardint"}));
    EXPECT_EQ(FakeOut,
              "RSDP found at 0xF59E0\nPCI Segment, Base: 0xB0000000\n\x1b[0;34m[Info]\x1b[0m: Listing PCI devices\n"
              "0:0:0.0 : Vendor ID 0x8086, device ID 0x29C0\n\x1b[0;32m[Success]\x1b[0m: Modules initialized\n");
    // Only the call table stays mapped.
    EXPECT_EQ(FakeEnv_LiveWindows().size(), 1u);
    EXPECT_EQ(Mem_Unmap(MOD_CALLS_ADDR), 0);
}

TEST_F(ModulesTest, PanicPrintsTheMessageAsText) {
    try {
        Panic("100% broken: %s%n");
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, "100% broken: %s%n");
    }
}

}  // namespace
