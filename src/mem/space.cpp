// Address spaces: one lower half per process, switched by rewriting PML4's lower half.
#include "mem/space.h"
#include "cpu.h"
#include "mem/mapper.h"
#include "mem/small.h"
#include "utils.h"

// Keeps a list of address spaces, headed by the static kernel space, and switches between them
// without changing the top table the CPU uses. Each space owns a top table, and the low entries of
// PML4 are a copy of the loaded space's. Mem_SetEntry keeps the two equal and Mem_LoadSpace
// replaces the copy. Mem_InitSpaces empties the list and the shared pages, so it comes before any
// other call.
alignas(4096) static uint64_t KernelLowTop[512];
Mem_Space Mem_KernelSpace = {KernelLowTop, 0, nullptr, {0, 0, 0}};
Mem_Space* Mem_LoadedSpace = &Mem_KernelSpace;

struct Mem_SharedPage {
    uint64_t virt, phys, flags;
};
constexpr uint64_t MEM_MAX_SHARED_LOW = 4;
static Mem_SharedPage SharedLow[MEM_MAX_SHARED_LOW];
static uint64_t SharedLowCount = 0;

void Mem_InitSpaces() {
    memset(KernelLowTop, 0, sizeof(KernelLowTop));
    Mem_KernelSpace.next = nullptr;
    for (uint64_t& next : Mem_KernelSpace.NextFree) next = 0;
    Mem_LoadedSpace = &Mem_KernelSpace;
    SharedLowCount = 0;
}

void Mem_SetEntry(uint64_t* table, uint64_t index, uint64_t value) {
    table[index] = value;
    // Without this second write, a change to the loaded space would stay invisible to the CPU
    // until the space was loaded again.
    if (table == Mem_LoadedSpace->top && index < MEM_LOW_HALF_ENTRIES) PML4[index] = value;
}

Mem_Space* Mem_SpaceOf(uint64_t Context) {
    for (Mem_Space* s = Mem_KernelSpace.next; s != nullptr; s = s->next)
        if (s->Context == Context) return s;
    // A context with no space of its own uses the kernel's, so the result is never null.
    return &Mem_KernelSpace;
}

Mem_Space* Mem_SpaceFor(uint64_t virt, uint64_t Context) {
    if (virt >= MEM_LOW_HALF_END) return nullptr;
    return Mem_SpaceOf(Context);
}

void Mem_LoadSpace(Mem_Space* space) {
    if (space == Mem_LoadedSpace) return;
    for (uint64_t i = 0; i < MEM_LOW_HALF_ENTRIES; i++) PML4[i] = space->top[i];
    Mem_LoadedSpace = space;
    // Writing CR3 back unchanged flushes the non-global TLB entries, which could still translate
    // through the previous space.
    Cpu_WriteCR3(Cpu_ReadCR3());
}

void Mem_ShareLowPage(uint64_t virt, uint64_t phys, uint64_t flags) {
    // Only spaces created after this call receive the page.
    if (SharedLowCount < MEM_MAX_SHARED_LOW) SharedLow[SharedLowCount++] = {virt, phys, flags};
}

Mem_Space* Mem_CreateSpace(uint64_t Context) {
    Mem_Space* space = static_cast<Mem_Space*>(Mem_SmallAlloc(sizeof(Mem_Space)));
    if (space == nullptr) return nullptr;
    space->top = Mem_NewTable();
    space->Context = Context;
    for (uint64_t& next : space->NextFree) next = 0;
    if (space->top == nullptr) {
        Mem_SmallFree(space);
        return nullptr;
    }
    // Linked before the shared pages are mapped, so that Mem_SpaceOf(Context) already finds this
    // space and not the kernel's.
    space->next = Mem_KernelSpace.next;
    Mem_KernelSpace.next = space;
    for (uint64_t i = 0; i < SharedLowCount; i++) {
        if (Mem_Map(SharedLow[i].phys, SharedLow[i].virt, MEM_PAGE_SIZE, SharedLow[i].flags, 0, false, Context) ==
            nullptr) {
            Mem_DestroySpace(space);
            return nullptr;
        }
    }
    return space;
}

// Frees the tables below entry (a table at `level`, 2 = directory-pointer table);
// large-page and 4 KiB leaves are left to their owners.
static void Mem_FreeTablesBelow(uint64_t entry, unsigned level) {
    uint64_t* table = Mem_TableOf(entry, 0);
    // Levels run 2, 1, 0; at 0 the entries are 4 KiB frames, not tables, so the descent ends.
    if (level > 0) {
        for (uint64_t i = 0; i < 512; i++) {
            uint64_t e = table[i];
            if ((e & PTE_PRESENT) && !(e & PTE_PAGE_SIZE)) Mem_FreeTablesBelow(e, level - 1);
        }
    }
    memset(table, 0, MEM_PAGE_SIZE);
    Mem_FreeTable(table);
}

static void Mem_Unlink(Mem_Space* space) {
    // Starting at the static head means the first created space needs no special case.
    for (Mem_Space* s = &Mem_KernelSpace; s->next != nullptr; s = s->next) {
        if (s->next != space) continue;
        s->next = space->next;
        return;
    }
}

void Mem_DestroySpace(Mem_Space* space) {
    if (space == nullptr || space == &Mem_KernelSpace) return;
    // PML4 must stop pointing at these tables before they are freed.
    if (space == Mem_LoadedSpace) Mem_LoadSpace(&Mem_KernelSpace);
    Mem_Unlink(space);
    for (uint64_t i = 0; i < MEM_LOW_HALF_ENTRIES; i++)
        if (space->top[i] & PTE_PRESENT) Mem_FreeTablesBelow(space->top[i], 2);
    memset(space->top, 0, MEM_PAGE_SIZE);
    Mem_FreeTable(space->top);
    Mem_SmallFree(space);
}
