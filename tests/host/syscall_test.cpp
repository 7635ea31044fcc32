// System call dispatch and handlers over real process records (the scheduler's own
// creation code with a host allocator): argument checks, results and what each call
// changes, and ending threads and processes.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "fakes/fake_console.h"
#include "fakes/fake_cpu.h"
#include "fakes/fake_serial.h"
#include "fakes/scall_env.h"
#include "fakes/sched_env.h"
#include "helpers/dynarr.h"
#include "mem/mem.h"
#include "proc/sched.h"
#include "proc/syscall.h"
#include "proc/term.h"
#include "res/manager.h"
#include "serial.h"
#include "tables.h"
#include "utils.h"

namespace {

alignas(4096) uint8_t Image[3 * 4096];  // a program image of 5000 bytes: two pages
constexpr uint64_t IMAGE_SIZE = 5000;
constexpr uint64_t KERNEL_ADDR = 0xffffffff80001000;

uint64_t Addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

class ScallTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSched_Reset();
        FakeCpu_Reset();
        FakeScall_Reset();
        FakeSerial_Line.clear();
        FakeSerial_Queued = 0;
        FakeConsole_PutCharBytes.clear();
        Sched_ResetQueues();
        pid = tid = 0;
        prevProc = nullptr;
        TickCount = 0;
        TriggerSwitch = false;
        memset(Image, 0, sizeof(Image));
        Res_InitManager();
        Sched_Init();
        Sched_CreateProc("Nimb", 0x1000, 0x200000, 0xffffffff80000000, 0x200000, 0x1234, false);
        thread0 = Queued(0);
        user = Sched_PCBFromPID(
            Sched_CreateProc("Initial process", 0x4000, 0x300000, Addr(Image), IMAGE_SIZE, Addr(Image) + 18, true));
        ASSERT_NE(user, nullptr);
        userThread = Queued(1);
        proc = userThread->proc;  // the record the threads point to (procs holds a copy)
        currThread = userThread;
        FakeCpu_InterruptsOn = false;  // a system call runs with interrupts off
        FakePrintf_Output.clear();
    }
    void TearDown() override {
        currThread = nullptr;
        FakeSched_Reset();
        FakeScall_Reset();
    }

    int64_t Call(uint64_t number, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
        CallRegs regs{};
        regs.rdi = number;
        regs.rsi = a;
        regs.rdx = b;
        regs.r10 = c;
        return SCall_Handler(&regs);
    }
    int64_t Open(const char* path) {
        size_t n = strlen(path);
        memcpy(Image + 100, path, n);
        return Call(5, Addr(Image + 100), n);
    }
    Thread* Snapshot(size_t i) {
        return static_cast<Thread*>(proc->threads->elements[i]);
    }
    static Thread* Queued(uint16_t place) {
        return Sched_QueueAt(Sched_RunQueueOf(NORMAL), place);
    }
    uint64_t StackBase() {
        return Snapshot(0)->stack.base;
    }

    Thread* thread0 = nullptr;
    Thread* userThread = nullptr;
    PCB* user = nullptr;
    PCB* proc = nullptr;
};

TEST_F(ScallTest, BuffersAreRangesInOneRegionOrStack) {
    uint64_t image = Addr(Image), stack = StackBase();
    struct Case {
        const char* what;
        uint64_t addr, length;
        bool valid;
    } cases[] = {
        {"image, whole pages", image, 8192, true},
        {"image, last byte of second page", image + 8191, 1, true},
        {"image, third page", image + 8192, 1, false},
        {"image, runs past its end", image + 8000, 193, false},
        {"below the image", image - 1, 1, false},
        {"length 0 at a valid address", image + 10, 0, true},
        {"length 0 at an invalid address", KERNEL_ADDR, 0, false},
        {"kernel address", KERNEL_ADDR, 16, false},
        {"wraps past the top", image + 10, UINT64_MAX, false},
        {"wraps from the top", UINT64_MAX - 4, 16, false},
        {"huge length", image, 1ull << 62, false},
        {"stack, whole", stack, 0x4000, true},
        {"stack, below its base", stack - 1, 2, false},
        {"stack, past its top", stack + 0x3FF0, 0x20, false},
    };
    for (const Case& c : cases) EXPECT_EQ(SCall_BufferValid(proc, c.addr, c.length), c.valid) << c.what;

    // A private region right behind the image's pages: a range over both is still refused.
    ProcAlloc behind = {0x400000, image + 8192, 4096};
    Arr_Push(proc->allocs, &behind);
    EXPECT_TRUE(SCall_BufferValid(proc, image + 8192, 4096));
    EXPECT_FALSE(SCall_BufferValid(proc, image + 8190, 4));
    EXPECT_FALSE(SCall_BufferValid(proc, image + 8192, 4097));
}

TEST_F(ScallTest, CallerStackPointerMustLieInItsOwnStack) {
    uint64_t base = StackBase(), top = base + 0x4000;
    EXPECT_TRUE(SCall_UserStackValid(top));
    EXPECT_TRUE(SCall_UserStackValid(base + SCALL_STACK_ROOM));
    EXPECT_FALSE(SCall_UserStackValid(base + SCALL_STACK_ROOM - 1));  // no room for the saved context
    EXPECT_FALSE(SCall_UserStackValid(base));
    EXPECT_FALSE(SCall_UserStackValid(top + 8));
    EXPECT_FALSE(SCall_UserStackValid(KERNEL_ADDR));
    EXPECT_FALSE(SCall_UserStackValid(Addr(Image) + 0x1000));  // the caller's memory, not a stack
    EXPECT_FALSE(SCall_UserStackValid(0));
    // Another thread's stack, even of the same process.
    ASSERT_EQ(Call(3, 0x1000, Addr(Image) + 18), 0);
    EXPECT_FALSE(SCall_UserStackValid(Snapshot(1)->stack.base + 0x800));
    // A kernel thread has no ring-0 stack of its own to save a call on.
    currThread = thread0;
    EXPECT_FALSE(SCall_UserStackValid(thread0->stack.base + 0x800));
}

TEST_F(ScallTest, DispatchAndUnknownNumbers) {
    struct Case {
        uint64_t number;
        const char* warning;
    } cases[] = {
        {9, "Unknown syscall number (9)"},
        {0xFFFFFFFFFFFFFFFF, "Unknown syscall number (4294967295)"},
        {0x100000000, "Unknown syscall number (0)"},
    };
    for (const Case& c : cases) {
        FakeScall_Log.clear();
        EXPECT_EQ(Call(c.number), -1);
        ASSERT_EQ(FakeScall_Log.size(), 1u);
        EXPECT_EQ(FakeScall_Log[0].first, LOG_WARNING);
        EXPECT_EQ(FakeScall_Log[0].second, c.warning);
    }
    FakeScall_Log.clear();
    EXPECT_EQ(Open("UI>Keyboard"), 3);  // number 5 is GetDesc
    EXPECT_TRUE(FakeScall_Log.empty());
}

TEST_F(ScallTest, InitProgramsTheSyscallRegisters) {
    FakeScall_MSRWrites.clear();
    FakeScall_MSRs[SCALL_MSR_EFER] = 0xD00;  // long mode bits stay
    SCall_Init();
    std::vector<std::pair<uint32_t, uint64_t>> expected = {{0xC0000081, 0x001B000800000000},
                                                           {0xC0000082, Addr(reinterpret_cast<void*>(&SCall_Entry))},
                                                           {0xC0000083, Addr(reinterpret_cast<void*>(&SCall_Entry))},
                                                           {0xC0000084, 0x47700},
                                                           {0xC0000080, 0xD01}};
    EXPECT_EQ(FakeScall_MSRWrites, expected);
}

TEST_F(ScallTest, PutWritesThroughDescriptors) {
    memcpy(Image + 200, "hello", 5);
    EXPECT_EQ(Call(0, TERM, Addr(Image + 200), 5), 0);
    EXPECT_EQ(FakeConsole_PutCharBytes, "hello");
    EXPECT_EQ(Call(0, SERIAL, Addr(Image + 200), 5), 0);
    EXPECT_EQ(FakeSerial_Line, "\e[0;36m[Initial process]\e[0m: hello");

    // A buffer that runs past the caller's memory writes nothing.
    FakeConsole_PutCharBytes.clear();
    EXPECT_EQ(Call(0, TERM, Addr(Image) + 8190, 5), -1);
    EXPECT_EQ(Call(0, TERM, KERNEL_ADDR, 5), -1);
    EXPECT_EQ(FakeConsole_PutCharBytes, "");

    // Never opened, another process's, the reserved number beyond 32 bits, refusing writes.
    EXPECT_EQ(Call(0, 77, Addr(Image), 1), -1);
    Resource* term = Res_ParsePath("UI>Terminal");
    ResDesc foreign = Res_AddDesc(term, proc->pid + 1);
    EXPECT_EQ(Call(0, foreign, Addr(Image), 1), -1);
    EXPECT_EQ(Call(0, 0x100000002ull, Addr(Image), 1), -1);
    Resource* locked = Res_Add(Res_ParsePath("UI"), "Locked", nullptr, nullptr, 0);
    locked->Properties = RES_PROP_NO_WRITE;
    int64_t lockedDesc = Open("UI>Locked");
    EXPECT_EQ(Call(0, lockedDesc, Addr(Image), 1), -2);
    // A group or input resource takes the bytes and drops them.
    EXPECT_EQ(Call(0, Open("UI"), Addr(Image), 1), 0);
    EXPECT_EQ(FakeConsole_PutCharBytes, "");
}

// A long put is written in slices: between them the call returns to its own SYSCALL
// instruction (RCX two bytes back) with its arguments unchanged, and picks up where it
// stopped; the serial prefix comes once, and the last slice returns normally.
TEST_F(ScallTest, LongPutRestartsItselfSliceBySlice) {
    for (int i = 0; i < 5000; i++) Image[i] = static_cast<uint8_t>('a' + i % 26);
    for (uint64_t selector : {TERM, SERIAL}) {
        FakeConsole_PutCharBytes.clear();
        FakeSerial_Line.clear();
        CallRegs regs{};
        regs.rdi = 0;
        regs.rsi = selector;
        regs.rdx = Addr(Image);
        regs.r10 = 1000;
        int calls = 0;
        for (;; calls++) {
            regs.rcx = 0x1234;
            ASSERT_EQ(SCall_Handler(&regs), 0);
            if (regs.rcx == 0x1234) break;
            ASSERT_EQ(regs.rcx, 0x1232u);
            ASSERT_LT(calls, 100);
        }
        EXPECT_GT(calls, 1);
        EXPECT_EQ(regs.rdx, Addr(Image));
        EXPECT_EQ(regs.r10, 1000u);
        std::string expected(reinterpret_cast<const char*>(Image), 1000);
        std::string seen = selector == TERM ? FakeConsole_PutCharBytes : FakeSerial_Line;
        EXPECT_EQ(seen, selector == TERM ? expected : "\e[0;36m[Initial process]\e[0m: " + expected);
    }
    // A put cut short by a buffer that went away starts afresh when it is made again.
    {
        CallRegs cut{};
        cut.rsi = TERM;
        cut.rdx = Addr(Image);
        cut.r10 = 1000;
        cut.rcx = 0x1234;
        ASSERT_EQ(SCall_Handler(&cut), 0);  // one slice, then a restart
        ASSERT_EQ(cut.rcx, 0x1232u);
        cut.r10 = 0x10000;  // now runs past the image: refused
        EXPECT_EQ(SCall_Handler(&cut), -1);
        FakeConsole_PutCharBytes.clear();
        cut.r10 = 1000;
        for (int calls = 0; calls < 100; calls++) {
            cut.rcx = 0x1234;
            ASSERT_EQ(SCall_Handler(&cut), 0);
            if (cut.rcx == 0x1234) break;
        }
        EXPECT_EQ(FakeConsole_PutCharBytes, std::string(reinterpret_cast<const char*>(Image), 1000));
    }
    // A new buffer starts afresh even after an unfinished put.
    CallRegs regs{};
    regs.rsi = TERM;
    regs.rdx = Addr(Image);
    regs.r10 = 1000;
    regs.rcx = 0x1234;
    ASSERT_EQ(SCall_Handler(&regs), 0);
    FakeConsole_PutCharBytes.clear();
    EXPECT_EQ(Call(0, TERM, Addr(Image + 10), 3), 0);
    EXPECT_EQ(FakeConsole_PutCharBytes, "klm");
}

// A serial line that is behind holds a put back. With the ring at its limit the call
// writes nothing, sleeps a tick and returns to its SYSCALL; the later slices of a long put
// stop at the lower limit; once there is room the put goes on where it stopped.
TEST_F(ScallTest, PutWaitsForRoomOnTheSerialLine) {
    for (int i = 0; i < 300; i++) Image[i] = static_cast<uint8_t>('a' + i % 26);
    const std::string text(reinterpret_cast<const char*>(Image), 300);
    for (uint64_t selector : {TERM, SERIAL}) {
        FakeConsole_PutCharBytes.clear();
        FakeSerial_Line.clear();
        auto written = [&] { return selector == TERM ? FakeConsole_PutCharBytes : FakeSerial_Line; };
        CallRegs regs{};
        regs.rsi = selector;
        regs.rdx = Addr(Image);
        regs.r10 = 300;
        auto callExpectingRestart = [&](bool asleep) {
            TriggerSwitch = false;
            regs.rcx = 0x1234;
            ASSERT_EQ(SCall_Handler(&regs), 0);
            EXPECT_EQ(regs.rcx, 0x1232u);
            EXPECT_EQ(userThread->state == SLEEPING, asleep);
            EXPECT_EQ(TriggerSwitch, asleep);
            TickCount++;
            Sched_WakeUpSleepingProcesses();
        };
        FakeSerial_Queued = SERIAL_PUT_LIMIT - 10;
        callExpectingRestart(true);
        EXPECT_EQ(written(), "");
        FakeSerial_Queued = SERIAL_LONG_PUT_LIMIT - 10;
        callExpectingRestart(false);  // the first slice fits below the higher limit
        std::string prefix = selector == SERIAL ? "\e[0;36m[Initial process]\e[0m: " : "";
        EXPECT_EQ(written(), prefix + text.substr(0, 128));
        callExpectingRestart(true);  // the second does not fit below the lower one
        EXPECT_EQ(written(), prefix + text.substr(0, 128));
        FakeSerial_Queued = 0;
        callExpectingRestart(false);
        regs.rcx = 0x1234;
        ASSERT_EQ(SCall_Handler(&regs), 0);
        EXPECT_EQ(regs.rcx, 0x1234u);
        EXPECT_EQ(written(), prefix + text);
    }
    // An empty put has nothing to wait for.
    FakeSerial_Queued = SERIAL_RING_SIZE;
    EXPECT_EQ(Call(0, TERM, Addr(Image), 0), 0);
    EXPECT_EQ(userThread->state, RUNNING);
    FakeSerial_Queued = 0;
}

// A process takes at most half of all pages, never the last sixteenth, and at most half
// the run queue's threads; what ufree gives back counts again.
TEST_F(ScallTest, LimitsKeepOneProcessFromTakingEverything) {
    uint64_t savedElements = PagesStackElements;
    PagesStackElements = 1024;  // 4 MiB: a share of 2 MiB
    int64_t half = Call(1, 512 * 0x1000);
    EXPECT_NE(half, 0);
    EXPECT_EQ(proc->PagesHeld, 512u);
    EXPECT_EQ(Call(1, 0x1000), 0);  // over the share
    EXPECT_EQ(Call(3, 0x1000, Addr(Image) + 18), -1);
    EXPECT_EQ(Call(2, static_cast<uint64_t>(half)), 0);
    EXPECT_EQ(proc->PagesHeld, 0u);
    EXPECT_NE(Call(1, 0x1000), 0);
    PagesStackAt = 1000;  // others hold nearly everything: the last sixteenth stays free
    EXPECT_EQ(Call(1, 0x1000), 0);
    PagesStackAt = 0;
    PagesStackElements = savedElements;

    size_t threads = proc->threads->size;
    while (proc->threads->size < SCHED_PROC_MAX_THREADS) ASSERT_EQ(Call(3, 0x200, Addr(Image) + 18), 0);
    EXPECT_EQ(Call(3, 0x200, Addr(Image) + 18), -1);
    EXPECT_GT(proc->threads->size, threads);
}

TEST_F(ScallTest, PutRenamesTheProcess) {
    memcpy(Image + 300, "this name is thirty bytes long", 30);
    EXPECT_EQ(Call(0, PROC_NAME, Addr(Image + 300), 30), -1);
    EXPECT_STREQ(proc->name, "Initial process");
    EXPECT_EQ(Call(0, PROC_NAME, Addr(Image + 300), 29), 0);
    EXPECT_EQ(std::string(proc->name, 30), std::string("this name is thirty bytes lon") + '\0');
    memcpy(Image + 300, "shel", 4);
    EXPECT_EQ(Call(0, PROC_NAME, Addr(Image + 300), 4), 0);
    EXPECT_EQ(std::string(proc->name, 30), std::string("shel") + std::string(26, '\0'));
    EXPECT_EQ(Call(0, PROC_NAME, KERNEL_ADDR, 4), -1);
    EXPECT_STREQ(proc->name, "shel");
}

TEST_F(ScallTest, GetDescOpensByPath) {
    memcpy(Image + 400, "UI>Keyboard", 11);
    EXPECT_EQ(Call(5, Addr(Image + 400), 11), 3);
    EXPECT_EQ(Call(5, Addr(Image + 400), 0x100000000ull + 11), 4);  // low 32 bits are the length
    EXPECT_EQ(Call(5, Addr(Image + 400), 2), 5);                    // "UI"
    EXPECT_EQ(Open("UI>Mouse"), -2);
    memcpy(Image + 400, "UI\0>Keyboard", 12);
    EXPECT_EQ(Call(5, Addr(Image + 400), 12), 6);  // an embedded NUL ends the path: "UI"
    EXPECT_EQ(Call(5, Addr(Image), 256), -1);
    EXPECT_EQ(Call(5, Addr(Image) + 8192 - 5, 11), -1);  // straddles the image's end
    EXPECT_EQ(Call(5, KERNEL_ADDR, 11), -1);
    EXPECT_EQ(Res_GetDescFromRD(5)->Proc, proc->pid);
    memset(Image + 400, 'x', 255);
    EXPECT_EQ(Call(5, Addr(Image + 400), 255), -2);  // 255 bytes are allowed: nothing is named

    // Every number handed out: the call fails and opens nothing.
    memset(UsedDescs, 0xFF, sizeof(UsedDescs));
    size_t open = OpenDescs->size;
    EXPECT_EQ(Open("UI>Keyboard"), -1);
    EXPECT_EQ(OpenDescs->size, open);
}

TEST_F(ScallTest, GetCopiesTheKeyRecord) {
    int64_t kb = Open("UI>Keyboard");
    Tables_LastKBDKey = {'q', 7};
    uint8_t* dest = Image + 500;
    EXPECT_EQ(Call(6, kb, Addr(dest)), 0);
    EXPECT_EQ(dest[0], 'q');
    EXPECT_EQ(dest[1], 7);
    // One byte of room left in the image's pages: nothing is copied.
    Image[8191] = 0x55;
    EXPECT_EQ(Call(6, kb, Addr(Image) + 8191), -1);
    EXPECT_EQ(Image[8191], 0x55);
    EXPECT_EQ(Call(6, kb, KERNEL_ADDR), -1);
    EXPECT_EQ(Call(6, PROC_NAME, Addr(dest)), -1);
    EXPECT_EQ(Call(6, 99, Addr(dest)), -1);
    ResDesc foreign = Res_AddDesc(Res_ParsePath("UI>Keyboard"), proc->pid + 1);
    EXPECT_EQ(Call(6, foreign, Addr(dest)), -1);
    EXPECT_EQ(Call(6, TERM, Addr(dest)), 0);  // no input: nothing copied
}

TEST_F(ScallTest, RemDescClosesOnlyTheCallersOwn) {
    EXPECT_EQ(Open("UI>Keyboard"), 3);
    EXPECT_EQ(Call(7, 3), 0);
    EXPECT_EQ(Call(7, 3), -1);
    EXPECT_EQ(Open("UI>Keyboard"), 4);
    EXPECT_EQ(Call(7, 0), -1);
    EXPECT_EQ(Call(7, 2), -1);
    EXPECT_EQ(Call(7, 0x100000004ull), -1);
    ResDesc foreign = Res_AddDesc(Res_ParsePath("UI"), proc->pid + 1);
    EXPECT_EQ(Call(7, foreign), -1);
}

TEST_F(ScallTest, UallocAndUfree) {
    LastPhysAddr = 0x7000000;
    int64_t a = Call(1, 6000);
    ASSERT_NE(a, 0);
    ASSERT_EQ(proc->allocs->size, 2u);
    ProcAlloc* region = static_cast<ProcAlloc*>(proc->allocs->elements[1]);
    EXPECT_EQ(region->phys, 0x7000000u);
    EXPECT_EQ(region->virt, static_cast<uint64_t>(a));
    EXPECT_EQ(region->size, 6000u);
    EXPECT_TRUE(SCall_BufferValid(proc, a, 6000));
    EXPECT_EQ(Call(1, 0), 0);
    FakeAlloc_FailAt = FakeAlloc_Calls;
    EXPECT_EQ(Call(1, 100), 0);
    EXPECT_EQ(proc->allocs->size, 2u);

    EXPECT_EQ(Call(2, a + 8), -1);
    EXPECT_EQ(Call(2, Addr(Image)), -1);  // the image is not the caller's to free
    EXPECT_EQ(proc->allocs->size, 2u);
    EXPECT_EQ(Call(2, a), 0);
    EXPECT_EQ(Call(2, a), -1);
    EXPECT_EQ(proc->allocs->size, 1u);
    ASSERT_EQ(FakeScall_Wcon.size(), 1u);
    EXPECT_FALSE(FakeScall_Wcon[0].unmap);
    EXPECT_EQ(FakeScall_Wcon[0].virt, static_cast<uint64_t>(a));
    EXPECT_EQ(FakeScall_Wcon[0].context, proc->pid);
}

TEST_F(ScallTest, AddThreadRefusesUnusableStacks) {
    size_t threads = proc->threads->size;
    uint16_t queued = QueueNormalPos;
    for (uint64_t size : {0ull, 100ull, 1ull << 63, ~0ull}) {
        EXPECT_EQ(Call(3, size, Addr(Image) + 18), -1) << size;
    }
    // An entry ring 3 cannot run at: the first resume would fault in the kernel.
    for (uint64_t entry : {uint64_t{0x800000000000}, uint64_t{1} << 63, KERNEL_ADDR}) {
        EXPECT_EQ(Call(3, 0x1000, entry), -1) << std::hex << entry;
    }
    FakeAlloc_FailAt = FakeAlloc_Calls + 1;  // the stack block
    EXPECT_EQ(Call(3, 0x1000, Addr(Image) + 18), -1);
    EXPECT_EQ(proc->threads->size, threads);
    EXPECT_EQ(QueueNormalPos, queued);
    EXPECT_EQ(Call(3, 0x1000, Addr(Image) + 18), 0);
    EXPECT_EQ(proc->threads->size, threads + 1);
    EXPECT_EQ(Queued(QueueNormalPos - 1)->proc, proc);
}

TEST_F(ScallTest, SleepAlwaysAsksForASwitch) {
    EXPECT_EQ(Call(4, 10), 0);
    EXPECT_TRUE(TriggerSwitch);
    EXPECT_EQ(userThread->state, SLEEPING);
    EXPECT_EQ(userThread->WakeUpTick, 10u);
    TriggerSwitch = false;
    // Refused for the last runnable thread besides thread 0's rule: thread 0 itself.
    currThread = thread0;
    EXPECT_EQ(Call(4, 10), -1);
    EXPECT_TRUE(TriggerSwitch);
}

TEST_F(ScallTest, ExitTearsTheProcessDown) {
    ASSERT_EQ(Call(3, 0x1000, Addr(Image) + 18), 0);  // a second thread, put to sleep
    Thread* second = Queued(QueueNormalPos - 1);
    currThread = second;
    ASSERT_EQ(Call(4, 50), 0);
    currThread = userThread;
    TriggerSwitch = false;
    int64_t kb = Open("UI>Keyboard");
    int64_t mem = Call(1, 100);
    ASSERT_NE(mem, 0);
    memcpy(Image + 600, "shel", 4);
    ASSERT_EQ(Call(0, PROC_NAME, Addr(Image + 600), 4), 0);
    ResDesc other = Res_AddDesc(Res_ParsePath("UI"), 99);

    uint64_t stack = StackBase();
    FakeScall_Wcon.clear();
    EXPECT_EQ(Call(8, 3), 0);
    EXPECT_TRUE(TriggerSwitch);
    ASSERT_FALSE(FakeScall_Log.empty());
    EXPECT_EQ(FakeScall_Log.back().first, LOG_INFO);
    EXPECT_EQ(FakeScall_Log.back().second, "Process \"shel\" exited with code 3");
    EXPECT_FALSE(FakeCpu_InterruptsOn);  // the flag is left as found

    PID gone = proc->pid;
    EXPECT_EQ(Sched_PCBFromPID(gone), nullptr);
    // The kill gave back both lists and the sleeper's ring-0 stack and record; the reap
    // has only what the exiting thread still runs on.
    EXPECT_EQ(proc->threads, nullptr);
    EXPECT_EQ(proc->allocs, nullptr);
    ASSERT_EQ(proc->dead, userThread);
    EXPECT_EQ(proc->dead->nextDead, nullptr);
    EXPECT_EQ(Res_GetDescFromRD(static_cast<ResDesc>(kb)), nullptr);
    EXPECT_NE(Res_GetDescFromRD(other), nullptr);
    EXPECT_NE(Res_GetDescFromRD(TERM), nullptr);
    EXPECT_EQ(QueueWaitingPos, 0);
    for (uint16_t i = 0; i < QueueNormalPos; i++) EXPECT_NE(Queued(i)->proc, proc);
    EXPECT_EQ(QueueNormalPos, 1);  // thread 0 remains
    EXPECT_EQ(Queued(0), thread0);
    // Both user stacks and the ualloc block are freed in the process's context, the
    // image only unmapped.
    ASSERT_EQ(FakeScall_Wcon.size(), 4u);
    EXPECT_EQ(FakeScall_Wcon[0].virt, stack - 0x1000);  // the block: a guard page below the stack's base
    for (int i = 0; i < 4; i++) EXPECT_EQ(FakeScall_Wcon[i].context, gone) << i;
    for (int i = 0; i < 3; i++) EXPECT_FALSE(FakeScall_Wcon[i].unmap) << i;
    EXPECT_EQ(FakeScall_Wcon[2].virt, static_cast<uint64_t>(mem));
    EXPECT_TRUE(FakeScall_Wcon[3].unmap);
    EXPECT_EQ(FakeScall_Wcon[3].virt, Addr(Image));
    for (uint64_t addr : {Addr(Image), stack, static_cast<uint64_t>(mem)}) EXPECT_FALSE(Sched_IsMemMapped(proc, addr));
}

TEST_F(ScallTest, EndThreadRemovesTheLiveRecordByID) {
    ASSERT_EQ(Call(3, 0x1000, Addr(Image) + 18), 0);
    ASSERT_EQ(Call(3, 0x1000, Addr(Image) + 18), 0);
    // Normal queue: thread 0, A (userThread), B, C.
    Thread* b = Queued(2);
    Thread* c = Queued(3);
    EXPECT_EQ(Sched_EndThread(Snapshot(1)), 0);  // B, through its stale snapshot
    ASSERT_EQ(QueueNormalPos, 3);
    EXPECT_EQ(QueueNormal[2], c);
    EXPECT_EQ(c->QueueIdx, 2);
    EXPECT_EQ(QueueNormal[3], nullptr);
    EXPECT_EQ(proc->threads->size, 2u);
    // A record whose ID is not listed changes nothing.
    EXPECT_EQ(Sched_EndThread(b), -1);
    EXPECT_EQ(QueueNormalPos, 3);
    EXPECT_EQ(proc->threads->size, 2u);
}

}  // namespace
