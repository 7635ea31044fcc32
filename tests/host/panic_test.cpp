// The panic report and the double-panic path, on an in-memory screen, with a fake
// processor whose HLT can be left by an exception.
#include <gtest/gtest.h>
#include <string>
#include "console.h"
#include "fakes/fake_cpu.h"
#include "fakes/fake_serial.h"
#include "fakes/test_screen.h"
#include "panic.h"
#include "printf.h"
#include "serial.h"

namespace {

const std::string CRITICAL = "\033[0;37m\033[0;41m[Critical]\033[0m: ";

constexpr size_t NOT_YET = ~static_cast<size_t>(0);
size_t SerialBytesAtFirstCli = NOT_YET;
void RecordSerialAtFirstCli() {
    if (SerialBytesAtFirstCli == NOT_YET) SerialBytesAtFirstCli = FakeSerial_Line.size();
}

// 64 x 32 cells: wide enough for the give-up sentence on one row.
class PanicTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestScreen_ResetConsole();
        FakeCpu_Reset();
        FakeSerial_Line.clear();
        SerialBytesAtFirstCli = NOT_YET;
        Serial_OK = true;
        InPanic = false;
        Console_Init();
    }
    void TearDown() override {
        InPanic = false;
        TestScreen_ResetConsole();
    }

    int FindRow(const std::string& text) {
        for (uint64_t row = 0; row < ConsoleHeight; row++)
            if (screen.Row(row) == text) return static_cast<int>(row);
        return -1;
    }

    TestScreen screen{512, 256};
};

TEST_F(PanicTest, FirstPanicPrintsReportAndLeavesWhiteOnBlue) {
    FakeCpu_OnDisableInterrupts = RecordSerialAtFirstCli;
    Panic_Print();
    EXPECT_TRUE(InPanic);
    // Interrupts go off before the report: no thread gets to print into it.
    EXPECT_FALSE(FakeCpu_InterruptsOn);
    EXPECT_EQ(SerialBytesAtFirstCli, 0u);
    EXPECT_EQ(FakeSerial_Line, CRITICAL + "Kernel panic!\nCheck screen output for more info.\n");

    EXPECT_EQ(screen.Row(0), "[Critical]: Kernel panic!");
    EXPECT_EQ(screen.Cell(1, 0).fg, 0xFFFFFFu);
    EXPECT_EQ(screen.Cell(1, 0).bg, 0xFF0000u);
    int banner = FindRow("!! PANIC !!");
    ASSERT_GT(banner, 0);
    EXPECT_EQ(screen.Cell(0, banner).fg, 0xFF0000u);
    EXPECT_EQ(screen.Row(banner + 1), "Shh... It crashed");
    int info = FindRow("Additional info:");
    ASSERT_GT(info, banner);
    EXPECT_EQ(screen.Cell(0, info).fg, 0xFFFFFFu);
    EXPECT_EQ(screen.Cell(0, info).bg, 0x0000FFu);

    FakeSerial_Line.clear();
    printf_("code %d", 7);
    EXPECT_EQ(screen.Row(info + 1), "code 7");
    EXPECT_EQ(screen.Cell(0, info + 1).fg, 0xFFFFFFu);
    EXPECT_EQ(screen.Cell(0, info + 1).bg, 0x0000FFu);
    EXPECT_EQ(FakeSerial_Line, "code 7");  // details reach the serial line too
}

TEST_F(PanicTest, SecondPanicDisablesInterruptsReportsAndHalts) {
    Panic_Print();
    size_t before = FakeSerial_Line.size();
    FakeCpu_OnDisableInterrupts = RecordSerialAtFirstCli;
    EXPECT_THROW(Panic_Print(), FakeCpu_Halted);
    EXPECT_FALSE(FakeCpu_InterruptsOn);
    EXPECT_EQ(SerialBytesAtFirstCli, before);  // interrupts went off before anything printed
    EXPECT_EQ(FakeSerial_Line.substr(before), CRITICAL + "Double panic!\n");
    int row = FindRow("[Critical]: Double panic!");
    ASSERT_GE(row, 0);
    EXPECT_EQ(screen.Row(row + 1), "Error handler generating errors, giving up (let's just die)");
}

TEST_F(PanicTest, HaltKeepsHaltingWithInterruptsOff) {
    FakeCpu_HaltsBeforeThrow = 3;
    EXPECT_THROW(Panic_Halt(), FakeCpu_Halted);
    EXPECT_EQ(FakeCpu_Halts, 4);  // three wake-ups, each followed by another HLT
    EXPECT_FALSE(FakeCpu_InterruptsOn);
}

// The fatal-error path: the report, then the formatted details on white and blue, then
// the halt; nothing is printed after the details.
TEST_F(PanicTest, FatalPrintsTheReportThenTheDetailsThenHalts) {
    EXPECT_THROW(Panic_Fatal("lost %s at 0x%lX\n", "the map", 0x1000ul), FakeCpu_Halted);
    EXPECT_TRUE(InPanic);
    EXPECT_FALSE(FakeCpu_InterruptsOn);
    int info = FindRow("Additional info:");
    ASSERT_GT(info, 0);
    EXPECT_EQ(screen.Row(info + 1), "lost the map at 0x1000");
    EXPECT_EQ(screen.Cell(0, info + 1).bg, 0x0000FFu);
    EXPECT_EQ(FakeSerial_Line,
              CRITICAL + "Kernel panic!\nCheck screen output for more info.\nlost the map at 0x1000\n");
}

}  // namespace
