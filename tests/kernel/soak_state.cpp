// Test image: what the kernel holds before and after its user programs. It notes the free
// allocation records, the page stack's position and every record in use at the end of
// start-up, waits until the programs have been started and have all ended, and then
// reports what is held that was not held before. The kernel threads started since (the
// cursor) account for their own records and small objects (as many as the watching
// thread took when it was made); pages the small-object allocator keeps as slabs, spares
// included, are no loss either, nor are blocks the record pool grew by. Anything else is
// left over:
//
//   soak_state: start: F free records, page stack at P of E (H in holes), S small objects
//   soak_state: end: F free records, page stack at P of E (H in holes), S small objects
//   soak_state: kernel threads since start: T, holding R records and P pages
//   soak_state: left over: R records, P pages, O small objects
//
// Then it ends QEMU with status 0 when nothing is left over, 1 otherwise.
#include "cpu.h"
#include "helpers/dynarr.h"
#include "kinit.h"
#include "ktest.h"
#include "mem/frames.h"
#include "mem/records.h"
#include "mem/small.h"
#include "mem/valloc.h"
#include "mem/wcon.h"
#include "printf.h"
#include "proc/sched.h"
#include "sched_timer.h"

namespace {

constexpr size_t MAX_HELD = 2048;
constexpr size_t MAX_THREADS = 16;
constexpr uint64_t PROGRAMS_DEADLINE = 60000;  // ticks to wait for the first program
constexpr uint64_t SETTLE_TICKS = 100;         // after the last program ended
constexpr size_t PRINTED_LEFTOVERS = 8;

struct Held {
    uint64_t start, context, pages;  // pages taken from the page stack (0 if not from it)
};

struct State {
    uint64_t freeRecords, stackAt, stackElements, smallObjects, slabPages, holeFrames;
    Held held[MAX_HELD];
    size_t heldCount;
    PID threadIDs[MAX_THREADS];
    size_t threadCount;
};

State Start, End;
uint64_t ObjectsPerKernelThread = 0;

uint64_t Now() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

uint64_t StackPages(const Mem_Allocation* rec) {
    if (rec->StackIdx == MEM_NOT_FROM_STACK) return 0;
    return Mem_RecordLength(rec) / MEM_PAGE_SIZE;
}

PCB* KernelProc() {
    return Sched_PCBFromPID(0);
}

// Interrupts off.
void Take(State* s) {
    s->freeRecords = 0;
    s->heldCount = 0;
    for (Mem_AllocationBlock* block = &InitialAllocBlock; block != nullptr; block = block->next) {
        s->freeRecords += block->lastPopped;
        for (uint16_t pos = block->lastPopped + 1; pos < MEM_BLOCK_SLOTS && s->heldCount < MAX_HELD; pos++) {
            Mem_Allocation* rec = Mem_SlotInUse(block, pos);
            s->held[s->heldCount++] = {rec->Start, rec->AllocContext, StackPages(rec)};
        }
    }
    s->stackAt = PagesStackAt;
    s->holeFrames = Mem_HoleFrames();
    s->stackElements = PagesStackElements;
    s->smallObjects = Mem_SmallLiveObjects();
    s->slabPages = Mem_SmallSlabPages();
    s->threadCount = 0;
    PCB* kernel = KernelProc();
    for (size_t i = 0; kernel != nullptr && i < kernel->threads->size && s->threadCount < MAX_THREADS; i++)
        s->threadIDs[s->threadCount++] = static_cast<Thread*>(kernel->threads->elements[i])->ID;
}

bool HeldAtStart(const Held& h) {
    for (size_t i = 0; i < Start.heldCount; i++)
        if (Start.held[i].start == h.start && Start.held[i].context == h.context) return true;
    return false;
}

bool HeldAtEnd(const Held& h) {
    for (size_t i = 0; i < End.heldCount; i++)
        if (End.held[i].start == h.start && End.held[i].context == h.context) return true;
    return false;
}

bool ThreadAtStart(PID id) {
    for (size_t i = 0; i < Start.threadCount; i++)
        if (Start.threadIDs[i] == id) return true;
    return false;
}

Thread* LiveRecord(PID id) {
    return Sched_FindQueued(id);
}

// The addresses that the kernel threads started since the start hold: live record,
// snapshot, stack, ring-0 stack.
size_t NewThreadAddresses(uint64_t* out, size_t max, size_t* threads) {
    size_t n = 0;
    *threads = 0;
    PCB* kernel = KernelProc();
    for (size_t i = 0; kernel != nullptr && i < kernel->threads->size; i++) {
        Thread* snapshot = static_cast<Thread*>(kernel->threads->elements[i]);
        if (ThreadAtStart(snapshot->ID) || n + 4 > max) continue;
        (*threads)++;
        out[n++] = reinterpret_cast<uint64_t>(snapshot);
        out[n++] = snapshot->stack.base;
        Thread* live = LiveRecord(snapshot->ID);
        if (live != nullptr) out[n++] = reinterpret_cast<uint64_t>(live);
        if (snapshot->KStackTop != 0) out[n++] = snapshot->KStackTop - 1;
    }
    return n;
}

bool Covers(const Held& h, const uint64_t* addrs, size_t n) {
    Mem_Allocation* rec = MemWCon_FindAlloc(h.start, h.context);
    if (rec == nullptr) return false;
    uint64_t length = Mem_RecordLength(rec);
    for (size_t i = 0; i < n; i++)
        if (h.context == 0 && h.start <= addrs[i] && addrs[i] - h.start < length) return true;
    return false;
}

// Whether a record holds one of the record pool's own blocks.
bool PoolBlock(const Held& h) {
    Mem_Allocation* rec = MemWCon_FindAlloc(h.start, h.context);
    if (rec == nullptr || h.context != 0) return false;
    uint64_t length = Mem_RecordLength(rec);
    for (Mem_AllocationBlock* block = InitialAllocBlock.next; block != nullptr; block = block->next) {
        uint64_t at = reinterpret_cast<uint64_t>(block);
        if (h.start <= at && at - h.start < length) return true;
    }
    return false;
}

void PrintState(const char* when, const State& s) {
    printf_("soak_state: %s: %lu free records, page stack at %lu of %lu (%lu in holes), %lu small objects\n", when,
            s.freeRecords, s.stackAt, s.stackElements, s.holeFrames, s.smallObjects);
}

[[noreturn]] void Finish(unsigned char code) {
    KTest_Exit(code);
    halt();
}

bool UserProcessesExist() {
    return procs != nullptr && procs->size > 1;
}

[[noreturn]] void Reporter() {
    printf_("soak_state: watching\n");
    while (!UserProcessesExist()) {
        if (Now() > PROGRAMS_DEADLINE) {
            printf_("soak_state: no program started\n");
            Finish(2);
        }
        Cpu_Halt();
    }
    while (UserProcessesExist()) Cpu_Halt();
    uint64_t until = Now() + SETTLE_TICKS;
    while (Now() < until) Cpu_Halt();

    Cpu_DisableInterrupts();
    Take(&End);
    uint64_t addrs[4 * MAX_THREADS];
    size_t threads = 0;
    size_t n = NewThreadAddresses(addrs, 4 * MAX_THREADS, &threads);
    uint64_t threadRecords = 0, threadPages = 0, leftRecords = 0, leftPages = 0, gonePages = 0, keptPages = 0;
    Held left[PRINTED_LEFTOVERS];
    // Single kernel pages beyond those at the start, up to the slabs gained, are slabs.
    uint64_t newSlabs = End.slabPages > Start.slabPages ? End.slabPages - Start.slabPages : 0;
    for (size_t i = 0; i < End.heldCount; i++) {
        const Held& h = End.held[i];
        if (HeldAtStart(h)) continue;
        if (Covers(h, addrs, n)) {
            threadRecords++;
            threadPages += h.pages;
            continue;
        }
        if (PoolBlock(h)) {  // the record pool grew: its blocks serve everyone from now on
            keptPages += h.pages;
            continue;
        }
        if (newSlabs > 0 && h.context == 0 && h.pages == 1 && h.start >= MEM_KERNEL_HALF_START) {
            newSlabs--;
            keptPages += 1;
            continue;
        }
        if (leftRecords < PRINTED_LEFTOVERS) left[leftRecords] = h;
        leftRecords++;
        leftPages += h.pages;
    }
    for (size_t i = 0; i < Start.heldCount; i++)
        if (!HeldAtEnd(Start.held[i])) gonePages += Start.held[i].pages;
    // Pages the page stack handed out that no record explains (page tables, say); pages in
    // holes below the top of the used part are free.
    int64_t stackMoved =
        static_cast<int64_t>(End.stackAt - End.holeFrames) - static_cast<int64_t>(Start.stackAt - Start.holeFrames);
    int64_t unexplained =
        stackMoved - static_cast<int64_t>(threadPages + keptPages + leftPages) + static_cast<int64_t>(gonePages);
    Cpu_EnableInterrupts();

    PrintState("start", Start);
    PrintState("end", End);
    printf_("soak_state: kernel threads since start: %lu, holding %lu records and %lu pages\n",
            static_cast<uint64_t>(threads), threadRecords, threadPages);
    for (size_t i = 0; i < leftRecords && i < PRINTED_LEFTOVERS; i++)
        printf_("soak_state: left: record at 0x%lX, context %lu, %lu pages\n", left[i].start, left[i].context,
                left[i].pages);
    if (unexplained < 0) unexplained = 0;
    leftPages += static_cast<uint64_t>(unexplained);
    int64_t objects = static_cast<int64_t>(End.smallObjects) - static_cast<int64_t>(Start.smallObjects) -
                      static_cast<int64_t>(threads * ObjectsPerKernelThread);
    uint64_t leftObjects = objects > 0 ? static_cast<uint64_t>(objects) : 0;
    printf_("soak_state: left over: %lu records, %lu pages, %lu small objects\n", leftRecords, leftPages, leftObjects);
    Finish(leftRecords == 0 && leftPages == 0 && leftObjects == 0 ? 0 : 1);
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = KernelProc();
    // The watcher is made as the cursor thread is (a kernel thread on a 0x1000-byte
    // stack), so what it takes is what the cursor will take.
    uint64_t before = Mem_SmallLiveObjects();
    if (kernel == nullptr ||
        Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Reporter), false) == nullptr) {
        printf_("soak_state: set-up failed\n");
        KTest_Exit(2);
    }
    ObjectsPerKernelThread = Mem_SmallLiveObjects() - before;
    Take(&Start);
    SchedTest_StartTimer();
}
