// The PS/2 keyboard's translation and modifier logic, and the mouse handler's draining,
// driven through the handlers with a fake controller.
#include <gtest/gtest.h>
#include <limits.h>
#include <string>
#include <vector>
#include "fakes/tables_env.h"
#include "tables.h"

namespace {

// The modifier flags and the last-key record are globals that outlive a test, so SetUp puts them
// back by hand. Without that, a CapsLock left on by one case would shift the letters of the next,
// and checks of Gen against a key count would start from the wrong number.
class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeReset();
        CapsLock = LeftShift = RightShift = false;
        Tables_LastKBDKey = {0, 0};
    }

    // One keyboard interrupt per scan code. Returns the characters the presses produced,
    // taken from the record whenever its generation moved.
    std::string Type(const std::vector<uint8_t>& codes) {
        std::string produced;
        for (uint8_t code : codes) {
            // The handler reports a key by advancing Gen, so the old value is saved before the
            // interrupt. Comparing characters instead would miss the same key pressed twice.
            uint8_t gen = Tables_LastKBDKey.Gen;
            Fake.ps2Output.push_back(code);
            InterruptFrame frame{};
            Tables_KBDHandler(&frame);
            // The subtraction is done in int and cut back to a byte, so a wrap still counts as one
            // step: 0 - 255 = -255, which is 1 modulo 256.
            uint8_t step = Tables_LastKBDKey.Gen - gen;
            // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
            // that returns a value.
            EXPECT_LE(step, 1) << "scan code " << int(code);
            if (step == 1) produced += Tables_LastKBDKey.c;
        }
        return produced;
    }
};

// Both strings must have the same length: the loop that walks a row stops at the NUL of lower and
// uses the same index in upper.
struct KeyRow {
    int first;  // scan code of the first key in the row
    const char* lower;
    const char* upper;
};

// The UK layout, row by row.
const KeyRow kLayout[] = {
    {0x00, "  ", "  "},  // (none), Esc
    {0x02, "1234567890-=\b ",
     "!\"\x9C"
     "$%^&*()_+\b "},
    {0x10, "qwertyuiop[]\n ", "QWERTYUIOP{}\n "},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:@ "},
    {0x2B, "#zxcvbnm,./", "~ZXCVBNM<>?"},
    {0x37, "   ", "   "},  // keypad *, Alt, Space
};

TEST_F(KeyboardTest, ScancodeToCharFollowsTheUKLayout) {
    for (const KeyRow& row : kLayout) {
        // The index is the distance from the row's first code: in the row starting at 0x02, i = 2
        // is code 0x04, giving '3' plain and 0x9C shifted.
        for (int i = 0; row.lower[i] != 0; i++) {
            SCOPED_TRACE(row.first + i);
            EXPECT_EQ(ScancodeToChar(row.first + i, false), row.lower[i]);
            EXPECT_EQ(ScancodeToChar(row.first + i, true), row.upper[i]);
        }
    }
    // Where char is signed, 0x9C reads back as -100 and would not equal 156 without the cast.
    EXPECT_EQ(uint8_t(ScancodeToChar(0x04, true)), 0x9C);  // the console font's pound sign
    // The two shifts and Caps Lock are gaps between the rows above; 0 means no character.
    for (int modifier : {0x2A, 0x36, 0x3A}) {
        EXPECT_EQ(ScancodeToChar(modifier, false), 0);
        EXPECT_EQ(ScancodeToChar(modifier, true), 0);
    }
}

TEST_F(KeyboardTest, ScancodeToCharReadsNothingOutsideTheTables) {
    // The negative codes matter as much as the large ones: a check of the upper bound alone would
    // let them index before the table.
    for (int code : {-1, 0x3B, 0x56, 0x7F, 0xFF, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ScancodeToChar(code, false), 0);
        EXPECT_EQ(ScancodeToChar(code, true), 0);
    }
}

struct KeySequence {
    const char* name;
    std::vector<uint8_t> codes;
    std::string produced;
};

// A release is the press code with bit 7 set, so 0x1E is released by 0x9E. In
// EitherShiftAloneIsEnough, 0xAA lifts the left shift while the right is still down, so 0x1E gives
// 'A'; after 0xB6 it gives 'a'. The prefix 0xE0 yields nothing itself.
const KeySequence kSequences[] = {
    {"PressAndReleaseA", {0x1E, 0x9E}, "a"},
    {"LeftShiftHeldThenReleased", {0x2A, 0x1E, 0x9E, 0xAA, 0x1E}, "Aa"},
    {"RightShiftHeldThenReleased", {0x36, 0x1E, 0xB6, 0x1E}, "Aa"},
    {"EitherShiftAloneIsEnough", {0x2A, 0x36, 0xAA, 0x1E, 0xB6, 0x1E}, "Aa"},
    {"CapsLockShiftsDigitsToo", {0x3A, 0xBA, 0x03, 0x02}, "\"!"},
    {"CapsLockAndShiftStayUpper", {0x3A, 0xBA, 0x2A, 0x1E}, "A"},
    {"CapsLockTwiceIsLowerAgain", {0x3A, 0xBA, 0x3A, 0xBA, 0x1E}, "a"},
    {"ShiftedThreeAndFour", {0x2A, 0x04, 0x05}, "\x9C$"},
    {"EnterAndBackspace", {0x1C, 0x0E}, "\n\b"},
    {"PrefixedKeysReadAsTheirBaseKey", {0xE0, 0x1C, 0xE0, 0x9C, 0xE0, 0x1D}, "\n "},
    {"CtrlAltEscGiveSpaces", {0x1D, 0x38, 0x01}, "   "},
    {"ScanCodeZeroIsASpace", {0x00}, " "},
    {"KeysBeyondTheTablesChangeNothing", {0x1E, 0x3B, 0x44, 0x48, 0x56, 0x7F, 0xE0, 0x48}, "a"},
    {"ModifiersAloneProduceNothing", {0x2A, 0xAA, 0x36, 0xB6, 0x3A, 0xBA, 0x3A}, ""},
};

class KeySequenceTest : public KeyboardTest, public ::testing::WithParamInterface<KeySequence> {};

TEST_P(KeySequenceTest, RecordFollowsTheKeys) {
    const KeySequence& s = GetParam();
    EXPECT_EQ(Type(s.codes), s.produced);
    // Gen starts at 0 and moves once per character, so it equals the length as long as a sequence
    // produces fewer than 256.
    EXPECT_EQ(Tables_LastKBDKey.Gen, s.produced.size());
    // back() is undefined on an empty string, hence the separate case, where the record still
    // holds its initial 0.
    EXPECT_EQ(Tables_LastKBDKey.c, s.produced.empty() ? 0 : s.produced.back());
    // One data-port read and one acknowledgement per interrupt.
    EXPECT_EQ(Fake.portReads, std::vector<uint16_t>(s.codes.size(), 0x60));
    EXPECT_EQ(Fake.eoiCount, int(s.codes.size()));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeySequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardTest, ModifierStateAfterPressesAndReleases) {
    Type({0x2A, 0x36, 0x3A});
    EXPECT_TRUE(LeftShift && RightShift && CapsLock);
    Type({0xAA, 0xB6, 0xBA});
    EXPECT_FALSE(LeftShift || RightShift);
    EXPECT_TRUE(CapsLock);  // only a press toggles it
}

TEST_F(KeyboardTest, GenerationWrapsAfter256Presses) {
    // Starting at 7 puts the wrap inside the run: the 249th press takes Gen from 255 to 0, and the
    // last brings it back to 7.
    Tables_LastKBDKey.Gen = 7;
    Type(std::vector<uint8_t>(256, 0x1E));
    EXPECT_EQ(Tables_LastKBDKey.Gen, 7);
    EXPECT_EQ(Tables_LastKBDKey.c, 'a');
}

TEST_F(KeyboardTest, MouseInterruptDrainsTheControllerAndLogsOnce) {
    // 0x08 and 0x01 are also valid key codes ('7' and Esc), so treating them as keys would move
    // Gen.
    Fake.ps2Output = {0x08, 0x01, 0xFF};
    InterruptFrame frame{};
    Tables_MouseIRQ(&frame);
    EXPECT_EQ(Fake.transcript,
              std::vector<std::string>{"log 1 Got mouse IRQ, shouldn't happen? Your PS/2 controller might be buggy."});
    EXPECT_TRUE(Fake.ps2Output.empty());
    // Status, then per byte: data, status, the delay read of port 0.
    std::vector<uint16_t> reads = {0x64, 0x60, 0x64, 0x00, 0x60, 0x64, 0x00, 0x60, 0x64, 0x00};
    EXPECT_EQ(Fake.portReads, reads);
    EXPECT_EQ(Fake.eoiCount, 1);
    EXPECT_EQ(Tables_LastKBDKey.Gen, 0);  // mouse bytes are not keys
}

TEST_F(KeyboardTest, MouseInterruptWithNothingWaitingReadsOnlyTheStatus) {
    InterruptFrame frame{};
    Tables_MouseIRQ(&frame);
    // A data read made without looking at the status would show up here as a second entry, 0x60.
    EXPECT_EQ(Fake.portReads, std::vector<uint16_t>{0x64});
    EXPECT_EQ(Fake.eoiCount, 1);
}

}  // namespace
