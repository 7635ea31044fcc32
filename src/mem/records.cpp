// Allocation records. Slots are recycled: entries[] is a stack of free slot numbers, so a
// removed record's slot is handed out again and the pool only runs out when 511 records
// are live at once.
#include "mem/records.h"
#include "utils.h"

Mem_AllocationBlock InitialAllocBlock;

void Mem_InitBlock(Mem_AllocationBlock* block) {
    for (uint16_t i = 0; i < MEM_BLOCK_SLOTS; i++) block->entries[i] = i;
    block->lastPopped = MEM_BLOCK_SLOTS - 1;
}

static Mem_Allocation* Mem_Root() {
    return &InitialAllocBlock.allocations[0];
}

Mem_Allocation* Mem_SlotInUse(Mem_AllocationBlock* block, uint16_t position) {
    return &block->allocations[block->entries[position]];
}

uint64_t Mem_RecordLength(const Mem_Allocation* rec) {
    if (rec->PageSize > GB1) return 0;
    return PageSizes[rec->PageSize] * rec->Pages;
}

Mem_Allocation* Mem_InsertAlloc(uint64_t start, PSIZE psize, size_t pages, PID pid, uint64_t StackIdx,
                                uint64_t Context) {
    Mem_AllocationBlock* block = &InitialAllocBlock;
    if (block->lastPopped == 0) return nullptr;

    Mem_Allocation* parent = Mem_Root();
    for (;;) {
        Mem_Allocation* next = start < parent->Start ? parent->Left : parent->Right;
        if (next == nullptr) break;
        parent = next;
    }

    Mem_Allocation* rec = &block->allocations[block->entries[block->lastPopped]];
    block->lastPopped--;
    memset(rec, 0, sizeof(*rec));
    rec->Start = start;
    rec->StackIdx = StackIdx;
    rec->PageSize = psize;
    rec->Pages = (uint32_t)pages;
    rec->pid = pid;
    rec->AllocContext = Context;

    if (start < parent->Start)
        parent->Left = rec;
    else
        parent->Right = rec;
    return rec;
}

static bool Mem_Matches(const Mem_Allocation* node, uint64_t virt, bool anyContext, uint64_t Con) {
    return node->Start == virt && (anyContext || node->AllocContext == Con);
}

// Equal starts go right, so a node with the right start in another context sends the
// walk on to its right subtree, where later records with that start lie.
static Mem_Allocation* Mem_Search(uint64_t virt, bool anyContext, uint64_t Con, Mem_Allocation** parentOut) {
    Mem_Allocation* parent = nullptr;
    Mem_Allocation* node = Mem_Root();
    while (node != nullptr && !Mem_Matches(node, virt, anyContext, Con)) {
        parent = node;
        node = virt < node->Start ? node->Left : node->Right;
    }
    *parentOut = parent;
    return node;
}

Mem_Allocation* Mem_SearchAlloc(uint64_t virt, bool anyContext, uint64_t Con) {
    Mem_Allocation* parent;
    return Mem_Search(virt, anyContext, Con, &parent);
}

Mem_Allocation* Mem_FindAlloc(uint64_t virt) {
    return Mem_SearchAlloc(virt, true, 0);
}

// Give a slot back: move its number to the bottom of the in-use part of entries[],
// then widen the free part over it.
static void Mem_ReleaseSlot(Mem_Allocation* rec) {
    Mem_AllocationBlock* block = &InitialAllocBlock;
    uint16_t slot = (uint16_t)(rec - block->allocations);
    uint16_t bottom = block->lastPopped + 1;
    for (uint16_t p = bottom; p < MEM_BLOCK_SLOTS; p++) {
        if (block->entries[p] != slot) continue;
        block->entries[p] = block->entries[bottom];
        block->entries[bottom] = slot;
        block->lastPopped = bottom;
        return;
    }
}

static void Mem_CopyContents(Mem_Allocation* to, const Mem_Allocation* from) {
    to->Start = from->Start;
    to->StackIdx = from->StackIdx;
    to->PageSize = from->PageSize;
    to->Pages = from->Pages;
    to->pid = from->pid;
    to->AllocBlockNum = from->AllocBlockNum;
    to->AllocContext = from->AllocContext;
}

// A node with two children takes the contents of its in-order successor (the leftmost
// node of its right subtree), which is then unlinked instead. The successor, not the
// predecessor: records with equal starts lie to the right, and only the successor keeps
// every equal start out of the left subtree, where the context-aware search never looks.
int Mem_RemoveMatching(uint64_t virt, bool anyContext, uint64_t Con) {
    Mem_Allocation* parent;
    Mem_Allocation* node = Mem_Search(virt, anyContext, Con, &parent);
    if (node == nullptr || parent == nullptr) return -1;

    if (node->Left != nullptr && node->Right != nullptr) {
        Mem_Allocation* successorParent = node;
        Mem_Allocation* successor = node->Right;
        while (successor->Left != nullptr) {
            successorParent = successor;
            successor = successor->Left;
        }
        Mem_CopyContents(node, successor);
        node = successor;
        parent = successorParent;
    }

    Mem_Allocation* child = node->Left != nullptr ? node->Left : node->Right;
    if (parent->Left == node)
        parent->Left = child;
    else
        parent->Right = child;
    Mem_ReleaseSlot(node);
    return 0;
}

int Mem_RemoveAlloc(uint64_t virt) {
    return Mem_RemoveMatching(virt, true, 0);
}
