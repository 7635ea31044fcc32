// PCI Express enumeration over simulated physical memory: the RSDT and MCFG walk, the
// segment windows, function probing and the records, and the capacity limits.
#include <gtest/gtest.h>
#include "fakes/firmware_env.h"
#include "fakes/firmware_tables.h"
#include "helpers/dynarr.h"
#include "modmgmnt/management.h"
#include "pcie.h"

namespace {

constexpr uint64_t RSDP_AT = 0xF5A30;
constexpr uint32_t RSDT_AT = 0x7FE2000;
constexpr uint64_t ECAM = 0xB0000000;

class PcieTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeEnv_Reset();
        PCISegments = Arr_Init(PCIE_MAX_SEGMENTS, sizeof(MCFG_Alloc));
        PCIDevices = Arr_Init(PCIE_MAX_DEVICES, sizeof(PCIDevice));
        RSDPAddr = RSDP_AT;
        FakeTables_PutRSDP(RSDP_AT, RSDT_AT);
    }
    void TearDown() override {
        EXPECT_TRUE(FakeMapErrors.empty()) << FakeMapErrors[0];
        EXPECT_TRUE(FakeEnv_LiveWindows().empty()) << "a window stayed mapped: " << FakeEnv_LiveWindows()[0];
    }
    static MCFG_Alloc Segment(uint64_t base, uint8_t first, uint8_t last, uint16_t group = 0) {
        return {base, group, first, last, 0};
    }
    static const MCFG_Alloc& SegmentAt(size_t i) {
        return *static_cast<MCFG_Alloc*>(PCISegments->elements[i]);
    }
    static const PCIDevice& DeviceAt(size_t i) {
        return *static_cast<PCIDevice*>(PCIDevices->elements[i]);
    }
    // One MCFG with one empty segment of the given buses, listed by the RSDT.
    static void OneSegment(MCFG_Alloc segment) {
        FakeTables_PutRSDT(RSDT_AT, {0x7FE3000});
        FakeTables_PutMCFG(0x7FE3000, {segment});
        FakeTables_EmptyBuses(segment.Base, segment.BusStart, segment.BusEnd);
    }
};

TEST_F(PcieTest, EveryMcfgInTheRsdtAddsItsSegmentsInOrder) {
    FakeTables_PutTable(0x7FE2100, "FACP", std::vector<uint8_t>(80));
    FakeTables_PutMCFG(0x7FE2200, {Segment(ECAM, 0, 0)});
    FakeTables_PutTable(0x7FE2300, "APIC", std::vector<uint8_t>(40));
    FakeTables_PutMCFG(0x7FE2400, {Segment(0xC0000000, 0, 0, 1), Segment(0xD0000000, 0, 0, 2)});
    FakeTables_PutRSDT(RSDT_AT, {0x7FE2100, 0x7FE2200, 0x7FE2300, 0x7FE2400});
    for (uint64_t base : {ECAM, 0xC0000000ul, 0xD0000000ul}) FakeTables_EmptyBuses(base, 0, 0);

    PCIe_Config();
    ASSERT_EQ(PCISegments->size, 3u);
    EXPECT_EQ(SegmentAt(0).Base, ECAM);
    EXPECT_EQ(SegmentAt(1).Base, 0xC0000000u);
    EXPECT_EQ(SegmentAt(2).PCISeg, 2u);
    EXPECT_EQ(FakeOut.find("PCI Segment, Base: 0xB0000000\nPCI Segment, Base: 0xC0000000\n"
                           "PCI Segment, Base: 0xD0000000\n\x1b[0;34m[Info]\x1b[0m: Listing PCI devices\n"),
              0u)
        << FakeOut;
    // The RSDP, then the RSDT at the first window, each table at the second.
    EXPECT_EQ(FakeWindows[1].virt, MOD_FIRST_WINDOW);
    EXPECT_EQ(FakeWindows[1].phys, RSDT_AT);
    for (const FakeWindow& w : FakeWindows)
        if (w.phys >= 0x7FE2100 && w.phys < 0x7FE3000) {
            EXPECT_EQ(w.virt, MOD_SECOND_WINDOW);
        }
}

// The window uses 2 MiB pages where the segment is longer than 2 MiB: a few entries to
// write and to clear, where 4 KiB pages took one per page.
TEST_F(PcieTest, BusesOneToThreeAreMappedAsOneWindowOfLargePagesAndAllProbed) {
    OneSegment(Segment(ECAM, 1, 3));
    FakeTables_PutFunction(ECAM, {1, 0, 0, 0x8086, 0x10D3, 2, 0, 0, 0xFEB80000, 0});
    FakeTables_PutFunction(ECAM, {2, 5, 1, 0x1AF4, 0x1041, 2, 0, 0, 0, 0});
    FakeTables_PutFunction(ECAM, {3, 31, 7, 0x1B36, 0x000D, 0x0C, 0x03, 0x30, 0xFEA00004, 0x1});
    FakeTables_PutFunction(ECAM, {0, 1, 0, 0x1234, 0x1111, 3, 0, 0, 0, 0});  // bus 0: outside the segment
    FakeTables_PutFunction(ECAM, {4, 0, 0, 0x1234, 0x2222, 3, 0, 0, 0, 0});  // bus 4: outside too

    PCIe_Config();
    const FakeWindow* window = nullptr;
    for (const FakeWindow& w : FakeWindows)
        if (w.virt == PCIE_WINDOW) window = &w;
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->fourKB);
    EXPECT_EQ(window->pageSize, 0x200000u);
    EXPECT_EQ(window->pages, 2u);  // bus 1 starts 1 MiB into the first 2 MiB page
    EXPECT_EQ(window->phys, ECAM);
    EXPECT_EQ(window->size, 0x300000u);
    EXPECT_EQ(window->flags, 0u);
    EXPECT_FALSE(window->live);  // and gone again

    ASSERT_EQ(PCIDevices->size, 3u);
    EXPECT_EQ(DeviceAt(0).Bus, 1);
    EXPECT_EQ(DeviceAt(1).Bus, 2);
    EXPECT_EQ(FakePhys_AddressOf(DeviceAt(1).Base), FakeTables_ConfigAddress(ECAM, 2, 5, 1));
    EXPECT_EQ(DeviceAt(2).Bus, 3);
    EXPECT_EQ(DeviceAt(2).Device, 31);
    EXPECT_EQ(DeviceAt(2).Function, 7);
    EXPECT_EQ(FakePhys_AddressOf(DeviceAt(2).Base), FakeTables_ConfigAddress(ECAM, 3, 31, 7));
    EXPECT_NE(
        FakeOut.find("0:1:0.0 : Vendor ID 0x8086, device ID 0x10D3\n0:2:5.1 : Vendor ID 0x1AF4, device ID 0x1041\n"
                     "0:3:1f.7 : Vendor ID 0x1B36, device ID 0xD\n"),
        std::string::npos)
        << FakeOut;
}

TEST_F(PcieTest, TheLastBusOfTheRangeIsProbed) {
    OneSegment(Segment(ECAM, 254, 255));
    FakeTables_PutFunction(ECAM, {255, 3, 0, 0x8086, 0x2918, 6, 1, 0, 0, 0});
    PCIe_Config();
    ASSERT_EQ(PCIDevices->size, 1u);
    EXPECT_EQ(DeviceAt(0).Bus, 255);
}

TEST_F(PcieTest, RecordsFollowTheFunctionsFound) {
    // Segment group 5: the records and the listing still count segments from 0.
    OneSegment(Segment(ECAM, 0, 0, 5));
    FakeTables_PutFunction(ECAM, {0, 0, 0, 0x8086, 0x29C0, 6, 0, 0, 0, 0});                         // single-function
    FakeTables_PutFunction(ECAM, {0, 2, 2, 0x8086, 0x2934, 0x0C, 0x03, 0x00, 0xC041, 0x12345678});  // no function 0
    FakeTables_PutFunction(ECAM, {0, 3, 0, 0x1AF4, 0x1000, 2, 0, 0, 0xFEBF000C, 0x000000FF});       // 64-bit memory BAR

    PCIe_Config();
    ASSERT_EQ(PCIDevices->size, 3u);
    const PCIDevice& host = DeviceAt(0);
    EXPECT_EQ(host.Segment, 0);
    EXPECT_EQ(host.Device, 0);
    EXPECT_EQ(host.BaseClass, 6);

    const PCIDevice& uhci = DeviceAt(1);
    EXPECT_EQ(uhci.Device, 2);
    EXPECT_EQ(uhci.Function, 2);
    EXPECT_EQ(uhci.VendorID, 0x8086);
    EXPECT_EQ(uhci.DeviceID, 0x2934);
    EXPECT_EQ(uhci.BaseClass, 0x0C);
    EXPECT_EQ(uhci.SubClass, 0x03);
    EXPECT_EQ(uhci.ProgIf, 0x00);
    EXPECT_EQ(uhci.Bar, 0x123456780000C040u);  // an I/O BAR0 loses its low four bits all the same

    EXPECT_EQ(DeviceAt(2).Bar, 0x000000FFFEBF0000u);
    EXPECT_NE(FakeOut.find("0:0:0.0 : Vendor ID 0x8086, device ID 0x29C0\n"
                           "0:0:2.2 : Vendor ID 0x8086, device ID 0x2934\n"
                           "0:0:3.0 : Vendor ID 0x1AF4, device ID 0x1000\n"),
              std::string::npos)
        << FakeOut;
}

TEST_F(PcieTest, WithoutMcfgNothingIsListed) {
    FakeTables_PutTable(0x7FE2100, "FACP", std::vector<uint8_t>(80));
    FakeTables_PutMCFG(0x7FE2200, {});  // an MCFG without entries
    FakeTables_PutRSDT(RSDT_AT, {0x7FE2100, 0x7FE2200});
    PCIe_Config();
    EXPECT_EQ(PCISegments->size, 0u);
    EXPECT_EQ(FakeOut, "");
}

TEST_F(PcieTest, TablesShorterThanTheirHeadersAreSkipped) {
    // An RSDT of length 10 would give a huge entry count; an MCFG of length 40 likewise.
    FakeTables_PutRSDT(RSDT_AT, {0x7FE3000}, 10);
    FakeTables_PutMCFG(0x7FE3000, {Segment(ECAM, 0, 0)});
    PCIe_Config();
    EXPECT_EQ(PCISegments->size, 0u);
    EXPECT_NE(FakeOut.find("[Warning]"), std::string::npos);

    FakeEnv_Reset();
    SetUp();
    FakeTables_PutRSDT(RSDT_AT, {0x7FE3000, 0x7FE4000});
    FakeTables_PutMCFG(0x7FE3000, {Segment(ECAM, 0, 0)}, 40);
    FakeTables_PutMCFG(0x7FE4000, {Segment(0xC0000000, 0, 0)});
    FakeTables_EmptyBuses(0xC0000000, 0, 0);
    PCIe_Config();
    ASSERT_EQ(PCISegments->size, 1u);
    EXPECT_EQ(SegmentAt(0).Base, 0xC0000000u);
}

TEST_F(PcieTest, AnRsdtAcrossAPageKeepsItsEntriesMapped) {
    // 36 + 4 * 8 bytes from 0x...FFF0 straddle two pages; the tables must be mapped past them.
    const uint32_t rsdt = 0x7FE2FF0;
    FakeTables_PutRSDP(RSDP_AT, rsdt);
    std::vector<uint32_t> tables;
    for (uint32_t i = 0; i < 8; i++) {
        tables.push_back(0x7FF0000 + i * 0x1000);
        FakeTables_PutTable(tables.back(), "SSDT", std::vector<uint8_t>(16));
    }
    FakeTables_PutMCFG(tables.back(), {Segment(ECAM, 0, 0)});
    FakeTables_EmptyBuses(ECAM, 0, 0);
    FakeTables_PutRSDT(rsdt, tables);
    PCIe_Config();
    ASSERT_EQ(PCISegments->size, 1u);
    for (const FakeWindow& w : FakeWindows)
        if (w.phys >= 0x7FF0000 && w.phys < 0x7FF8000) {
            EXPECT_EQ(w.virt, 0x3000u);
        }
}

TEST_F(PcieTest, SegmentsBeyondTheCapacityAreDroppedWithAWarning) {
    std::vector<MCFG_Alloc> segments(PCIE_MAX_SEGMENTS + 2, Segment(ECAM, 0, 0));
    FakeTables_PutRSDT(RSDT_AT, {0x7FE3000});
    FakeTables_PutMCFG(0x7FE3000, segments);
    FakeTables_EmptyBuses(ECAM, 0, 0);
    PCIe_Config();
    EXPECT_EQ(PCISegments->size, PCIE_MAX_SEGMENTS);
    // One warning with the count, not one line per dropped entry.
    EXPECT_EQ(FakeOut.find("[Warning]\x1b[0m: Too many PCIe segments"),
              FakeOut.rfind("[Warning]\x1b[0m: Too many PCIe segments"));
    EXPECT_NE(FakeOut.find("2 PCI segments dropped\n"), std::string::npos) << FakeOut;
}

TEST_F(PcieTest, FunctionsBeyondTheCapacityAreDroppedWithACount) {
    OneSegment(Segment(ECAM, 0, 2));
    for (uint8_t b = 0; b <= 2; b++)
        for (uint8_t d = 0; d < 32; d++)
            for (uint8_t f = 0; f < 8; f++) FakeTables_PutFunction(ECAM, {b, d, f, 0x8086, 0x100E, 2, 0, 0, 0, 0});
    PCIe_Config();
    EXPECT_EQ(PCIDevices->size, PCIE_MAX_DEVICES);
    EXPECT_EQ(DeviceAt(PCIE_MAX_DEVICES - 1).Bus, 1);
    EXPECT_NE(FakeOut.find("256 PCI functions of segment 0 not recorded\n"), std::string::npos);
}

TEST_F(PcieTest, SegmentsThatCannotBeMappedAreSkipped) {
    const MCFG_Alloc bad[] = {
        Segment(ECAM, 5, 4),                     // ends before it starts
        Segment(1ull << 52, 0, 0),               // base beyond the physical address width
        Segment((1ull << 52) - 0x100000, 0, 1),  // bus 1 would lie beyond it
        Segment(~0ull - 0xFFFFF, 0, 255),        // the window would wrap around
    };
    for (const MCFG_Alloc& segment : bad) {
        SCOPED_TRACE(segment.Base);
        SetUp();
        FakeTables_PutRSDT(RSDT_AT, {0x7FE3000});
        FakeTables_PutMCFG(0x7FE3000, {segment});
        PCIe_Config();
        EXPECT_EQ(PCIDevices->size, 0u);
        for (const FakeWindow& w : FakeWindows) EXPECT_FALSE(w.fourKB);
        EXPECT_NE(FakeOut.find("[Warning]"), std::string::npos);
    }
}

TEST_F(PcieTest, InitPanicsWithoutSegments) {
    FakeTables_PutRSDT(RSDT_AT, {});
    FakePhys_Put<uint16_t>(0x40E, 0x9FC0);
    try {
        Mod_Init();  // the legacy route finds the RSDP in the BIOS area
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message,
                  "MCFG ACPI table not found or no PCIe segments\nMake sure PCIe is supported on this computer");
    }
    EXPECT_EQ(FakeOut.find("Listing PCI devices"), std::string::npos);
    EXPECT_NE(FakeOut.find("RSDP found at 0xF5A30\n"), std::string::npos);
}

}  // namespace
