// Serial set-up and sending, against a model UART behind fake ports.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fakes/fake_console.h"
#include "fakes/fake_io.h"
#include "serial.h"

namespace {

// Checks the serial code by the exact port accesses it makes, using a model UART that logs reads
// and writes and collects the bytes sent. Serial_OK ties set-up to sending: set-up makes it true
// only when a test byte comes back unchanged, and while it is false the send functions touch no
// port. The flag is global, so the fixture clears it before and after each test.
const char BANNER[] = "\033[2J\033[H### NIMB SERIAL OUTPUT ###\n";

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeIo_Reset();
        FakeConsole_PutStrCalls.clear();
        Serial_OK = false;
    }
    void TearDown() override { Serial_OK = false; }
};

TEST_F(SerialTest, SetupProgramsUartInOrderAndSendsBanner) {
    Serial_Setup();
    // Writing 0x80 to 0x3FB turns 0x3F8 and 0x3F9 into the divisor, here 3, and 0x03 turns them
    // back. The byte 0xAE is sent in loopback mode and read back before 0x3FC is set to 0.
    const std::vector<FakeIo_Access> expected = {
        {'w', 0x3F9, 0x00}, {'w', 0x3FB, 0x80}, {'w', 0x3F8, 0x03}, {'w', 0x3F9, 0x00},
        {'w', 0x3FB, 0x03}, {'w', 0x3FA, 0xC7}, {'w', 0x3FC, 0x1E}, {'w', 0x3F8, 0xAE},
        {'r', 0x3F8, 0xAE}, {'w', 0x3FC, 0x00},
    };
    ASSERT_GE(FakeIo_Log.size(), expected.size());
    EXPECT_EQ(std::vector<FakeIo_Access>(FakeIo_Log.begin(), FakeIo_Log.begin() + expected.size()), expected);
    EXPECT_TRUE(Serial_OK);
    EXPECT_EQ(FakeIo_Line, BANNER);
    EXPECT_TRUE(FakeConsole_PutStrCalls.empty());
}

TEST_F(SerialTest, SetupWithoutWorkingUartLogsToConsoleOnly) {
    struct Case {
        int echo;
        std::vector<std::string> console;
    };
    // An echo of 0xFF or 0x00 counts as absent hardware, any other wrong byte, such as 0x12, as a
    // fault.
    const Case cases[] = {
        {0xFF, {"\033[0;33m[Warning]\033[0m: ", "Serial hardware not present", "\n"}},
        {0x00, {"\033[0;33m[Warning]\033[0m: ", "Serial hardware not present", "\n"}},
        {0x12, {"\033[0;31m[Error]\033[0m: ", "Serial faulty", "\n"}},
    };
    for (const Case& c : cases) {
        SetUp();
        FakeIo_DataReadOverride = c.echo;
        Serial_Setup();
        EXPECT_FALSE(Serial_OK) << c.echo;
        EXPECT_EQ(FakeConsole_PutStrCalls, c.console) << c.echo;
        EXPECT_EQ(FakeIo_Log.back(), (FakeIo_Access{'r', 0x3F8, static_cast<uint8_t>(c.echo)}));
        size_t accesses = FakeIo_Log.size();
        Serial_SendStr("later");
        Serial_SendChar('x');
        EXPECT_EQ(FakeIo_Log.size(), accesses);  // every later send returns at once
        EXPECT_EQ(FakeIo_Line, "");
    }
}

TEST_F(SerialTest, NothingReachesPortsBeforeSetup) {
    Serial_SendChar('a');
    Serial_SendStr("abc");
    EXPECT_TRUE(FakeIo_Log.empty());
}

TEST_F(SerialTest, SendsBytesUnchangedAfterWaitingForTransmitter) {
    Serial_Setup();
    FakeIo_Line.clear();
    FakeIo_Log.clear();
    // An empty string must not even read the status.
    Serial_SendStr("");
    EXPECT_TRUE(FakeIo_Log.empty());
    Serial_SendStr("a\n\033[0m");
    EXPECT_EQ(FakeIo_Line, "a\n\033[0m");  // no carriage return added
    EXPECT_EQ(FakeIo_Log[0], (FakeIo_Access{'r', 0x3FD, 0x60}));
    EXPECT_EQ(FakeIo_Log[1], (FakeIo_Access{'w', 0x3F8, 'a'}));
}

// With FIFOs, one status read that finds the transmitter empty lets 16 bytes go.
TEST_F(SerialTest, WithFifosTheStatusIsReadOncePerSixteenBytes) {
    FakeIo_Fifos = true;
    Serial_Setup();
    FakeIo_Line.clear();
    FakeIo_LineStatusReads = 0;
    std::string text(64, 'x');
    Serial_SendStr(text.c_str());
    EXPECT_EQ(FakeIo_Line, text);
    // 64 bytes at 16 per read need four reads. The fifth allows for a start partway through a
    // group, as the banner went out before.
    EXPECT_LE(FakeIo_LineStatusReads, 5u);
    EXPECT_GE(FakeIo_LineStatusReads, 4u);
}

TEST_F(SerialTest, StuckTransmitterCostsBoundedPollsThenDropsByte) {
    Serial_Setup();
    FakeIo_Line.clear();
    FakeIo_TransmitterStuck = true;
    FakeIo_LineStatusReads = 0;
    Serial_SendChar('a');
    EXPECT_EQ(FakeIo_LineStatusReads, SERIAL_TRANSMIT_POLLS);
    EXPECT_EQ(FakeIo_Line, "");
    FakeIo_TransmitterStuck = false;  // a transmitter that recovers is used again
    Serial_SendChar('b');
    // Only b arrives: the dropped byte is not kept for later.
    EXPECT_EQ(FakeIo_Line, "b");
}

}  // namespace
