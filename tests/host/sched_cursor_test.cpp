// The cursor thread: what the cell under the text cursor shows each time it sleeps.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "console.h"
#include "fakes/fake_cpu.h"
#include "fakes/sched_sleep_fake.h"
#include "fakes/test_screen.h"
#include "proc/sched.h"

namespace {

struct Seen {
    TestScreen_Cell cell;
    uint64_t ticks;
    bool interruptsOn;
    uint32_t fg;
};

// RecordSleep is a free function without access to the fixture, so it finds the screen through
// this pointer, which SetUp sets for each test.
TestScreen* Screen;
std::vector<Seen> Sleeps;
int SleepResult;

int RecordSleep(Thread* t, uint64_t ticks) {
    EXPECT_EQ(t, currThread);
    Sleeps.push_back({Screen->Cell(Console_LastX, Console_LastY), ticks, FakeCpu_InterruptsOn, fgColor});
    return SleepResult;  // a sleep that is taken gives the processor away (one fake halt)
}

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestScreen_ResetConsole();
        FakeCpu_Reset();
        Console_Init();
        Screen = &screen;
        Sleeps.clear();
        SleepResult = 0;
        FakeSleep_OnSleep = RecordSleep;
        FakeSleep_Yields = 0;
        FakeSleep_YieldedWithInterruptsOn = false;
        currThread = &self;
        self.state = RUNNING;
        Console_LastX = 5;
        Console_LastY = 3;
        fgColor = 0x123456;
    }
    void TearDown() override {
        FakeSleep_OnSleep = nullptr;
        currThread = nullptr;
        TestScreen_ResetConsole();
    }
    TestScreen screen{320, 200};
    Thread self{};
};

void RunForHalts(int halts) {
    // Console_Cursor loops without returning; the exception thrown by the fake halt is the way
    // out, so this count must be set before the call.
    FakeCpu_HaltsBeforeThrow = halts;
    EXPECT_THROW(Console_Cursor(), FakeCpu_Halted);
}

TEST_F(CursorTest, AlternatesAmberIBeamAndBlankEvery400Ticks) {
    RunForHalts(4);
    ASSERT_GE(Sleeps.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const Seen& s = Sleeps[i];
        EXPECT_EQ(s.ticks, 400u);
        EXPECT_TRUE(s.interruptsOn) << "sleep " << i;
        EXPECT_EQ(s.fg, 0x123456u) << "the text colour is back";
        if (i % 2 == 0) {
            EXPECT_EQ(static_cast<uint8_t>(s.cell.ch), 255) << "sleep " << i;
            EXPECT_EQ(s.cell.fg, CONSOLE_CURSOR_COLOR);
        } else {
            EXPECT_EQ(s.cell.ch, ' ') << "sleep " << i;
        }
        EXPECT_EQ(s.cell.bg, CONSOLE_DEFAULT_BG);
    }
    // Each sleep hands the processor on at once (a halt would hold it to the next tick).
    EXPECT_EQ(FakeSleep_Yields, static_cast<int>(Sleeps.size()));
    EXPECT_FALSE(FakeSleep_YieldedWithInterruptsOn);
}

TEST_F(CursorTest, FollowsTheTextCursorAndSurvivesARefusedSleep) {
    SleepResult = -1;
    FakeSleep_OnSleep = [](Thread* t, uint64_t ticks) {
        int r = RecordSleep(t, ticks);
        Console_LastX = 7;  // text output moved the cursor meanwhile
        return r;
    };
    RunForHalts(2);
    ASSERT_GE(Sleeps.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(Screen->Cell(5, 3).ch), 255);  // left for text output to clear
    EXPECT_EQ(Sleeps[1].cell.ch, ' ');
    EXPECT_EQ(static_cast<uint8_t>(Sleeps[2].cell.ch), 255);
    EXPECT_EQ(static_cast<uint8_t>(Screen->Cell(7, 3).ch), 255);
    EXPECT_EQ(FakeSleep_Yields, 0) << "a refused sleep only waits for the tick";
}

}  // namespace
