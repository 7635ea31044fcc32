// Serial set-up and sending, against a model UART behind fake ports.
#include <gtest/gtest.h>
#include <algorithm>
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
    void TearDown() override {
        Serial_OK = false;
    }
};

TEST_F(SerialTest, SetupProgramsUartInOrderAndSendsBanner) {
    Serial_Setup();
    const std::vector<FakeIo_Access> expected = {
        {'w', 0x3F9, 0x00}, {'w', 0x3FB, 0x80}, {'w', 0x3F8, 0x03}, {'w', 0x3F9, 0x00}, {'w', 0x3FB, 0x03},
        {'w', 0x3FA, 0xC7}, {'w', 0x3FC, 0x1E}, {'w', 0x3F8, 0xAE}, {'r', 0x3F8, 0xAE}, {'w', 0x3FC, 0x00},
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

// A transmitter that never reports empty: a send costs one status read while the ring has
// room, a send into a full ring waits a bounded time and drops its byte, and the bytes
// queued meanwhile go out in order once the transmitter works again.
TEST_F(SerialTest, StuckTransmitterNeverHoldsASendLongAndKeepsTheQueue) {
    Serial_Setup();
    FakeIo_Line.clear();
    FakeIo_TransmitterStuck = true;
    FakeIo_LineStatusReads = 0;
    Serial_SendChar('a');
    EXPECT_EQ(FakeIo_LineStatusReads, 1u);
    std::string rest(SERIAL_RING_SIZE - 1, 'q');
    Serial_SendStr(rest.c_str());
    EXPECT_EQ(Serial_Queued(), SERIAL_RING_SIZE);
    FakeIo_LineStatusReads = 0;
    Serial_SendChar('x');  // the ring is full
    EXPECT_EQ(FakeIo_LineStatusReads, SERIAL_TRANSMIT_POLLS + 1);
    EXPECT_EQ(FakeIo_Line, "");
    FakeIo_TransmitterStuck = false;  // a transmitter that recovers is used again
    Serial_SendChar('b');
    EXPECT_EQ(FakeIo_Line, "a" + rest + "b");
    EXPECT_EQ(Serial_Queued(), 0u);
}

// A line that stays dead for SERIAL_STALL_TICKS ticks loses what waits, so that no writer
// waits on it for good; a line that is only slow loses nothing.
TEST_F(SerialTest, TickDropsTheQueueOfADeadLineOnly) {
    Serial_Setup();
    FakeIo_Line.clear();
    FakeIo_TransmitterStuck = true;
    Serial_SendStr("lost");
    for (uint32_t t = 1; t < SERIAL_STALL_TICKS; t++) Serial_Drain();
    EXPECT_EQ(Serial_Queued(), 4u);
    Serial_Drain();
    EXPECT_EQ(Serial_Queued(), 0u);
    FakeIo_TransmitterStuck = false;
    Serial_SendStr("kept");
    EXPECT_EQ(FakeIo_Line, "kept");
}

class SlowSerialTest : public SerialTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        FakeIo_Fifos = GetParam();
        Serial_Setup();
        FakeIo_Line.clear();
        FakeIo_ByteTime = 260;  // 38400 baud: 10 bits a byte
        FakeIo_AccessTime = 1;
    }
};
INSTANTIATE_TEST_SUITE_P(WithAndWithoutFifos, SlowSerialTest, ::testing::Bool());

constexpr uint64_t TICK_US = 1000;

// A program writes 64 KiB to a line that really sends at 38400 baud, as put does: a slice
// goes into the ring only while the ring has room below the limit, else the writer waits
// for the next tick. No send ever waits for the transmitter, no byte is lost or reordered,
// and, where the UART has FIFOs, the line is kept busy by the tick's drain alone.
TEST_P(SlowSerialTest, WriterNeverWaitsForTheLineAndEveryByteGoesOutInOrder) {
    std::string text;
    for (int i = 0; text.size() < 65536; i++) text += "line " + std::to_string(i) + " of the long write\n";
    const uint32_t limits[] = {SERIAL_PUT_LIMIT, SERIAL_LONG_PUT_LIMIT};
    size_t sent = 0;
    uint64_t start = FakeIo_Now, ticks = 0;
    uint32_t mostReads = 0, waits = 0;
    while (FakeIo_Line.size() < text.size() && ticks < 200000) {
        FakeIo_LineStatusReads = 0;
        uint64_t before = FakeIo_Now;
        for (;;) {
            size_t slice = std::min<size_t>(128, text.size() - sent);
            if (slice == 0) break;
            if (!Serial_HasRoom(slice, limits[sent == 0 ? 0 : 1])) {
                waits++;
                break;
            }
            // Slices go byte by byte and all at once in turn: the line must not tell.
            if ((sent / 128) % 2 == 0)
                for (size_t i = 0; i < slice; i++) Serial_SendChar(text[sent + i]);
            else
                Serial_SendBytes(&text[sent], slice);
            sent += slice;
        }
        // Nothing the writer did took more than its own port accesses.
        EXPECT_LE(FakeIo_Now - before, 2 * SERIAL_LONG_PUT_LIMIT) << ticks;
        FakeIo_Advance(TICK_US - std::min(TICK_US, FakeIo_Now - before));
        Serial_Drain();
        mostReads = std::max(mostReads, FakeIo_LineStatusReads);
        ticks++;
    }
    EXPECT_EQ(FakeIo_Line, text);
    EXPECT_EQ(FakeIo_Overruns, 0u);
    EXPECT_GT(waits, 0u);
    EXPECT_EQ(Serial_Queued(), 0u);
    // One status read per send at most, never a poll loop.
    EXPECT_LT(mostReads, 2 * SERIAL_LONG_PUT_LIMIT);
    if (GetParam()) {
        uint64_t lineTime = text.size() * FakeIo_ByteTime;
        EXPECT_LT(FakeIo_Now - start, lineTime + lineTime / 3);
    }
}

// The panic path waits until everything queued is on the line, then sends as it goes.
TEST_P(SlowSerialTest, FlushEmptiesTheRingAndLaterSendsWait) {
    std::string queued(1000, 'z');
    Serial_SendStr(queued.c_str());
    EXPECT_GT(Serial_Queued(), 0u);
    Serial_Flush();
    EXPECT_EQ(Serial_Queued(), 0u);
    Serial_SendStr("Kernel panic!");
    EXPECT_EQ(Serial_Queued(), 0u);
    FakeIo_Advance(100 * FakeIo_ByteTime);
    EXPECT_EQ(FakeIo_Line, queued + "Kernel panic!");
    EXPECT_EQ(FakeIo_Overruns, 0u);
    EXPECT_TRUE(Serial_HasRoom(SERIAL_RING_SIZE, 0));  // nothing is held back any more
}

TEST_F(SerialTest, RoomCountsQueuedBytesAgainstTheLimit) {
    Serial_Setup();
    FakeIo_TransmitterStuck = true;
    Serial_SendStr(std::string(100, 'r').c_str());
    EXPECT_TRUE(Serial_HasRoom(20, 120));
    EXPECT_FALSE(Serial_HasRoom(21, 120));
    EXPECT_FALSE(Serial_HasRoom(0, 99));
    Serial_OK = false;  // without a UART nothing is held back
    EXPECT_TRUE(Serial_HasRoom(1000, 0));
}

}  // namespace
