// Hostile calls from a fixed-seed generator: every call number and out-of-range ones, with
// pointers at 0, the kernel half, non-canonical addresses, the image's edges, just past and
// into freed blocks and into other threads' stacks; huge and wrapping lengths; own, closed,
// foreign, negative and huge descriptors; malformed paths and names; bad thread entries
// and stack sizes; and SYSCALL with a stack pointer that is not the caller's stack.
//
// The program keeps a model of what it holds (regions, descriptors, threads) and checks
// every result against what the call must answer for it. It holds at most 16 blocks of at
// most 64 KiB, 8 descriptors and 4 threads at a time, well inside a process's share.
// The first failures are printed one per line, then one line per kind of call, the line
// "fuzz: N calls, N passed, N failed" and a verdict. Another process holds descriptor 3
// meanwhile.
//
// The call count and seed can be set by a program that includes this file.
#include "../hostile/callOnStack.h"
#include "nimb.h"

#ifndef FUZZ_CALLS
#define FUZZ_CALLS 100000
#endif
#ifndef FUZZ_SEED
#define FUZZ_SEED 0x243F6A8885A308D3ull
#endif
#ifndef FUZZ_KINDS
#define FUZZ_KINDS 0x3FF  // one bit per kind of call, in the order of Kind
#endif
#ifndef FUZZ_NAME
#define FUZZ_NAME "fuzz"
#endif

extern "C" {
void Fuzz_ParkedThread();
extern volatile uint64_t Fuzz_ParkedCount;
extern volatile uint64_t Fuzz_ParkedBases[16];
}

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t MAIN_STACK_SIZE = 0x4000;
constexpr uint64_t PARKED_STACK_SIZE = 0x2000;
constexpr uint64_t FOREIGN = 3;  // the holder's descriptor
constexpr uint64_t KERNEL_IMAGE = 0xffffffff80000000;
constexpr uint64_t DIRECT_MAP = 0xffff800000000000;
constexpr uint64_t LOW_HALF_END = 0x800000000000;
constexpr uint64_t MAX_STACK = 0x40000000;  // 1 GiB
constexpr uint64_t MIN_STACK = 512;
constexpr uint64_t STACK_ROOM = 288;
constexpr int MAX_BLOCKS = 16;
constexpr uint64_t MAX_BLOCK_SIZE = 0x10000;
constexpr int MAX_OPEN = 8;
constexpr int MAX_CLOSED = 16;
constexpr int MAX_FREED = 16;
constexpr int MAX_PARKED = 3;
constexpr int PRINTED_FAILURES = 40;

// ---- The generator ------------------------------------------------------------------

uint64_t Seed = FUZZ_SEED;

uint64_t Next() {  // xorshift64*
    Seed ^= Seed >> 12;
    Seed ^= Seed << 25;
    Seed ^= Seed >> 27;
    return Seed * 0x2545F4914F6CDD1Dull;
}
uint64_t Below(uint64_t n) {
    return n == 0 ? 0 : Next() % n;
}
bool OneIn(uint64_t n) {
    return Below(n) == 0;
}

// ---- What the program holds ---------------------------------------------------------

struct Block {
    uint64_t virt, size;
};
enum Node : int { NO_NODE = -1, ROOT = 0, UI = 1, TERMINAL = 2, SERIAL_NODE = 3, KEYBOARD = 4 };
struct OpenDesc {
    uint64_t number;
    Node node;
};

Block Blocks[MAX_BLOCKS];
int BlockCount = 0;
uint64_t Freed[MAX_FREED];
int FreedCount = 0;
OpenDesc Open[MAX_OPEN];
int OpenCount = 0;
uint64_t Closed[MAX_CLOSED];
int ClosedCount = 0;
uint64_t MainBase = 0;
uint64_t ParkedBase[MAX_PARKED];
int Parked = 0;
char ImageScratch[512];
char* StackScratch = nullptr;  // in main's frame
constexpr uint64_t STACK_SCRATCH_SIZE = 512;

uint64_t ImageSureEnd() {
    return reinterpret_cast<uint64_t>(Kit_ImageEnd);
}
uint64_t PageUp(uint64_t v) {
    return (v + PAGE - 1) & ~(PAGE - 1);
}

// A region: bytes [first, sureEnd) surely belong to it; [sureEnd, end) may (the rest of
// its last page).
struct Region {
    uint64_t first, sureEnd, end;
};

int Regions(Region* out) {
    int n = 0;
    out[n++] = {0x1000, ImageSureEnd(), PageUp(ImageSureEnd())};
    out[n++] = {MainBase, MainBase + MAIN_STACK_SIZE, MainBase + MAIN_STACK_SIZE};
    for (int i = 0; i < Parked; i++)
        out[n++] = {ParkedBase[i], ParkedBase[i] + PARKED_STACK_SIZE, ParkedBase[i] + PARKED_STACK_SIZE};
    for (int i = 0; i < BlockCount; i++)
        out[n++] = {Blocks[i].virt, Blocks[i].virt + Blocks[i].size, Blocks[i].virt + PageUp(Blocks[i].size)};
    return n;
}

enum class Buffer { VALID, INVALID, UNSURE };

// VALID: every byte lies in the sure part of one region. INVALID: some byte lies in no
// region at all. UNSURE: the answer depends on page rounding or on regions that touch.
Buffer Classify(uint64_t addr, uint64_t length) {
    Region r[4 + MAX_PARKED + MAX_BLOCKS];
    int n = Regions(r);
    uint64_t last = addr;
    bool wraps = false;
    if (length != 0) {
        wraps = length - 1 > UINT64_MAX - addr;
        last = addr + (length - 1);
    }
    for (int i = 0; i < n; i++)
        if (!wraps && r[i].first <= addr && last < r[i].sureEnd) return Buffer::VALID;
    // Walk the bytes region by region; a byte outside every region decides.
    uint64_t at = addr;
    for (int steps = 0; steps <= n; steps++) {
        int in = -1;
        for (int i = 0; i < n; i++)
            if (r[i].first <= at && at < r[i].end) in = i;
        if (in < 0) return Buffer::INVALID;
        uint64_t endLast = r[in].end - 1;
        if (!wraps && last <= endLast) return Buffer::UNSURE;
        if (r[in].end == 0) return Buffer::UNSURE;
        at = r[in].end;
    }
    return Buffer::UNSURE;
}

// ---- Resources and paths, as the kernel's tree has them -----------------------------

struct NodeInfo {
    const char* name;
    Node parent;
    uint32_t datSize;
    bool sink;
};
constexpr NodeInfo Nodes[5] = {
    {"", NO_NODE, 0, false}, {"UI", ROOT, 0, false},     {"Terminal", UI, 1, true},
    {"Serial", UI, 1, true}, {"Keyboard", UI, 2, false},
};

Node Child(Node parent, const char* name, size_t length) {
    for (int i = 1; i < 5; i++) {
        if (Nodes[i].parent != parent || strlen(Nodes[i].name) != length) continue;
        if (memcmp(Nodes[i].name, name, length) == 0) return static_cast<Node>(i);
    }
    return NO_NODE;
}

// What a path of length bytes names. The generator never writes '}', so a '{' always opens
// a token that never closes.
Node Resolve(const char* path, size_t length) {
    size_t n = 0;
    while (n < length && path[n] != '\0') n++;
    for (size_t i = 0; i < n; i++)
        if (path[i] == '{') return NO_NODE;
    Node at = ROOT;
    size_t start = 0;
    for (size_t i = 0; i <= n; i++) {
        char c = i == n ? '\0' : path[i];
        if (c == '>' || c == '\0') {
            at = Child(at, path + start, i - start);
            if (at == NO_NODE || c == '\0') return at;
            start = i + 1;
        } else if (c == '<') {
            if (Nodes[at].parent != NO_NODE) at = Nodes[at].parent;
            start = i + 1;
        } else if (c == '!') {
            at = ROOT;
            start = i + 1;
        }
    }
    return at;
}

const char* const Pieces[] = {"UI",  "Terminal",    "Serial",    "Keyboard", ">",         ">", "<",
                              "!",   "{",           "ui",        "Term",     "Keyboard ", " ", "x",
                              "UI>", "UI>Keyboard", "UI>Serial", "!UI>",     "<"};

const char* const Named[] = {"UI",           "UI>Terminal", "UI>Serial",       "UI>Keyboard",
                             "!UI>Serial",   "<UI>Serial",  "UI><UI>Keyboard", "UI>Keyboard<Keyboard>Terminal",
                             "!!UI>Terminal"};

// A path of 0 to about 300 bytes into dest (which has room for 320): a quarter of them
// name a resource (perhaps with junk after a NUL), the rest are pieces put together.
size_t MakePath(char* dest) {
    size_t n = 0;
    if (OneIn(4)) {
        const char* named = Named[Below(sizeof(Named) / sizeof(Named[0]))];
        for (; named[n] != '\0'; n++) dest[n] = named[n];
        if (OneIn(3)) {
            dest[n++] = '\0';
            for (uint64_t junk = Below(20); junk > 0; junk--) dest[n++] = static_cast<char>('a' + Below(26));
        }
        return n;
    }
    uint64_t parts = Below(9);
    if (OneIn(20)) parts = 40;
    for (uint64_t p = 0; p < parts && n < 300; p++) {
        if (OneIn(6)) {
            char c = static_cast<char>(Below(256));
            if (c == '}') c = '~';
            dest[n++] = c;
            continue;
        }
        const char* piece = Pieces[Below(sizeof(Pieces) / sizeof(Pieces[0]))];
        for (size_t i = 0; piece[i] != '\0' && n < 300; i++) dest[n++] = piece[i];
    }
    return n;
}

// ---- Checking -----------------------------------------------------------------------

enum Kind { K_PUT, K_GET, K_GETDESC, K_REMDESC, K_UALLOC, K_UFREE, K_THREAD, K_SLEEP, K_UNKNOWN, K_RSP, K_COUNT };
const char* const KindNames[K_COUNT] = {"put",   "get",       "GetDesc", "RemDesc",    "ualloc",
                                        "ufree", "addThread", "sleep",   "bad number", "bad RSP"};
uint64_t Calls[K_COUNT];
uint64_t Failures[K_COUNT];
uint64_t Passed = 0, Failed = 0, CallIndex = 0;
uint64_t Opened = 0, Taken = 0;  // descriptors and blocks the run was given

void Record(Kind kind, bool ok, uint64_t number, uint64_t a, uint64_t b, uint64_t c, int64_t got,
            const char* expected) {
    Calls[kind]++;
    if (ok) {
        Passed++;
        return;
    }
    Failed++;
    Failures[kind]++;
    if (Failed <= PRINTED_FAILURES)
        printOn(SERIAL, "FAIL - call %lu: %s(0x%lX, 0x%lX, 0x%lX) [number 0x%lX] gave %ld, expected %s\n", CallIndex,
                KindNames[kind], a, b, c, number, got, expected);
}

void Expect(Kind kind, uint64_t number, uint64_t a, uint64_t b, uint64_t c, int64_t got, int64_t expected) {
    char text[24];
    format(text, sizeof(text), "%ld", expected);
    Record(kind, got == expected, number, a, b, c, got, text);
}

// ---- Arguments ----------------------------------------------------------------------

uint64_t KernelAddress() {
    switch (Below(6)) {
    case 0: return KERNEL_IMAGE + Below(0x400000);
    case 1: return DIRECT_MAP + Below(0x40000000);
    case 2: return 0xffffffff7fe00000 + Below(0x200000);
    case 3: return ~0ull - Below(64);
    case 4: return 0xffff800040000000 + Below(0x100000);
    default: return 0xffff800000000000 | Next();
    }
}

uint64_t NonCanonical() {
    switch (Below(4)) {
    case 0: return LOW_HALF_END + Below(0x1000);
    case 1: return 0x8000000000000000ull + Below(0x10000);
    case 2: return 0x0000800000000000ull | (Next() & 0x00007FFFFFFFFFFFull) | 0x1000000000000ull;
    default: return 0x7FFFFFFFFFFF0000ull + Below(0x20000);
    }
}

// Somewhere in the program's own memory; writable only where nothing of value lives.
uint64_t OwnAddress(bool forWriting, uint64_t room) {
    uint64_t pick = Below(forWriting ? 4 : 5);
    if (room > 256) room = 256;
    switch (pick) {
    case 0: return reinterpret_cast<uint64_t>(ImageScratch) + Below(sizeof(ImageScratch) - room);
    case 1: return reinterpret_cast<uint64_t>(StackScratch) + Below(STACK_SCRATCH_SIZE - room);
    case 2:
        if (Parked > 0) return ParkedBase[Below(Parked)] + Below(0x800);
        return reinterpret_cast<uint64_t>(ImageScratch);
    case 3:
        if (BlockCount > 0) {
            Block& b = Blocks[Below(BlockCount)];
            if (b.size > room) return b.virt + Below(b.size - room);
        }
        return reinterpret_cast<uint64_t>(ImageScratch);
    default: return 0x1000 + Below(ImageSureEnd() - 0x1000 - room);
    }
}

// Anything at all, mostly hostile.
uint64_t AnyAddress() {
    switch (Below(16)) {
    case 0: return Below(0x1000);
    case 1: return KernelAddress();
    case 2: return NonCanonical();
    case 3: return 0x1000 - Below(16);                 // just below the image
    case 4: return ImageSureEnd() - Below(8);          // the image's last bytes
    case 5: return PageUp(ImageSureEnd()) - Below(8);  // the end of its last page
    case 6: return PageUp(ImageSureEnd()) + Below(0x10000);
    case 7:
        if (BlockCount > 0) {
            Block& b = Blocks[Below(BlockCount)];
            return b.virt + (OneIn(2) ? b.size : PageUp(b.size)) - Below(4);  // just past a block
        }
        return 0x1000;
    case 8:
        if (FreedCount > 0) return Freed[Below(FreedCount)] + Below(0x100);
        return 0;
    case 9: return MainBase - Below(0x10000);  // below its own stack
    case 10: return MainBase + MAIN_STACK_SIZE + Below(0x8000);
    case 11: return MainBase - 0x8000 + Below(0x4000);  // where another program's stack once was
    case 12: return Next();
    default: return OwnAddress(false, 16);
    }
}

uint64_t AnyLength() {
    switch (Below(10)) {
    case 0: return 0;
    case 1: return ~0ull - Below(16);
    case 2: return 1ull << (32 + Below(31));
    case 3: return 0x100000 + Below(0x100000);
    case 4: return Next();
    default: return Below(64);
    }
}

// A length that makes addr + length wrap past the top of the address space.
uint64_t WrappingLength(uint64_t addr) {
    return (~addr + 2) + Below(0x1000);
}

uint64_t AnyDesc() {
    switch (Below(14)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return FOREIGN;
    case 4:
    case 5:
    case 6:
        if (OpenCount > 0) return Open[Below(OpenCount)].number;
        return 4 + Below(12);
    case 7:
        if (ClosedCount > 0) return Closed[Below(ClosedCount)];
        return 5000 + Below(100);
    case 8: return 4 + Below(40);
    case 9: return ~0ull - Below(4);  // negative
    case 10: return 0xFFFFFFFFull - Below(4);
    case 11: return (Next() << 32) | (0x80000000ull + Below(0x1000));  // no low half ever opened
    case 12: return 8190 + Below(4);
    default: return 0x80000000ull | Next() >> 33;
    }
}

int OpenIndex(uint64_t number) {
    for (int i = 0; i < OpenCount; i++)
        if (Open[i].number == number) return i;
    return -1;
}

// The resource behind a descriptor this process may use, or NO_NODE.
Node Usable(uint64_t desc) {
    if (desc == 0) return TERMINAL;
    if (desc == 1) return SERIAL_NODE;
    int i = OpenIndex(desc);
    return i < 0 ? NO_NODE : Open[i].node;
}

void Forget(uint64_t* list, int* count, int max, uint64_t value) {
    if (*count < max) {
        list[(*count)++] = value;
    } else {
        list[Below(max)] = value;
    }
}

// ---- One call of each kind ----------------------------------------------------------

// An address and length for a buffer the call may only read, with its class (never UNSURE).
Buffer ReadBuffer(uint64_t* addr, uint64_t* length, bool mayBeValid) {
    for (int tries = 0; tries < 8; tries++) {
        if (mayBeValid && OneIn(3)) {
            *length = Below(48);
            *addr = OwnAddress(false, *length);
        } else {
            *addr = AnyAddress();
            *length = OneIn(8) ? WrappingLength(*addr) : AnyLength();
        }
        Buffer b = Classify(*addr, *length);
        if (b == Buffer::VALID && !mayBeValid) continue;
        if (b != Buffer::UNSURE) return b;
    }
    *addr = KernelAddress();
    *length = 1 + Below(16);
    return Buffer::INVALID;
}

void DoPut() {
    uint64_t desc = AnyDesc();
    Node node = Usable(desc);
    // Nothing reaches the screen or the serial line: a readable buffer goes only with
    // descriptors without a sink, or with no bytes, and never to SERIAL (its prefix would).
    bool quiet = desc != 1 && (node == NO_NODE || !Nodes[node].sink);
    uint64_t addr, length;
    Buffer b = ReadBuffer(&addr, &length, desc != 1);
    if (b == Buffer::VALID && !quiet) length = 0;
    if (b == Buffer::VALID && desc == 1) {
        addr = KernelAddress();
        b = Buffer::INVALID;
    }
    int64_t expected;
    if (b == Buffer::INVALID)
        expected = -1;
    else if (desc == PROC_NAME)
        expected = length > 29 ? -1 : 0;
    else
        expected = node == NO_NODE ? -1 : 0;
    Expect(K_PUT, CALL_PUT, desc, addr, length, put(desc, reinterpret_cast<void*>(addr), length), expected);
}

void DoGet() {
    uint64_t desc = AnyDesc();
    Node node = desc == PROC_NAME ? NO_NODE : Usable(desc);
    uint32_t size = node == NO_NODE ? 2 : Nodes[node].datSize;
    uint64_t addr = 0;
    Buffer b = Buffer::INVALID;
    // Bytes are copied only into places that hold nothing of value.
    addr = AnyAddress();
    b = Classify(addr, size);
    if (b != Buffer::INVALID || OneIn(2)) {
        addr = OwnAddress(true, 2);
        b = Buffer::VALID;
    }
    int64_t expected = node == NO_NODE || b == Buffer::INVALID ? -1 : 0;
    Expect(K_GET, CALL_GET, desc, addr, 0, get(desc, reinterpret_cast<void*>(addr)), expected);
}

void AddOpen(uint64_t number, Node node) {
    if (OpenCount < MAX_OPEN) Open[OpenCount++] = {number, node};
}

void CloseOne(int i) {
    uint64_t number = Open[i].number;
    Expect(K_REMDESC, CALL_REM_DESC, number, 0, 0, RemDesc(number), 0);
    Open[i] = Open[--OpenCount];
    Forget(Closed, &ClosedCount, MAX_CLOSED, number);
}

void DoGetDesc() {
    if (OpenCount >= MAX_OPEN - 1) CloseOne(static_cast<int>(Below(OpenCount)));
    uint64_t addr, length;
    char* dest = nullptr;
    if (OneIn(3)) {
        ReadBuffer(&addr, &length, false);
        if (OneIn(3)) length = (Next() << 32) | (256 + Below(0x10000));  // too long in its low half
    } else {
        // A path of the generator's making, in one of the writable places.
        char path[320];
        length = MakePath(path);
        uint64_t room = length > 256 ? 256 : length;
        addr = OwnAddress(true, room);
        dest = reinterpret_cast<char*>(addr);
        if (length > room) {
            dest = ImageScratch;  // long ones only fit the image's scratch area
            addr = reinterpret_cast<uint64_t>(dest);
            if (length > sizeof(ImageScratch)) length = sizeof(ImageScratch);
        }
        memcpy(dest, path, length);
    }
    uint32_t low = static_cast<uint32_t>(length);
    if ((length >> 32) != 0 && low <= 255) return;  // only the low half counts: not a hostile length
    Buffer b = low > 255 ? Buffer::INVALID : Classify(addr, low);
    if (b == Buffer::UNSURE) return;
    int64_t got = GetDesc(reinterpret_cast<const char*>(addr), length);
    if (low > 255 || b == Buffer::INVALID) {
        Expect(K_GETDESC, CALL_GET_DESC, addr, length, 0, got, -1);
        return;
    }
    Node node = Resolve(reinterpret_cast<const char*>(addr), low);
    if (node == NO_NODE) {
        Expect(K_GETDESC, CALL_GET_DESC, addr, length, 0, got, -2);
        return;
    }
    // A new number, never one that someone holds.
    bool fresh = got >= 3 && got != static_cast<int64_t>(FOREIGN) && got < 0xFFFFFFFF &&
                 OpenIndex(static_cast<uint64_t>(got)) < 0;
    Record(K_GETDESC, fresh, CALL_GET_DESC, addr, length, 0, got, "a fresh descriptor");
    if (got >= 3) AddOpen(static_cast<uint64_t>(got), node);
    Opened += got >= 3;
}

void DoRemDesc() {
    if (OpenCount > 0 && OneIn(3)) {
        CloseOne(static_cast<int>(Below(OpenCount)));
        return;
    }
    uint64_t desc = AnyDesc();
    // An own number with high bits set names no descriptor: the whole 64 bits are compared.
    if (OpenCount > 0 && OneIn(6)) desc = ((1 + Below(0xFFFF)) << 32) | Open[Below(OpenCount)].number;
    int i = OpenIndex(desc);
    int64_t got = RemDesc(desc);
    Expect(K_REMDESC, CALL_REM_DESC, desc, 0, 0, got, i < 0 ? -1 : 0);
    if (i >= 0) {
        Open[i] = Open[--OpenCount];
        Forget(Closed, &ClosedCount, MAX_CLOSED, desc);
    }
}

bool Overlaps(uint64_t virt, uint64_t size) {
    Region r[4 + MAX_PARKED + MAX_BLOCKS];
    int n = Regions(r);
    uint64_t end = virt + PageUp(size);
    for (int i = 0; i < n; i++)
        if (virt < r[i].end && r[i].first < end) return true;
    return false;
}

// A new block reads as zero at both ends and once in every page.
bool ReadsZero(const volatile uint8_t* p, uint64_t size) {
    if (p[0] != 0 || p[size - 1] != 0) return false;
    for (uint64_t off = 0; off < size; off += PAGE)
        if (p[off] != 0 || p[off + (size - off < PAGE ? size - off : PAGE) - 1] != 0) return false;
    return true;
}

void FreeBlock(int i) {
    uint64_t virt = Blocks[i].virt;
    Expect(K_UFREE, CALL_UFREE, virt, 0, 0, ufree(reinterpret_cast<void*>(virt)), 0);
    Blocks[i] = Blocks[--BlockCount];
    Forget(Freed, &FreedCount, MAX_FREED, virt);
}

void DoUalloc() {
    uint64_t size;
    bool huge = OneIn(3);
    if (huge) {
        switch (Below(6)) {
        case 0: size = ~0ull - Below(PAGE); break;  // wraps when rounded up
        case 1: size = 1ull << (40 + Below(24)); break;
        case 2: size = 0x8000000000000000ull; break;
        case 3: size = LOW_HALF_END - Below(PAGE); break;
        case 4: size = Next() | (1ull << 45); break;
        default: size = 0; break;
        }
    } else {
        if (BlockCount >= MAX_BLOCKS) FreeBlock(static_cast<int>(Below(BlockCount)));
        size = OneIn(4) ? PAGE * (1 + Below(16)) : 1 + Below(OneIn(4) ? MAX_BLOCK_SIZE : 300);
    }
    uint64_t got = reinterpret_cast<uint64_t>(ualloc(size));
    if (huge) {
        Expect(K_UALLOC, CALL_UALLOC, size, 0, 0, static_cast<int64_t>(got), 0);
        if (got != 0) ufree(reinterpret_cast<void*>(got));
        return;
    }
    bool own = got != 0 && got < LOW_HALF_END && !Overlaps(got, size);
    Record(K_UALLOC, own, CALL_UALLOC, size, 0, 0, static_cast<int64_t>(got), "a new block of its own");
    if (!own) return;
    Blocks[BlockCount++] = {got, size};
    Taken++;
    if (!ReadsZero(reinterpret_cast<const volatile uint8_t*>(got), size))
        Record(K_UALLOC, false, CALL_UALLOC, size, 0, 0, static_cast<int64_t>(got), "a block that reads as zero");
    memset(reinterpret_cast<void*>(got), 0x5A, size < 64 ? size : 64);
}

int BlockAt(uint64_t virt) {
    for (int i = 0; i < BlockCount; i++)
        if (Blocks[i].virt == virt) return i;
    return -1;
}

void DoUfree() {
    if (BlockCount > 0 && OneIn(3)) {
        FreeBlock(static_cast<int>(Below(BlockCount)));
        return;
    }
    uint64_t addr;
    switch (Below(6)) {
    case 0: addr = 0x1000; break;  // the image
    case 1:
        addr = BlockCount > 0 ? Blocks[Below(BlockCount)].virt + 1 + Below(PAGE) : 0;  // inside a block
        break;
    case 2: addr = MainBase + Below(MAIN_STACK_SIZE); break;
    case 3: addr = FreedCount > 0 ? Freed[Below(FreedCount)] : 0x2000; break;
    default: addr = AnyAddress(); break;
    }
    int i = BlockAt(addr);
    int64_t got = ufree(reinterpret_cast<void*>(addr));
    Expect(K_UFREE, CALL_UFREE, addr, 0, 0, got, i < 0 ? -1 : 0);
    if (i >= 0 && got == 0) {
        Blocks[i] = Blocks[--BlockCount];
        Forget(Freed, &FreedCount, MAX_FREED, addr);
    }
}

// Waits for the newest parked thread to note its stack.
bool AwaitParked() {
    for (int i = 0; i < 200 && Fuzz_ParkedCount <= static_cast<uint64_t>(Parked); i++) sleep(2);
    if (Fuzz_ParkedCount <= static_cast<uint64_t>(Parked)) return false;
    ParkedBase[Parked] = Fuzz_ParkedBases[Parked];
    Parked++;
    return true;
}

void DoAddThread() {
    uint64_t size = PARKED_STACK_SIZE;
    uint64_t entry = reinterpret_cast<uint64_t>(Fuzz_ParkedThread);
    bool badSize = OneIn(2), badEntry = !badSize || OneIn(3);
    if (Parked < MAX_PARKED && OneIn(200)) badSize = badEntry = false;
    if (badSize) {
        switch (Below(7)) {
        case 0: size = 0; break;
        case 1: size = Below(MIN_STACK); break;
        case 2: size = MAX_STACK + 1 + Below(PAGE); break;
        case 3: size = ~0ull - Below(PAGE); break;
        case 4: size = 1ull << (31 + Below(33)); break;
        case 5: size = MIN_STACK - 1; break;
        default: size = Next() | (1ull << 40); break;
        }
    }
    if (badEntry) entry = OneIn(2) ? KernelAddress() : NonCanonical();
    int64_t got = addThread(size, reinterpret_cast<ThreadEntry>(entry));
    bool good = !badSize && !badEntry;
    Expect(K_THREAD, CALL_ADD_THREAD, size, entry, 0, got, good ? 0 : -1);
    if (good && got == 0 && !AwaitParked())
        Record(K_THREAD, false, CALL_ADD_THREAD, size, entry, 0, got, "a thread that runs");
}

void DoSleep() {
    uint64_t ticks = Below(2);
    int64_t got = sleep(ticks);
    Record(K_SLEEP, got == 0 || got == -1, CALL_SLEEP, ticks, 0, 0, got, "0 or -1");
}

void DoUnknown() {
    uint64_t number;
    switch (Below(5)) {
    case 0: number = 9 + Below(8); break;
    case 1: number = ~0ull - Below(4); break;
    case 2: number = (1ull << 32) + Below(9); break;  // a valid number in its low half
    case 3: number = 0x8000000000000000ull + Below(9); break;
    default: number = Next() | (1ull << 20); break;
    }
    uint64_t a = Next(), b = Next(), c = Next();
    Expect(K_UNKNOWN, number, a, b, c, Nimb_Syscall(number, a, b, c), -1);
}

// A stack pointer that is not a usable place in this thread's own stack.
uint64_t HostileRsp() {
    switch (Below(12)) {
    case 0: return 0;
    case 1: return Below(0x1000);
    case 2: return KernelAddress();
    case 3: return NonCanonical();
    case 4: return 0x1000 + Below(ImageSureEnd() - 0x1000);  // the image
    case 5: return BlockCount > 0 ? Blocks[Below(BlockCount)].virt + 512 : 0x1800;
    case 6: return Parked > 0 ? ParkedBase[Below(Parked)] + 0x1000 : 0x1800;  // another thread's stack
    case 7: return MainBase + Below(STACK_ROOM - 16);                         // no room below
    case 8: return MainBase + MAIN_STACK_SIZE + 8 + Below(0x1000);            // above its top
    case 9: return MainBase - 8 - Below(0x1000);                              // below its base
    case 10: return FreedCount > 0 ? Freed[Below(FreedCount)] + 0x800 : 0;
    default: return Next();
    }
}

void DoHostileRsp() {
    uint64_t rsp = HostileRsp();
    uint64_t number = Below(11);  // the exit included: it must not end anything
    uint64_t a = Below(2) ? Next() : Below(8), b = OneIn(2) ? OwnAddress(false, 16) : Next(), c = Below(32);
    if (number == CALL_UALLOC) a = 0x1000;
    if (number == CALL_ADD_THREAD) b = reinterpret_cast<uint64_t>(Fuzz_ParkedThread), a = 0x1000;
    if (number == CALL_SLEEP) a = 1;
    Expect(K_RSP, number, rsp, a, b, CallOnStack(rsp, number, a, b, c), -1);
}

void OneCall() {
    uint64_t pick = Below(1000);
    constexpr uint64_t starts[K_COUNT + 1] = {0, 180, 320, 480, 580, 690, 790, 880, 884, 890, 1000};
    for (int k = 0; k < K_COUNT; k++)
        if (pick >= starts[k] && pick < starts[k + 1] && !(FUZZ_KINDS & (1u << k))) return;
    if (pick < 180)
        DoPut();
    else if (pick < 320)
        DoGet();
    else if (pick < 480)
        DoGetDesc();
    else if (pick < 580)
        DoRemDesc();
    else if (pick < 690)
        DoUalloc();
    else if (pick < 790)
        DoUfree();
    else if (pick < 880)
        DoAddThread();
    else if (pick < 884)
        DoSleep();
    else if (pick < 890)
        DoUnknown();
    else
        DoHostileRsp();
}

// Gives back what the run holds and checks the kernel still serves this process.
void Finish() {
    while (BlockCount > 0) FreeBlock(BlockCount - 1);
    while (OpenCount > 0) CloseOne(OpenCount - 1);
    Expect(K_PUT, CALL_PUT, PROC_NAME, 0, 0, put(PROC_NAME, FUZZ_NAME, strlen(FUZZ_NAME)), 0);
    int64_t kb = GetDesc("UI>Keyboard");
    Record(K_GETDESC, kb >= 3 && kb != static_cast<int64_t>(FOREIGN), CALL_GET_DESC, 0, 0, 0, kb,
           "a descriptor after the run");
    KeyRecord key;
    Expect(K_GET, CALL_GET, kb, 0, 0, get(kb, &key), 0);
    Expect(K_REMDESC, CALL_REM_DESC, kb, 0, 0, RemDesc(kb), 0);
    void* block = ualloc(3 * PAGE);
    Record(K_UALLOC, block != nullptr, CALL_UALLOC, 3 * PAGE, 0, 0, reinterpret_cast<int64_t>(block),
           "a block after the run");
    if (block != nullptr) Expect(K_UFREE, CALL_UFREE, 0, 0, 0, ufree(block), 0);
}

}  // namespace

int main() {
    char scratch[STACK_SCRATCH_SIZE];
    memset(scratch, 0, sizeof(scratch));
    StackScratch = scratch;
    MainBase = Kit_MainStackBase;
    put(PROC_NAME, FUZZ_NAME, strlen(FUZZ_NAME));
    sleep(50);  // the holder opens its descriptor meanwhile
    printOn(SERIAL, "fuzz: seed 0x%lX, %lu calls\n", static_cast<uint64_t>(FUZZ_SEED),
            static_cast<uint64_t>(FUZZ_CALLS));
    // One parked thread from the start, so that other threads' stacks are in play.
    if (addThread(PARKED_STACK_SIZE, Fuzz_ParkedThread) != 0 || !AwaitParked())
        printOn(SERIAL, "FAIL - the first parked thread did not start\n");
    for (CallIndex = 0; CallIndex < FUZZ_CALLS; CallIndex++) OneCall();
    Finish();
    for (int k = 0; k < K_COUNT; k++)
        printOn(SERIAL, "fuzz: %s: %lu calls, %lu failed\n", KindNames[k], Calls[k], Failures[k]);
    printOn(SERIAL, "fuzz: %lu descriptors opened, %lu blocks taken, %d threads started\n", Opened, Taken, Parked);
    printOn(SERIAL, "fuzz: %lu calls, %lu passed, %lu failed\n", Passed + Failed, Passed, Failed);
    printOn(SERIAL, "fuzz: %s\n", Failed == 0 ? "every call answered as it must" : "some calls answered wrongly");
    return Failed == 0 ? 0 : 1;
}
