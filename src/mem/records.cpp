// Allocation records: an AVL tree over a pool of record blocks.
//
// The tree hangs off the root record in slot 0 of InitialAllocBlock: that record stands
// for address 0, is never removed, has no Left, and its Right is the top of the AVL tree
// that holds every other record. Removal relinks nodes instead of copying contents, so a
// record stays at its address for as long as it lives.
//
// Pool invariants: Blocks[n] is block n (or null once given back) and every record in it
// carries AllocBlockNum n; FreeSlots counts the free slots of all blocks; no block below
// FirstFreeBlock has a free slot; EmptyBlocks counts the blocks after the first whose
// 511 slots are all free.
#include "mem/records.h"
#include "mem/valloc.h"
#include "utils.h"

Mem_AllocationBlock InitialAllocBlock;

namespace {

constexpr uint16_t SLOTS_PER_BLOCK = MEM_BLOCK_SLOTS - 1;

Mem_AllocationBlock* Blocks[MEM_RECORD_BLOCKS_MAX];
uint32_t BlockSpan;       // Blocks[0..BlockSpan-1] may be in use
uint32_t FirstFreeBlock;  // search for a free slot starts here
uint64_t FreeSlots;
uint64_t LiveRecords;
uint32_t EmptyBlocks;
bool Growing;  // a new block is being allocated: its record may take the reserve

Mem_Allocation* RootRecord() {
    return &InitialAllocBlock.allocations[0];
}

Mem_Allocation* TreeTop() {
    return RootRecord()->Right;
}

// ---- Order -----------------------------------------------------------------------------

// (Start, AllocContext) of a below (start, context).
bool KeyBelow(const Mem_Allocation* a, uint64_t start, uint64_t context) {
    if (a->Start != start) return a->Start < start;
    return a->AllocContext < context;
}

// The total order of the tree: start, context, then address in the pool.
bool Precedes(const Mem_Allocation* a, const Mem_Allocation* b) {
    if (a->Start != b->Start) return a->Start < b->Start;
    if (a->AllocContext != b->AllocContext) return a->AllocContext < b->AllocContext;
    return a < b;
}

// First record whose (Start, AllocContext) is at least (start, context).
Mem_Allocation* FirstAtOrAbove(uint64_t start, uint64_t context) {
    Mem_Allocation* found = nullptr;
    for (Mem_Allocation* n = TreeTop(); n != nullptr;) {
        if (KeyBelow(n, start, context)) {
            n = n->Right;
        } else {
            found = n;
            n = n->Left;
        }
    }
    return found;
}

// ---- AVL balancing -------------------------------------------------------------------

uint32_t HeightOf(const Mem_Allocation* n) {
    return n == nullptr ? 0 : n->Height;
}

void UpdateHeight(Mem_Allocation* n) {
    uint32_t left = HeightOf(n->Left), right = HeightOf(n->Right);
    n->Height = 1 + (left > right ? left : right);
}

Mem_Allocation* RotateRight(Mem_Allocation* n) {
    Mem_Allocation* up = n->Left;
    n->Left = up->Right;
    up->Right = n;
    UpdateHeight(n);
    UpdateHeight(up);
    return up;
}

Mem_Allocation* RotateLeft(Mem_Allocation* n) {
    Mem_Allocation* up = n->Right;
    n->Right = up->Left;
    up->Left = n;
    UpdateHeight(n);
    UpdateHeight(up);
    return up;
}

// Restores the AVL condition at n (its subtrees already satisfy it) and returns the
// subtree's new top.
Mem_Allocation* Rebalance(Mem_Allocation* n) {
    UpdateHeight(n);
    int64_t balance = (int64_t)HeightOf(n->Left) - (int64_t)HeightOf(n->Right);
    if (balance > 1) {
        if (HeightOf(n->Left->Left) < HeightOf(n->Left->Right)) n->Left = RotateLeft(n->Left);
        return RotateRight(n);
    }
    if (balance < -1) {
        if (HeightOf(n->Right->Right) < HeightOf(n->Right->Left)) n->Right = RotateRight(n->Right);
        return RotateLeft(n);
    }
    return n;
}

// The depth of these recursions is the tree's height, at most about 1.44 log2(n).
Mem_Allocation* LinkNode(Mem_Allocation* top, Mem_Allocation* rec) {
    if (top == nullptr) return rec;
    if (Precedes(rec, top))
        top->Left = LinkNode(top->Left, rec);
    else
        top->Right = LinkNode(top->Right, rec);
    return Rebalance(top);
}

// Unlinks the leftmost node of a subtree into *least and returns the rest.
Mem_Allocation* UnlinkLeast(Mem_Allocation* top, Mem_Allocation** least) {
    if (top->Left == nullptr) {
        *least = top;
        return top->Right;
    }
    top->Left = UnlinkLeast(top->Left, least);
    return Rebalance(top);
}

// Unlinks rec, which is in the subtree; a node with two children gives its place to
// its in-order successor.
Mem_Allocation* UnlinkNode(Mem_Allocation* top, Mem_Allocation* rec) {
    if (top == rec) {
        if (rec->Left == nullptr) return rec->Right;
        if (rec->Right == nullptr) return rec->Left;
        Mem_Allocation* successor;
        Mem_Allocation* right = UnlinkLeast(rec->Right, &successor);
        successor->Left = rec->Left;
        successor->Right = right;
        return Rebalance(successor);
    }
    if (Precedes(rec, top))
        top->Left = UnlinkNode(top->Left, rec);
    else
        top->Right = UnlinkNode(top->Right, rec);
    return Rebalance(top);
}

// ---- Slots and blocks ----------------------------------------------------------------

bool IsEmptyExtraBlock(uint32_t number) {
    return number != 0 && Blocks[number]->lastPopped == SLOTS_PER_BLOCK;
}

Mem_Allocation* TakeSlot() {
    while (FirstFreeBlock < BlockSpan && (Blocks[FirstFreeBlock] == nullptr || Blocks[FirstFreeBlock]->lastPopped == 0))
        FirstFreeBlock++;
    if (FirstFreeBlock >= BlockSpan) return nullptr;
    uint32_t number = FirstFreeBlock;
    Mem_AllocationBlock* block = Blocks[number];
    if (IsEmptyExtraBlock(number)) EmptyBlocks--;
    Mem_Allocation* rec = &block->allocations[block->entries[block->lastPopped]];
    block->lastPopped--;
    FreeSlots--;
    memset(rec, 0, sizeof(*rec));
    rec->AllocBlockNum = number;
    return rec;
}

// Moves the slot's number to the bottom of the in-use part of entries[], then widens
// the free part over it.
void ReleaseSlot(Mem_Allocation* rec) {
    uint32_t number = (uint32_t)rec->AllocBlockNum;
    Mem_AllocationBlock* block = Blocks[number];
    uint16_t slot = (uint16_t)(rec - block->allocations);
    uint16_t at = block->positions[slot];
    uint16_t bottom = block->lastPopped + 1;
    uint16_t other = block->entries[bottom];
    block->entries[bottom] = slot;
    block->positions[slot] = bottom;
    block->entries[at] = other;
    block->positions[other] = at;
    block->lastPopped = bottom;
    FreeSlots++;
    if (IsEmptyExtraBlock(number)) EmptyBlocks++;
    if (number < FirstFreeBlock) FirstFreeBlock = number;
}

uint32_t UnusedBlockNumber() {
    for (uint32_t n = 1; n < MEM_RECORD_BLOCKS_MAX; n++)
        if (Blocks[n] == nullptr) return n;
    return 0;
}

// Puts a block into the chain after the block with the highest lower number.
void ChainBlock(Mem_AllocationBlock* block, uint32_t number) {
    Mem_AllocationBlock* before = &InitialAllocBlock;
    for (uint32_t n = number - 1; n > 0; n--) {
        if (Blocks[n] != nullptr) {
            before = Blocks[n];
            break;
        }
    }
    block->next = before->next;
    before->next = block;
}

void UnchainBlock(Mem_AllocationBlock* block) {
    for (Mem_AllocationBlock* b = &InitialAllocBlock; b != nullptr; b = b->next) {
        if (b->next == block) {
            b->next = block->next;
            return;
        }
    }
}

// The new block's record is made by Mem_Alloc while Growing is set, from the reserve.
void GrowPool() {
    uint32_t number = UnusedBlockNumber();
    if (number == 0) return;
    Growing = true;
    Mem_AllocationBlock* block = (Mem_AllocationBlock*)Mem_Alloc(sizeof(Mem_AllocationBlock), false, 0, 0);
    Growing = false;
    if (block == nullptr) return;
    Mem_InitBlock(block);
    Blocks[number] = block;
    ChainBlock(block, number);
    if (number >= BlockSpan) BlockSpan = number + 1;
    if (number < FirstFreeBlock) FirstFreeBlock = number;
    FreeSlots += SLOTS_PER_BLOCK;
    EmptyBlocks++;
}

// Gives the highest empty block back, keeping the others' slots for what follows. A
// module's pending DontSaveFree belongs to its own next free, not to this one.
void ShrinkPool() {
    for (uint32_t n = BlockSpan; n-- > 1;) {
        if (Blocks[n] == nullptr || !IsEmptyExtraBlock(n)) continue;
        Mem_AllocationBlock* block = Blocks[n];
        UnchainBlock(block);
        Blocks[n] = nullptr;
        while (BlockSpan > 1 && Blocks[BlockSpan - 1] == nullptr) BlockSpan--;
        FreeSlots -= SLOTS_PER_BLOCK;
        EmptyBlocks--;
        Mem_FreeOwn(reinterpret_cast<uint64_t>(block), MEM_ANY_CONTEXT, true);
        return;
    }
}

void WalkDown(Mem_RecordWalk* walk, Mem_Allocation* n) {
    for (; n != nullptr; n = n->Left) walk->Path[walk->Depth++] = n;
}

}  // namespace

// ---- Interface -------------------------------------------------------------------------

void Mem_InitBlock(Mem_AllocationBlock* block) {
    for (uint16_t i = 0; i < MEM_BLOCK_SLOTS; i++) {
        block->entries[i] = i;
        block->positions[i] = i;
    }
    block->lastPopped = SLOTS_PER_BLOCK;
    if (block != &InitialAllocBlock) {
        block->next = nullptr;
        return;
    }
    block->next = nullptr;
    memset(RootRecord(), 0, sizeof(Mem_Allocation));
    for (uint32_t n = 0; n < MEM_RECORD_BLOCKS_MAX; n++) Blocks[n] = nullptr;
    Blocks[0] = block;
    BlockSpan = 1;
    FirstFreeBlock = 0;
    FreeSlots = SLOTS_PER_BLOCK;
    LiveRecords = 0;
    EmptyBlocks = 0;
    Growing = false;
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
    uint64_t keep = Growing ? 0 : MEM_RECORD_RESERVE;
    if (FreeSlots <= keep) return nullptr;
    Mem_Allocation* rec = TakeSlot();
    if (rec == nullptr) return nullptr;
    rec->Start = start;
    rec->StackIdx = StackIdx;
    rec->PageSize = psize;
    rec->Pages = (uint32_t)pages;
    rec->pid = pid;
    rec->AllocContext = Context;
    rec->Height = 1;
    RootRecord()->Right = LinkNode(TreeTop(), rec);
    LiveRecords++;
    return rec;
}

bool Mem_ReserveRecords() {
    if (Growing) return true;
    if (FreeSlots <= MEM_RECORD_LOW_WATER)
        GrowPool();
    else if (EmptyBlocks > 0 && FreeSlots >= MEM_RECORD_LOW_WATER + 2 * SLOTS_PER_BLOCK)
        ShrinkPool();
    return FreeSlots > MEM_RECORD_RESERVE;
}

Mem_Allocation* Mem_SearchAlloc(uint64_t virt, uint64_t Con) {
    bool anyContext = Con == MEM_ANY_CONTEXT;
    uint64_t lowest = anyContext ? 0 : Con;  // the first context the search may take
    if (virt == 0 && lowest == 0) return RootRecord();
    Mem_Allocation* rec = FirstAtOrAbove(virt, lowest);
    if (rec == nullptr || rec->Start != virt) return nullptr;
    if (!anyContext && rec->AllocContext != Con) return nullptr;
    return rec;
}

Mem_Allocation* Mem_FindAlloc(uint64_t virt) {
    return Mem_SearchAlloc(virt, MEM_ANY_CONTEXT);
}

int Mem_RemoveMatching(uint64_t virt, uint64_t Con) {
    Mem_Allocation* rec = Mem_SearchAlloc(virt, Con);
    if (rec == nullptr || rec == RootRecord()) return -1;
    RootRecord()->Right = UnlinkNode(TreeTop(), rec);
    LiveRecords--;
    ReleaseSlot(rec);
    return 0;
}

int Mem_RemoveAlloc(uint64_t virt) {
    return Mem_RemoveMatching(virt, MEM_ANY_CONTEXT);
}

Mem_Allocation* Mem_FirstRecord() {
    Mem_Allocation* n = TreeTop();
    if (n == nullptr) return nullptr;
    while (n->Left != nullptr) n = n->Left;
    return n;
}

Mem_Allocation* Mem_NextRecord(const Mem_Allocation* rec) {
    if (rec == RootRecord()) return Mem_FirstRecord();
    Mem_Allocation* found = nullptr;
    for (Mem_Allocation* n = TreeTop(); n != nullptr;) {
        if (Precedes(rec, n)) {
            found = n;
            n = n->Left;
        } else {
            n = n->Right;
        }
    }
    return found;
}

Mem_Allocation* Mem_LowerBound(uint64_t virt) {
    return FirstAtOrAbove(virt, 0);
}

Mem_Allocation* Mem_FloorRecord(uint64_t virt) {
    Mem_Allocation* found = nullptr;
    for (Mem_Allocation* n = TreeTop(); n != nullptr;) {
        if (n->Start <= virt) {
            found = n;
            n = n->Right;
        } else {
            n = n->Left;
        }
    }
    return found;
}

Mem_Allocation* Mem_WalkFirst(Mem_RecordWalk* walk) {
    walk->Depth = 0;
    WalkDown(walk, TreeTop());
    return walk->Depth == 0 ? nullptr : walk->Path[walk->Depth - 1];
}

Mem_Allocation* Mem_WalkNext(Mem_RecordWalk* walk) {
    if (walk->Depth == 0) return nullptr;
    Mem_Allocation* done = walk->Path[--walk->Depth];
    WalkDown(walk, done->Right);
    return walk->Depth == 0 ? nullptr : walk->Path[walk->Depth - 1];
}

uint64_t Mem_LiveRecords() {
    return LiveRecords;
}

uint64_t Mem_FreeRecordSlots() {
    return FreeSlots;
}

uint32_t Mem_RecordBlocks() {
    uint32_t count = 0;
    for (uint32_t n = 0; n < BlockSpan; n++) count += Blocks[n] != nullptr;
    return count;
}
