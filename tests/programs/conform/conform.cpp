// Conformance: every system call against its documented results, failure codes included.
// Each check prints a line on serial; the last line is "N passed, N failed", and the exit
// code is the number of failures. A helper process holds descriptor 3 meanwhile.
#include "check.h"
#include "nimb.h"

extern "C" {
void Conform_CallKeepsRegisters();
// Declared as an array so that its name yields the address of the label, which Dispatch compares
// with RCX.
extern char Conform_AfterSyscall[];
// Registers as they stand after the call, indexed by their hardware numbers: 0 RAX, 1 RBX, 2 RCX,
// 3 RDX, 4 RSI, 5 RDI, 6 RBP, 7 RSP, then R8 to R15.
uint64_t Conform_After[16];
uint64_t Conform_RspBefore;
char Conform_Scratch[8];
}

constexpr uint64_t KERNEL_ADDR = 0xffffffff80000000;
constexpr uint64_t FOREIGN = 3;  // the helper's descriptor

// Rounds the image's end up to a whole page: 0x5001 becomes 0x6000, while 0x5000 stays as it is.
static uint64_t ImageEnd() {
    return (reinterpret_cast<uint64_t>(Kit_ImageEnd) + 0xFFF) & ~0xFFFull;
}

static void Names() {
    // 26 letters and 4 digits, one byte more than the longest name accepted. The array's NUL is
    // not counted in the length passed.
    const char thirty[] = "abcdefghijklmnopqrstuvwxyz0123";
    Check("put PROC_NAME of 30 bytes", put(PROC_NAME, thirty, 30), -1);
    Check("put PROC_NAME of 29 bytes", put(PROC_NAME, thirty, 29), 0);
    Check("put PROC_NAME conform", put(PROC_NAME, "conform", 7), 0);
    Check("put PROC_NAME from a kernel address", put(PROC_NAME, reinterpret_cast<void*>(KERNEL_ADDR), 4), -1);
}

static void Puts() {
    Check("put TERM hello", put(TERM, "hello\n", 6), 0);
    Check("put SERIAL hello", put(SERIAL, "hello\n", 6), 0);
    // Two bytes lie in the image's last page and two behind it, so a check of the start address
    // alone would let this through.
    Check("put straddling the image's end", put(TERM, reinterpret_cast<void*>(ImageEnd() - 2), 4), -1);
    Check("put from a kernel address", put(TERM, reinterpret_cast<void*>(KERNEL_ADDR), 4), -1);
    Check("put below the image", put(TERM, reinterpret_cast<void*>(0x10), 1), -1);
    // Start plus length wraps around to just below the start, so a test of the end address alone
    // would accept it.
    Check("put of a huge length", put(TERM, "x", ~0ull), -1);
    char onStack[4] = {'s', 't', 'k', '\n'};
    Check("put from the stack", put(TERM, onStack, 4), 0);
    Check("put running off the stack", put(TERM, onStack, 0x100000), -1);
    Check("put on a never-opened descriptor", put(5000, "x", 1), -1);
    Check("put of 0 bytes", put(TERM, "x", 0), 0);
}

static void Descriptors() {
    int64_t kb = GetDesc("UI>Keyboard");
    // The helper holds 3, so 4 is the next number; this relies on main having slept until the
    // helper opened its own.
    Check("GetDesc UI>Keyboard after the helper's", kb, 4);
    KeyRecord key = {'?', 0};
    Check("get keyboard", get(kb, &key), 0);
    Check("put on a foreign descriptor", put(FOREIGN, "x", 1), -1);
    Check("get on a foreign descriptor", get(FOREIGN, &key), -1);
    Check("RemDesc of a foreign descriptor", RemDesc(FOREIGN), -1);
    // A KeyRecord is longer than the one byte left in the image, so the result would run over the
    // end.
    Check("get into the image's last byte", get(kb, reinterpret_cast<void*>(ImageEnd() - 1)), -1);
    Check("get into a kernel address", get(kb, reinterpret_cast<void*>(KERNEL_ADDR)), -1);
    Check("get on PROC_NAME", get(PROC_NAME, &key), -1);
    Check("get on a never-opened descriptor", get(6000, &key), -1);
    Check("get on the terminal", get(TERM, &key), 0);

    char path[256];
    // The path has no NUL, so its length is passed explicitly. 256 bytes is refused as too long
    // (-1), while 255 is accepted as a length and fails only because nothing has that name (-2).
    memset(path, 'x', sizeof(path));
    Check("GetDesc of 256 bytes", GetDesc(path, 256), -1);
    Check("GetDesc of 255 bytes naming nothing", GetDesc(path, 255), -2);
    Check("GetDesc UI>Mouse", GetDesc("UI>Mouse"), -2);
    Check("GetDesc UI>Terminal>", GetDesc("UI>Terminal>"), -2);
    Check("GetDesc from a kernel address", GetDesc(reinterpret_cast<const char*>(KERNEL_ADDR), 5), -1);

    Check("RemDesc of an own descriptor", RemDesc(kb), 0);
    Check("RemDesc twice", RemDesc(kb), -1);
    // The freed number is skipped: with kb at 4, the new descriptor is 5.
    Check("numbers are not reused", GetDesc("UI>Keyboard"), kb + 1);
    Check("RemDesc of TERM", RemDesc(TERM), -1);
    Check("RemDesc of PROC_NAME", RemDesc(PROC_NAME), -1);
    Check("RemDesc of a never-opened number", RemDesc(7000), -1);
}

static void Memory() {
    char* block = static_cast<char*>(ualloc(100));
    CheckTrue("ualloc gives memory", block != nullptr);
    // The remaining checks all build on this block, so they are skipped without it.
    if (block == nullptr) return;
    memcpy(block, "heap\n", 5);
    Check("put from ualloc memory", put(TERM, block, 5), 0);
    // The straddling check below needs the block right behind the image's last page.
    CheckTrue("ualloc block lies right behind the image", reinterpret_cast<uint64_t>(block) == ImageEnd());
    // Both sides of the border are now mapped, yet a range that runs from the image into a block
    // is still refused.
    Check("put straddling image and ualloc block", put(TERM, reinterpret_cast<void*>(ImageEnd() - 2), 4), -1);
    Check("ufree", ufree(block), 0);
    Check("ufree twice", ufree(block), -1);
    // The stale pointer is only handed to the kernel, which must refuse it; the program itself no
    // longer reads through it.
    Check("put from freed memory", put(TERM, block, 5), -1);
    Check("ufree of the image", ufree(reinterpret_cast<void*>(0x1000)), -1);
    Check("ufree of another address", ufree(reinterpret_cast<void*>(0x1234)), -1);
    Check("ualloc of 0 bytes", reinterpret_cast<int64_t>(ualloc(0)), 0);
}

static volatile int Marker = 0;
static volatile char Order[4];
// Read and then written without a lock. This holds because the two sleepers wake about 40 ticks
// apart, at 20 and 60.
static volatile int OrderLength = 0;
// Starts at a value other than the expected 0, so the check can pass only once FastSleeper has
// stored its result.
static volatile int64_t SleepResult = -5;

NIMB_THREAD MarkThread() {
    Marker = 1;
    for (;;) sleep(1000);
}

NIMB_THREAD SlowSleeper() {
    sleep(60);
    int n = OrderLength;
    Order[n] = 'S';
    OrderLength = n + 1;
    for (;;) sleep(1000);
}

NIMB_THREAD FastSleeper() {
    SleepResult = sleep(20);
    int n = OrderLength;
    Order[n] = 'F';
    OrderLength = n + 1;
    for (;;) sleep(1000);
}

static volatile int OneTickSleeps = 0;

NIMB_THREAD Ticker() {
    for (;;) {
        sleep(1);
        OneTickSleeps = OneTickSleeps + 1;
    }
}

static void Threads() {
    Check("addThread with a 100-byte stack", addThread(100, MarkThread), -1);
    Check("addThread with a stack of 2^63 bytes", addThread(1ull << 63, MarkThread), -1);
    // Rounding this size up to whole pages would wrap to 0, so it tests more than the merely huge
    // 2^63 above.
    Check("addThread with a stack of 2^64-1 bytes", addThread(~0ull, MarkThread), -1);
    Check("addThread", addThread(0x1000, MarkThread), 0);
    sleep(10);
    Check("the new thread ran", Marker, 1);
    // The slow sleeper is started first, so the order "FS" can come only from the lengths of the
    // sleeps and not from the order of creation.
    Check("addThread slow sleeper", addThread(0x1000, SlowSleeper), 0);
    Check("addThread fast sleeper", addThread(0x1000, FastSleeper), 0);
    // Must outlast the longer sleep of 60 ticks, or the order would be read before both have
    // written.
    Check("sleep", sleep(120), 0);
    Check("sleepers woke", OrderLength, 2);
    CheckTrue("the shorter sleep woke first", Order[0] == 'F' && Order[1] == 'S');
    Check("sleep result in a thread", SleepResult, 0);
    // Each sleep waits for its ticks: while main sleeps 40, a thread sleeping 1 at a time
    // gets some turns, but no more than the ticks that passed (and a few for its turn).
    Check("addThread ticker", addThread(0x1000, Ticker), 0);
    // Lets the ticker get going before its count is taken; only the difference over the next 40
    // ticks is judged.
    sleep(5);
    int before = OneTickSleeps;
    Check("sleep of 40 ticks", sleep(40), 0);
    int passed = OneTickSleeps - before;
    printOn(SERIAL, "one-tick sleeps during a sleep of 40: %d\n", passed);
    CheckTrue("one-tick sleeps during a sleep of 40 ticks: 5 to 50", passed >= 5 && passed <= 50);
}

static void Dispatch() {
    Check("call number 9", Nimb_Syscall(9), -1);
    Check("call number 2^64-1", Nimb_Syscall(~0ull), -1);
    // The low 32 bits are 0, so a dispatcher that looked only at those would take this for call 0.
    Check("call number 2^32", Nimb_Syscall(1ull << 32), -1);
    // Fills Conform_After and Conform_RspBefore, so it must run before the checks below.
    Conform_CallKeepsRegisters();
    const uint64_t* a = Conform_After;
    Check("result in RAX", static_cast<int64_t>(a[0]), 0);
    CheckTrue("RBX, RBP, R8, R9, R12-R15 kept", a[1] == 0x1111111111111111 && a[6] == 0x2222222222222222 &&
                                                    a[8] == 0x8888888888888888 && a[9] == 0x9999999999999999 &&
                                                    a[12] == 0xCCCCCCCCCCCCCCCC && a[13] == 0xDDDDDDDDDDDDDDDD &&
                                                    a[14] == 0xEEEEEEEEEEEEEEEE && a[15] == 0xFFFFFFFFFFFFFFF0);
    CheckTrue("RDI, RSI, RDX, R10 kept",
              a[5] == 0 && a[4] == 0 && a[3] == reinterpret_cast<uint64_t>(Conform_Scratch) && a[10] == 0);
    CheckTrue("RSP kept", a[7] == Conform_RspBefore);
    // The syscall instruction itself puts the return address in RCX, so this register cannot keep
    // the caller's value.
    CheckTrue("RCX holds the return address", a[2] == reinterpret_cast<uint64_t>(Conform_AfterSyscall));
}

int main() {
    Names();
    Puts();
    sleep(50);  // the helper opens its descriptor meanwhile
    Descriptors();
    Memory();
    Threads();
    Dispatch();
    printOn(SERIAL, "%d passed, %d failed\n", Check_Passed, Check_Failed);
    // exit does not come back when it works, so the totals are printed before it and the FAIL line
    // after it appears only if it returned.
    int64_t result = exit(Check_Failed);
    printOn(SERIAL, "FAIL - exit returned %ld\n", result);
    return Check_Failed;
}
