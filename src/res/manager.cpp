// The resource tree, the path parser and the open descriptors with their number allocator.
//
// Descriptors: every open one is a copy in OpenDescs (which knows its slot there), is
// the entry of its number in the two-level table DescLeaves, has its number's bit set in
// UsedDescs, and counts towards its owner's ResHolder. Lookup by number, opening and
// closing take constant time; ending a process walks the open descriptors once.
#include "res/manager.h"
#include "console.h"
#include "helpers/dynarr.h"
#include "mem/small.h"
#include "printf.h"
#include "serial.h"
#include "tables.h"
#include "utils.h"

Resource RootRes;
Array* OpenDescs = nullptr;
uint64_t UsedDescs[RES_MAX_DESCS / 64];

namespace {

constexpr size_t WORDS = RES_MAX_DESCS / 64;
constexpr size_t LEAF_ENTRIES = 512;  // a leaf of the number table is one page of pointers
constexpr size_t HOLDER_BUCKETS = 64;

// Bit w%64 of FullWords[w/64] set: word w of UsedDescs was found full. A hint that only
// Res_GetNewDesc sets, after checking, and that every release clears.
uint64_t FullWords[WORDS / 64];
ResDesc NextNumber;  // where the search for a free number starts
Descriptor** DescLeaves[RES_MAX_DESCS / LEAF_ENTRIES];
// Entries in use in each leaf: a leaf goes back once its last descriptor is closed, since
// numbers cycle through the whole range and would otherwise leave every leaf behind.
uint16_t LeafUse[RES_MAX_DESCS / LEAF_ENTRIES];

// How many descriptors one process holds, in a small hash by PID.
struct ResHolder {
    PID Proc;
    uint32_t Count;
    ResHolder* Next;
};
ResHolder* Holders[HOLDER_BUCKETS];

ResHolder** HolderLink(PID proc) {
    ResHolder** link = &Holders[proc % HOLDER_BUCKETS];
    while (*link != nullptr && (*link)->Proc != proc) link = &(*link)->Next;
    return link;
}

ResHolder* HolderOf(PID proc) {
    return *HolderLink(proc);
}

// Counts one more descriptor for proc; false when proc is at its limit or no memory is left.
bool CountDesc(PID proc) {
    ResHolder** link = HolderLink(proc);
    if (*link == nullptr) {
        ResHolder* holder = static_cast<ResHolder*>(Mem_SmallAlloc(sizeof(ResHolder)));
        if (holder == nullptr) return false;
        holder->Proc = proc;
        *link = holder;
    }
    if ((*link)->Count >= RES_MAX_DESCS_PER_PROC) return false;
    (*link)->Count++;
    return true;
}

void UncountDesc(PID proc) {
    ResHolder** link = HolderLink(proc);
    ResHolder* holder = *link;
    if (holder == nullptr) return;
    if (holder->Count > 0) holder->Count--;
    if (holder->Count != 0) return;
    *link = holder->Next;
    Mem_SmallFree(holder);
}

// A holder left at 0 by a refused opening goes again.
void DropIdleHolder(PID proc) {
    ResHolder* holder = HolderOf(proc);
    if (holder != nullptr && holder->Count == 0) UncountDesc(proc);
}

bool WordKnownFull(size_t w) {
    return FullWords[w / 64] & (1ull << (w % 64));
}

// The lowest free number in [lo, hi), or RES_NO_DESC. Runs of 64 words known full are
// skipped at once, so a search looks at a few dozen words at most.
ResDesc FreeNumberIn(size_t lo, size_t hi) {
    for (size_t w = lo / 64; w * 64 < hi;) {
        if (w % 64 == 0 && FullWords[w / 64] == ~0ull) {
            w += 64;
            continue;
        }
        if (WordKnownFull(w)) {
            w++;
            continue;
        }
        uint64_t free = ~UsedDescs[w];
        if (w == lo / 64) free &= ~0ull << (lo % 64);
        if (free == 0) {
            if (UsedDescs[w] == ~0ull) FullWords[w / 64] |= 1ull << (w % 64);
            w++;
            continue;
        }
        size_t n = w * 64 + __builtin_ctzll(free);
        return n < hi ? static_cast<ResDesc>(n) : RES_NO_DESC;
    }
    return RES_NO_DESC;
}

void ReleaseNumber(ResDesc n) {
    UsedDescs[n / 64] &= ~(1ull << (n % 64));
    FullWords[n / 64 / 64] &= ~(1ull << (n / 64 % 64));
}

// The table entry for number n; with make, its leaf is created when missing (null if
// no memory is left for it).
Descriptor** EntryFor(ResDesc n, bool make) {
    Descriptor**& leaf = DescLeaves[n / LEAF_ENTRIES];
    if (leaf == nullptr && make) leaf = static_cast<Descriptor**>(Mem_SmallAlloc(LEAF_ENTRIES * sizeof(Descriptor*)));
    return leaf == nullptr ? nullptr : &leaf[n % LEAF_ENTRIES];
}

// Gives a leaf back when nothing in it is in use any more.
void ReleaseLeafIfIdle(ResDesc n) {
    Descriptor**& leaf = DescLeaves[n / LEAF_ENTRIES];
    if (leaf == nullptr || LeafUse[n / LEAF_ENTRIES] != 0) return;
    Mem_SmallFree(leaf);
    leaf = nullptr;
}

Descriptor* DescAt(size_t i) {
    return static_cast<Descriptor*>(OpenDescs->elements[i]);
}

// Closes one open descriptor: its number is free again.
void CloseDesc(Descriptor* desc) {
    *EntryFor(desc->Desc, false) = nullptr;
    LeafUse[desc->Desc / LEAF_ENTRIES]--;
    ReleaseLeafIfIdle(desc->Desc);
    ReleaseNumber(desc->Desc);
    UncountDesc(desc->Proc);
    size_t slot = desc->Slot;
    Arr_RemoveUnordered(OpenDescs, slot);
    if (slot < OpenDescs->size) DescAt(slot)->Slot = static_cast<uint32_t>(slot);
}

void ResetDescriptors() {
    memset(UsedDescs, 0, sizeof(UsedDescs));
    memset(FullWords, 0, sizeof(FullWords));
    for (Descriptor**& leaf : DescLeaves) leaf = nullptr;
    for (uint16_t& use : LeafUse) use = 0;
    for (ResHolder*& bucket : Holders) bucket = nullptr;
    NextNumber = 0;
}

}  // namespace

void Res_InitManager() {
    RootRes.Desc = 0;
    RootRes.Child = Arr_Init(RES_MAX_CHILDREN, sizeof(Resource));
    Resource* ui = Res_Add(&RootRes, "UI", nullptr, nullptr, 0);
    SendResDataFunc toTerminal = &PutChar;
    SendResDataFunc toSerial = &Serial_SendChar;
    Resource* terminal = Res_Add(ui, "Terminal", reinterpret_cast<void*>(toTerminal), nullptr, 1);
    Resource* serial = Res_Add(ui, "Serial", reinterpret_cast<void*>(toSerial), nullptr, 1);
    Res_Add(ui, "Keyboard", nullptr, &Tables_LastKBDKey, sizeof(Tables_Key));
    ResetDescriptors();
    OpenDescs = Arr_Init(RES_MAX_DESCS, sizeof(Descriptor));
    Res_AddDesc(terminal, 0);  // TERM
    Res_AddDesc(serial, 0);    // SERIAL
    Res_AddDesc(nullptr, 0);   // PROC_NAME
}

SendResDataFunc Res_Sink(const Resource* res) {
    return reinterpret_cast<SendResDataFunc>(res->Data);
}

Resource* Res_Add(Resource* parent, const char* name, void* data, void* input, unsigned int dataSize) {
    if (parent == nullptr || name == nullptr) return nullptr;
    size_t length = strlen(name);
    if (length >= RES_NAME_SIZE) return nullptr;
    Resource res;
    memset(&res, 0, sizeof(res));
    memcpy(res.Name, name, length);
    res.NameLength = static_cast<uint8_t>(length);
    res.Data = data;
    res.Input = input;
    res.DatSize = dataSize;
    res.Parent = parent;
    res.Child = Arr_Init(RES_MAX_CHILDREN, sizeof(Resource));
    if (!Arr_TryPush(parent->Child, RES_MAX_CHILDREN, &res)) {
        Arr_Free(res.Child);
        return nullptr;
    }
    return static_cast<Resource*>(parent->Child->elements[parent->Child->size - 1]);
}

ResDesc Res_GetNewDesc() {
    ResDesc n = FreeNumberIn(NextNumber, RES_MAX_DESCS);
    if (n == RES_NO_DESC) n = FreeNumberIn(0, NextNumber);
    if (n == RES_NO_DESC) return RES_NO_DESC;
    UsedDescs[n / 64] |= 1ull << (n % 64);
    NextNumber = n + 1 < RES_MAX_DESCS ? n + 1 : 0;
    return n;
}

ResDesc Res_AddDesc(Resource* res, PID proc) {
    if (OpenDescs == nullptr) return RES_NO_DESC;
    if (!CountDesc(proc)) {
        DropIdleHolder(proc);
        return RES_NO_DESC;
    }
    ResDesc number = Res_GetNewDesc();
    Descriptor** entry = number == RES_NO_DESC ? nullptr : EntryFor(number, true);
    Descriptor desc = {res, number, proc, static_cast<uint32_t>(OpenDescs->size)};
    if (entry == nullptr || !Arr_TryPush(OpenDescs, RES_MAX_DESCS, &desc)) {
        if (number != RES_NO_DESC) {
            ReleaseLeafIfIdle(number);
            ReleaseNumber(number);
        }
        UncountDesc(proc);
        return RES_NO_DESC;
    }
    *entry = DescAt(OpenDescs->size - 1);
    LeafUse[number / LEAF_ENTRIES]++;
    return number;
}

Descriptor* Res_GetDescFromRD(ResDesc desc) {
    if (desc >= RES_MAX_DESCS) return nullptr;
    Descriptor** entry = EntryFor(desc, false);
    return entry == nullptr ? nullptr : *entry;
}

void Res_RemoveAllDescsFromPID(PID pid) {
    if (OpenDescs == nullptr) return;
    // Removal moves the last descriptor into the freed slot; walking down from the end,
    // that one has already been looked at.
    for (size_t i = OpenDescs->size; i-- > 0 && HolderOf(pid) != nullptr;)
        if (i < OpenDescs->size && DescAt(i)->Proc == pid) CloseDesc(DescAt(i));
}

int Res_RemoveDesc(uint64_t desc, PID proc) {
    if (desc >= RES_MAX_DESCS) return -1;
    Descriptor* d = Res_GetDescFromRD(static_cast<ResDesc>(desc));
    if (d == nullptr || d->Proc != proc) return -1;
    CloseDesc(d);
    return 0;
}

uint32_t Res_DescsHeldBy(PID pid) {
    ResHolder* holder = HolderOf(pid);
    return holder == nullptr ? 0 : holder->Count;
}

// The child of parent whose name is exactly the length bytes at name; null if none.
static Resource* Res_FindChild(Resource* parent, const char* name, size_t length) {
    Array* children = parent->Child;
    if (children == nullptr) return nullptr;
    for (size_t i = 0; i < children->size; i++) {
        Resource* child = static_cast<Resource*>(children->elements[i]);
        if (child->NameLength == length && memcmp(child->Name, name, length) == 0) return child;
    }
    return nullptr;
}

Resource* Res_ParsePath(const char* path) {
    if (path == nullptr) return nullptr;
    Resource* current = &RootRes;
    size_t start = 0;  // first character of the current component
    for (size_t pos = 0;; pos++) {
        char c = path[pos];
        if (c == '>' || c == '\0') {
            // An empty component names nothing, even beside a child with an empty name.
            if (pos == start) return nullptr;
            current = Res_FindChild(current, path + start, pos - start);
            if (current == nullptr || c == '\0') return current;
            start = pos + 1;
        } else if (c == '<') {
            if (current->Parent != nullptr) current = current->Parent;
            start = pos + 1;
        } else if (c == '!') {
            current = &RootRes;
            start = pos + 1;
        } else if (c == '{') {
            size_t close = pos;
            while (path[close] != '}') {
                if (path[close] == '\0') return nullptr;
                close++;
            }
            int length = static_cast<int>(close - (start + 1));
            printf_("Token included: \"%.*s\"\n", length, path + start + 1);
            // The closing brace begins the next component.
            start = close;
            pos = close;
        }
    }
}
