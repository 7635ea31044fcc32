// The kit's heap. Blocks of up to OWN_BLOCK bytes are cut from arenas of ARENA_SIZE that
// come from ualloc; their free chunks form one list sorted by address, so that a freed
// chunk merges with the free chunks on either side. Each arena ends in a mark that is
// never free: two arenas that ualloc placed side by side never merge, since the kernel
// accepts a buffer only when it lies wholly within one ualloc block. Larger blocks are
// ualloc blocks of their own, and free gives them back.
#include "kitalloc.h"
#include <stdint.h>
#include "nimb.h"

namespace {

constexpr size_t HEAD_SIZE = 16;  // the header before every block; keeps blocks 16-byte aligned
constexpr size_t MIN_CHUNK = 32;  // a header and the smallest block
constexpr size_t ARENA_SIZE = 64 * 1024;
constexpr size_t OWN_BLOCK = ARENA_SIZE / 4;
constexpr uint64_t TAG_USED = 0x6b6f6c4274696b4e;  // "NkitBlok": a block of an arena
constexpr uint64_t TAG_OWN = 0x6e774f7274696b4e;   // "NkitrOwn": a ualloc block of its own
constexpr uint64_t TAG_END = 0x646e456174696b4e;   // "NkitaEnd": an arena's end mark

// A block as malloc hands it out: the header, then the caller's bytes.
struct Head {
    size_t size;  // the whole chunk, header included
    uint64_t tag;
};
static_assert(sizeof(Head) == HEAD_SIZE);

// A free chunk of an arena, in the list sorted by address.
struct FreeChunk {
    size_t size;  // the whole chunk
    FreeChunk* next;
};
static_assert(sizeof(FreeChunk) == HEAD_SIZE);

FreeChunk* FreeList = nullptr;

char* End(FreeChunk* chunk) {
    return reinterpret_cast<char*>(chunk) + chunk->size;
}

// Puts a chunk into the list and merges it with the free chunks it touches.
void Insert(FreeChunk* chunk) {
    FreeChunk* prev = nullptr;
    FreeChunk* next = FreeList;
    while (next != nullptr && next < chunk) {
        prev = next;
        next = next->next;
    }
    chunk->next = next;
    if (next != nullptr && End(chunk) == reinterpret_cast<char*>(next)) {
        chunk->size += next->size;
        chunk->next = next->next;
    }
    if (prev == nullptr) {
        FreeList = chunk;
    } else if (End(prev) == reinterpret_cast<char*>(chunk)) {
        prev->size += chunk->size;
        prev->next = chunk->next;
    } else {
        prev->next = chunk;
    }
}

bool AddArena() {
    char* arena = static_cast<char*>(ualloc(ARENA_SIZE));
    if (arena == nullptr) return false;
    Head* mark = reinterpret_cast<Head*>(arena + ARENA_SIZE - HEAD_SIZE);
    mark->size = 0;
    mark->tag = TAG_END;
    FreeChunk* chunk = reinterpret_cast<FreeChunk*>(arena);
    chunk->size = ARENA_SIZE - HEAD_SIZE;
    Insert(chunk);
    return true;
}

// The first free chunk of at least `need` bytes, taken from the list (split when the
// rest makes a chunk of its own); null when there is none.
Head* TakeChunk(size_t need) {
    for (FreeChunk** link = &FreeList; *link != nullptr; link = &(*link)->next) {
        FreeChunk* chunk = *link;
        if (chunk->size < need) continue;
        if (chunk->size - need >= MIN_CHUNK) {
            FreeChunk* rest = reinterpret_cast<FreeChunk*>(reinterpret_cast<char*>(chunk) + need);
            rest->size = chunk->size - need;
            rest->next = chunk->next;
            *link = rest;
        } else {
            need = chunk->size;
            *link = chunk->next;
        }
        Head* head = reinterpret_cast<Head*>(chunk);
        head->size = need;
        head->tag = TAG_USED;
        return head;
    }
    return nullptr;
}

void* OwnBlock(size_t size) {
    if (size > SIZE_MAX - HEAD_SIZE) return nullptr;
    Head* head = static_cast<Head*>(ualloc(size + HEAD_SIZE));
    if (head == nullptr) return nullptr;
    head->size = size + HEAD_SIZE;
    head->tag = TAG_OWN;
    return head + 1;
}

// The header of a block from malloc, or null for any other pointer (or one freed).
Head* HeadOf(void* block) {
    Head* head = static_cast<Head*>(block) - 1;
    return head->tag == TAG_USED || head->tag == TAG_OWN ? head : nullptr;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    if (size == 0) return nullptr;
    if (size > OWN_BLOCK) return OwnBlock(size);
    size_t need = (size + HEAD_SIZE + HEAD_SIZE - 1) & ~(HEAD_SIZE - 1);
    if (need < MIN_CHUNK) need = MIN_CHUNK;
    Head* head = TakeChunk(need);
    if (head == nullptr && AddArena()) head = TakeChunk(need);
    return head == nullptr ? nullptr : head + 1;
}

void free(void* block) {
    if (block == nullptr) return;
    Head* head = HeadOf(block);
    if (head == nullptr) return;  // not a block from malloc, or freed already
    if (head->tag == TAG_OWN) {
        head->tag = 0;
        ufree(head);
        return;
    }
    head->tag = 0;
    Insert(reinterpret_cast<FreeChunk*>(head));
}

void* calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    void* block = malloc(total);
    return block == nullptr ? nullptr : memset(block, 0, total);
}

void* realloc(void* block, size_t size) {
    if (block == nullptr) return malloc(size);
    Head* head = HeadOf(block);
    if (head == nullptr) return nullptr;
    if (size == 0) {
        free(block);
        return nullptr;
    }
    size_t room = head->size - HEAD_SIZE;
    if (size <= room) return block;
    void* moved = malloc(size);
    if (moved == nullptr) return nullptr;
    memcpy(moved, block, room);
    free(block);
    return moved;
}

char* strdup(const char* s) {
    size_t size = strlen(s) + 1;
    char* copy = static_cast<char*>(malloc(size));
    return copy == nullptr ? nullptr : static_cast<char*>(memcpy(copy, s, size));
}

}  // extern "C"
