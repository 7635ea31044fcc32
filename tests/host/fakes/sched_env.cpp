#include "fakes/sched_env.h"
#include <string.h>
#include "fakes/fake_mem_alloc.h"
#include "fakes/fake_printf.h"
#include "mem/mem.h"
#include "proc/pieces.h"
#include "proc/schedTypes.h"
#include "tables.h"

std::vector<FakeSched_MapCall> FakeSched_MapCalls;
int FakeSched_EOIs = 0;
std::vector<Mem_Space*> FakeSched_Loads;
static std::map<uint64_t, Mem_Space> FakeSpaces;
Mem_Space Mem_KernelSpace;
// A page stack of 1 GiB, of which nothing is in use: the per-process share is 512 MiB.
uint64_t PagesStackElements = 0x40000;
uint64_t PagesStackAt = 0;

// No holes here: what is free is what lies above PagesStackAt.
uint64_t Mem_FreeFrames() {
    return PagesStackElements > PagesStackAt ? PagesStackElements - PagesStackAt : 0;
}
Mem_Space* Mem_LoadedSpace = &Mem_KernelSpace;

Tables_TSS64 tss;

void FakeSched_Reset() {
    FakeAlloc_Reset();
    FakeSched_MapCalls.clear();
    FakeSched_EOIs = 0;
    FakePrintf_Output.clear();
    FakeSched_Loads.clear();
    FakeSpaces.clear();
    Mem_LoadedSpace = &Mem_KernelSpace;
    memset(&tss, 0, sizeof(tss));
}

void* Mem_AllocFrom(size_t size, bool P3, PID pid, uint64_t context, uint64_t) {
    return Mem_Alloc(size, P3, pid, context);
}

Mem_Space* FakeSched_SpaceOf(uint64_t context) {
    if (context == 0) return &Mem_KernelSpace;
    Mem_Space& s = FakeSpaces[context];
    s.Context = context;
    return &s;
}

Mem_Space* Mem_SpaceOf(uint64_t context) {
    return FakeSched_SpaceOf(context);
}

void Mem_LoadSpace(Mem_Space* space) {
    if (space == Mem_LoadedSpace) return;
    Mem_LoadedSpace = space;
    FakeSched_Loads.push_back(space);
}

Mem_Space* Mem_CreateSpace(uint64_t context) {
    return FakeSched_SpaceOf(context);
}

void* Mem_Map4KB(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    FakeSched_MapCalls.push_back({true, phys, virt, size, flags, pid, save, Context});
    return reinterpret_cast<void*>(virt);
}

__attribute__((weak)) void MemWCon_Unmap4KB(uint64_t virt, uint64_t) {
    FakeSched_MapCalls.push_back({false, 0, virt, 0, 0, 0, false, 0});
}

void Mem_DestroySpace(Mem_Space* space) {
    if (space == Mem_LoadedSpace) Mem_LoadSpace(&Mem_KernelSpace);
}

// The termination code gives back ended threads; the scheduler tests link none.
__attribute__((weak)) void Sched_Reap() {}

// The system call tests link a recording one.
__attribute__((weak)) void MemWCon_FreeAlloc(void* addr, uint64_t) {
    Mem_FreeAlloc(addr);
}

void* Mem_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    FakeSched_MapCalls.push_back({true, phys, virt, size, flags, pid, save, Context});
    return reinterpret_cast<void*>(virt);
}

int Mem_UnmapFrame(uint64_t virt) {
    FakeSched_MapCalls.push_back({false, 0, virt, 0, 0, 0, false, 0});
    return 0;
}

// The small-object allocator as one counted kernel allocation per object, so that
// failure injection and leak counts see every object; tests that link the real one
// (src/mem/small.cpp) get that instead.
__attribute__((weak)) void* Mem_SmallAlloc(size_t size) {
    void* obj = Mem_Alloc(size, false, 0, 0);
    if (obj != nullptr) memset(obj, 0, size);
    return obj;
}

__attribute__((weak)) void Mem_SmallFree(void* obj) {
    Mem_FreeAlloc(obj);
}

// The SYSCALL set-up that Sched_Init ends with; the system call tests link the real one.
__attribute__((weak)) void SCall_Init() {}

void Mod_EOI() {
    FakeSched_EOIs++;
}

// Long work in one go: the blocks come from the allocator stand-in whole, and are freed
// in the process's context. The system call tests link no real pieces.
void Sched_LetOthersRun() {}

void* Sched_MakeUserBlock(PCB* p, uint64_t bytes, uint64_t start, uint64_t) {
    return Mem_AllocFrom(bytes, true, p->pid, p->pid, start);
}

void Sched_DropUserBlock(PCB* p, uint64_t addr) {
    MemWCon_FreeAlloc(reinterpret_cast<void*>(addr), p->pid);
}
