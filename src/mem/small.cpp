// Small-object allocator: one 4 KiB kernel page per slab, each slab serving one size
// class. The page starts with its header, so an object's slab is its address rounded
// down to the page, and objects (which start MEM_SMALL_HEADER bytes in) are never
// page-aligned: a page-aligned pointer is a whole-page object from Mem_Alloc.
//
// Invariants: a class's Open list holds exactly its slabs that have a free object; a
// slab's free objects are its FreeList plus the never-used tail from Carved on; each
// class keeps at most one empty slab (its EmptySlabs count), the others go back at once.
#include "mem/small.h"
#include "mem/valloc.h"
#include "utils.h"

namespace {

constexpr uint64_t SLAB_SIZE = MEM_PAGE_SIZE;
constexpr uint32_t SLAB_MAGIC = 0x42414C53;  // "SLAB"

// Multiples of 16 that use the page well after its header: 4032 bytes hold 84 objects
// of 48, 6 of 672, 4 of 1008, 3 of 1344, 2 of 2016.
constexpr uint16_t ClassSizes[MEM_SMALL_CLASSES] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 672, 1008, 1344, 2016};
static_assert(ClassSizes[MEM_SMALL_CLASSES - 1] == MEM_SMALL_MAX);

struct SmallSlab {
    uint32_t Magic;
    uint16_t ClassIdx;
    uint16_t Used;      // objects handed out
    uint16_t Carved;    // objects ever taken from the untouched tail
    uint16_t Capacity;  // objects in the page
    void* FreeList;     // given-back objects, chained through their first word
    SmallSlab* Prev;    // neighbours in the class's Open list
    SmallSlab* Next;
};
static_assert(sizeof(SmallSlab) <= MEM_SMALL_HEADER);

struct SmallClass {
    SmallSlab* Open;
    uint32_t EmptySlabs;
};

SmallClass Classes[MEM_SMALL_CLASSES];
uint64_t LiveObjects;   // slab objects handed out
uint64_t LargeObjects;  // whole-page objects handed out
uint64_t SlabPages;

size_t ClassFor(size_t size) {
    size_t idx = 0;
    while (ClassSizes[idx] < size) idx++;
    return idx;
}

void LinkOpen(SmallClass* cls, SmallSlab* slab) {
    slab->Prev = nullptr;
    slab->Next = cls->Open;
    if (cls->Open != nullptr) cls->Open->Prev = slab;
    cls->Open = slab;
}

void UnlinkOpen(SmallClass* cls, SmallSlab* slab) {
    if (slab->Prev != nullptr)
        slab->Prev->Next = slab->Next;
    else
        cls->Open = slab->Next;
    if (slab->Next != nullptr) slab->Next->Prev = slab->Prev;
    slab->Prev = slab->Next = nullptr;
}

SmallSlab* NewSlab(size_t idx) {
    SmallSlab* slab = (SmallSlab*)Mem_Alloc(SLAB_SIZE, false, 0, 0);
    if (slab == nullptr) return nullptr;
    memset(slab, 0, sizeof(*slab));
    slab->Magic = SLAB_MAGIC;
    slab->ClassIdx = (uint16_t)idx;
    slab->Capacity = (uint16_t)((SLAB_SIZE - MEM_SMALL_HEADER) / ClassSizes[idx]);
    LinkOpen(&Classes[idx], slab);
    Classes[idx].EmptySlabs++;
    SlabPages++;
    return slab;
}

uint8_t* ObjectAt(SmallSlab* slab, uint32_t i) {
    return (uint8_t*)slab + MEM_SMALL_HEADER + (uint64_t)i * ClassSizes[slab->ClassIdx];
}

void* TakeObject(SmallSlab* slab) {
    void* obj = slab->FreeList;
    if (obj != nullptr) {
        slab->FreeList = *(void**)obj;
        return obj;
    }
    return ObjectAt(slab, slab->Carved++);
}

// The slab that holds obj, if obj starts an object that was handed out from one.
SmallSlab* SlabOf(void* obj) {
    SmallSlab* slab = (SmallSlab*)((uint64_t)obj & ~(SLAB_SIZE - 1));
    if (slab->Magic != SLAB_MAGIC || slab->ClassIdx >= MEM_SMALL_CLASSES) return nullptr;
    uint64_t offset = (uint64_t)obj - (uint64_t)slab - MEM_SMALL_HEADER;
    if (offset % ClassSizes[slab->ClassIdx] != 0) return nullptr;
    if (offset / ClassSizes[slab->ClassIdx] >= slab->Carved || slab->Used == 0) return nullptr;
    return slab;
}

void* LargeAlloc(size_t size) {
    void* block = Mem_Alloc(size, false, 0, 0);  // cleared already
    if (block == nullptr) return nullptr;
    LargeObjects++;
    return block;
}

}  // namespace

void* Mem_SmallAlloc(size_t size) {
    if (size == 0) return nullptr;
    if (size > MEM_SMALL_MAX) return LargeAlloc(size);
    size_t idx = ClassFor(size);
    SmallClass* cls = &Classes[idx];
    SmallSlab* slab = cls->Open != nullptr ? cls->Open : NewSlab(idx);
    if (slab == nullptr) return nullptr;
    if (slab->Used == 0) cls->EmptySlabs--;
    void* obj = TakeObject(slab);
    slab->Used++;
    if (slab->Used == slab->Capacity) UnlinkOpen(cls, slab);
    memset(obj, 0, ClassSizes[idx]);
    LiveObjects++;
    return obj;
}

void Mem_SmallFree(void* obj) {
    if (obj == nullptr) return;
    if (((uint64_t)obj & (SLAB_SIZE - 1)) == 0) {
        Mem_FreeAlloc(obj);
        if (LargeObjects > 0) LargeObjects--;
        return;
    }
    SmallSlab* slab = SlabOf(obj);
    if (slab == nullptr) return;
    SmallClass* cls = &Classes[slab->ClassIdx];
    *(void**)obj = slab->FreeList;
    slab->FreeList = obj;
    if (slab->Used == slab->Capacity) LinkOpen(cls, slab);
    slab->Used--;
    LiveObjects--;
    if (slab->Used != 0) return;
    if (cls->EmptySlabs == 0) {
        cls->EmptySlabs++;  // kept: the next object of this class needs no new page
        return;
    }
    UnlinkOpen(cls, slab);
    slab->Magic = 0;
    SlabPages--;
    Mem_FreeAlloc(slab);
}

size_t Mem_SmallClassSize(size_t size) {
    if (size == 0) return 0;
    if (size > MEM_SMALL_MAX) return Mem_PageRoundUp(size);
    return ClassSizes[ClassFor(size)];
}

uint64_t Mem_SmallLiveObjects() {
    return LiveObjects + LargeObjects;
}

uint64_t Mem_SmallSlabPages() {
    return SlabPages;
}

void Mem_SmallReset() {
    for (SmallClass& cls : Classes) cls = {nullptr, 0};
    LiveObjects = 0;
    LargeObjects = 0;
    SlabPages = 0;
}
