// Finding the ACPI root: the legacy scan of the EBDA and the BIOS area, the EFI
// configuration table, and the checks on what was found, over simulated physical memory.
#include <gtest/gtest.h>
#include <string.h>
#include "fakes/firmware_env.h"
#include "fakes/firmware_tables.h"
#include "kinit.h"
#include "mem/mapper.h"
#include "modmgmnt/management.h"

namespace {

class AcpiTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeEnv_Reset();
    }
    void TearDown() override {
        EXPECT_TRUE(FakeMapErrors.empty()) << FakeMapErrors[0];
        EXPECT_TRUE(FakeEnv_LiveWindows().empty()) << "a window stayed mapped: " << FakeEnv_LiveWindows()[0];
    }
    static void SetEBDASegment(uint16_t segment) {
        FakePhys_Put<uint16_t>(0x40E, segment);
    }
    static void PutSignature(uint64_t phys) {
        FakePhys_PutBytes(phys, "RSD PTR ", 8);
    }
};

struct ScanCase {
    const char* name;
    uint16_t ebdaSegment;
    std::vector<uint64_t> signatures;
    uint64_t expected;
};

TEST_F(AcpiTest, LegacyScanTakesTheFirstSignatureInScanOrder) {
    const ScanCase cases[] = {
        {"in the EBDA off a page boundary", 0x9FC0, {0x9FC10}, 0x9FC10},
        {"only in the BIOS area", 0x9FC0, {0xE4560}, 0xE4560},
        {"stray in the EBDA wins over the BIOS area", 0x9FC0, {0xF0000, 0x9FFF3}, 0x9FFF3},
        {"stray off a 16-byte boundary wins in the BIOS area", 0x9FC0, {0xF5670, 0xE0007}, 0xE0007},
        {"EBDA segment 0 scans physical 0 first", 0, {0x3F8, 0xE1000}, 0x3F8},
        {"EBDA segment 0, then the BIOS area", 0, {0xE1000}, 0xE1000},
        {"last offset of the BIOS area reaches past it", 0x9FC0, {0xFFFFE}, 0xFFFFE},
        {"one past the BIOS area is not scanned", 0x9FC0, {0xFFFFF}, 0},
        {"one past the EBDA range is not scanned", 0x9FC0, {0xA0000}, 0},
        {"nothing anywhere", 0x9FC0, {}, 0},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnv_Reset();
        SetEBDASegment(c.ebdaSegment);
        for (uint64_t at : c.signatures) PutSignature(at);
        EXPECT_EQ(Mod_FindRSDP(), c.expected);
        for (const FakeWindow& w : FakeWindows) {
            EXPECT_EQ(w.virt, MOD_FIRST_WINDOW);
            EXPECT_EQ(w.flags, 0u);
        }
    }
}

// Near misses share eight-byte words with the real signature, before and after it.
TEST_F(AcpiTest, LegacyScanSkipsNearMissesAroundTheSignature) {
    SetEBDASegment(0x9FC0);
    FakePhys_PutBytes(0xE4560, "RRSD PTRRSD PTR RSD", 19);
    EXPECT_EQ(Mod_FindRSDP(), 0xE4568u);
    FakeEnv_Reset();
    SetEBDASegment(0x9FC0);
    FakePhys_PutBytes(0x9FFF0, "RSD PT", 6);  // an incomplete signature in the EBDA
    FakePhys_PutBytes(0xFFFF8, "RRSD PTR ", 9);
    EXPECT_EQ(Mod_FindRSDP(), 0xFFFF9u);
}

TEST_F(AcpiTest, LegacyScanMapsTheBDAWordThenBothRanges) {
    SetEBDASegment(0x9FC0);
    EXPECT_EQ(Mod_FindRSDP(), 0u);
    ASSERT_EQ(FakeWindows.size(), 3u);
    EXPECT_EQ(FakeWindows[0].phys, 0u);  // the page holding 0x40E
    EXPECT_EQ(FakeWindows[1].phys, 0x9F000u);
    EXPECT_EQ(FakeWindows[1].size, 0x400u + 7);
    EXPECT_EQ(FakeWindows[2].phys, 0xE0000u);
    EXPECT_EQ(FakeWindows[2].size, 0x1FFFFu + 7);
}

TEST_F(AcpiTest, CheckPrintsTheAddressThenVerifiesTwentyBytes) {
    FakeTables_PutRSDP(0x9FC10, 0x7FE0000);
    Mod_CheckRSDP(0x9FC10);
    EXPECT_EQ(FakeOut, "RSDP found at 0x9FC10\n");
}

TEST_F(AcpiTest, CheckPanicsOnABadChecksumAfterTheFoundLine) {
    FakeTables_PutRSDP(0xE0007, 0x7FE0000, false);
    try {
        Mod_CheckRSDP(0xE0007);
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, "Invalid RSDP checksum.");
    }
    EXPECT_EQ(FakeOut.find("RSDP found at 0xE0007\n<panic>"), 0u);
    Mem_Unmap(MOD_FIRST_WINDOW);  // a real panic halts with it mapped
}

TEST_F(AcpiTest, CheckPanicsWhenNothingWasFound) {
    try {
        Mod_CheckRSDP(0);
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, "RSDP not found.");
    }
    EXPECT_EQ(FakeOut.find("RSDP found"), std::string::npos);
}

// The ACPI 1.0 table GUID as the firmware stores it (Data1 to Data3 little-endian),
// written out byte by byte so that a wrong constant in the kernel shows.
constexpr uint8_t ACPI1_GUID_BYTES[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                          0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
EFI_CONFIGURATION_TABLE Entry(const uint8_t (&guid)[16], uint64_t table) {
    EFI_CONFIGURATION_TABLE e = {};
    memcpy(&e.VendorGuid, guid, sizeof(e.VendorGuid));
    e.VendorTable = table;
    return e;
}
EFI_CONFIGURATION_TABLE Acpi1(uint64_t table) {
    return Entry(ACPI1_GUID_BYTES, table);
}
// The ACPI 1.0 GUID with one byte changed.
EFI_CONFIGURATION_TABLE NearAcpi1(size_t byte, uint64_t table) {
    uint8_t guid[16];
    memcpy(guid, ACPI1_GUID_BYTES, sizeof(guid));
    guid[byte] ^= 0x01;
    return Entry(guid, table);
}
EFI_CONFIGURATION_TABLE Acpi2(uint64_t table) {
    return {FAKE_ACPI20_GUID, table};
}

struct EfiCase {
    const char* name;
    std::vector<EFI_CONFIGURATION_TABLE> entries;
    uint64_t count;  // NumberOfTableEntries; ~0 for the number of entries
    uint64_t expected;
};

TEST_F(AcpiTest, EfiRouteTakesTheFirstAcpi1Entry) {
    const EfiCase cases[] = {
        {"no entries", {}, ~0ull, 0},
        {"only the ACPI 2.0 GUID", {Acpi2(0x7FB7E014)}, ~0ull, 0},
        {"ACPI 2.0 first, then ACPI 1.0", {Acpi2(0x7FB7E014), Acpi1(0x7FB7E000)}, ~0ull, 0x7FB7E000},
        {"two ACPI 1.0 entries: the lower index", {Acpi1(0x7FB7E000), Acpi1(0x11000)}, ~0ull, 0x7FB7E000},
        {"only the low 32 bits of the count", {Acpi2(0x1000), Acpi1(0x7FB7E000)}, 0x100000002ull, 0x7FB7E000},
        {"an entry past the count is not read", {Acpi2(0x1000), Acpi1(0x7FB7E000)}, 1, 0},
        {"the first and the last GUID byte both count", {NearAcpi1(0, 0x1000), NearAcpi1(15, 0x2000)}, ~0ull, 0},
        {"a changed byte of Data2 or Data3 does not match",
         {NearAcpi1(4, 0x1000), NearAcpi1(7, 0x2000), Acpi1(0x3000)},
         ~0ull,
         0x3000},
    };
    for (const EfiCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnv_Reset();
        FakeTables_PutEFI(0x7F9EE000, 0x7F9ED000, c.entries, c.count);
        EXPECT_EQ(Mod_FindRSDPInEFI(0x7F9EE000), c.expected);
        EXPECT_TRUE(FakeMapErrors.empty()) << FakeMapErrors[0];
        EXPECT_TRUE(FakeEnv_LiveWindows().empty());
        ASSERT_GE(FakeWindows.size(), 1u);
        EXPECT_EQ(FakeWindows[0].virt, MOD_FIRST_WINDOW);
        if (FakeWindows.size() > 1) {
            EXPECT_EQ(FakeWindows[1].virt, MOD_SECOND_WINDOW);
            EXPECT_EQ(FakeWindows[1].size, (c.count == ~0ull ? c.entries.size() : c.count & 0xFFFFFFFF) * 24);
        }
    }
}

TEST_F(AcpiTest, EfiSystemTableAcrossAPageKeepsTheWindowsApart) {
    // 120 bytes from 0x...FFC0 straddle two pages: the configuration table must not be
    // mapped over the system table's second page.
    FakeTables_PutEFI(0x7F9EEFC0, 0x7F9ED000, {Acpi2(0x1000), Acpi1(0x7FB7E000)});
    EXPECT_EQ(Mod_FindRSDPInEFI(0x7F9EEFC0), 0x7FB7E000u);
    ASSERT_EQ(FakeWindows.size(), 2u);
    EXPECT_EQ(FakeWindows[1].virt, 0x3000u);
}

TEST_F(AcpiTest, EfiRoutePanicsOnABadSignature) {
    FakeTables_PutEFI(0x7F9EE000, 0x7F9ED000, {Acpi1(0x7FB7E000)}, ~0ull, 0x5453595320494250);
    try {
        Mod_FindRSDPInEFI(0x7F9EE000);
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, "Bad EFI system table signature.");
    }
    Mem_Unmap(MOD_FIRST_WINDOW);
}

TEST_F(AcpiTest, InitTakesAStraySignatureAndPanicsOnItsChecksum) {
    // A stray "RSD PTR " in the EBDA comes first in scan order; the real root in the
    // BIOS area is never looked at.
    SetEBDASegment(0x9FC0);
    PutSignature(0x9FD13);
    FakeTables_PutRSDP(0xE0000, 0x7FE0000);
    try {
        Mod_Init();
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, "Invalid RSDP checksum.");
    }
    EXPECT_NE(FakeOut.find("RSDP found at 0x9FD13\n<panic>"), std::string::npos) << FakeOut;
    EXPECT_EQ(RSDPAddr, 0x9FD13u);
    Mem_Unmap(MOD_FIRST_WINDOW);  // a real panic halts with it mapped
}

TEST_F(AcpiTest, UefiWithoutAcpi1PanicsWithoutScanningMemory) {
    // A perfectly good RSDP in the BIOS area must not be found on a UEFI machine.
    SetEBDASegment(0x9FC0);
    FakeTables_PutRSDP(0xE0000, 0x7FE0000);
    FakeTables_PutEFI(0x7F9EE000, 0x7F9ED000, {Acpi2(0xE0000)});
    EFISysTableAddr = 0x7F9EE000;
    try {
        Mod_Init();
        FAIL() << "no panic";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, "RSDP not found.");
    }
    for (const FakeWindow& w : FakeWindows) EXPECT_NE(w.phys, 0u) << "the BIOS data area was read";
}

}  // namespace
