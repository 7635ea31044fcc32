/* A C program over the kit's library: churns the heap (malloc, free, calloc, realloc)
   with blocks small and large, checking that no block ever overwrites another and that
   freed memory is used again, then checks snprintf and the string routines. One line per
   failed check on the serial line, then "cchurn: N passed, N failed"; exits with the
   number of failures. */
#include "nimb.h"

#define SLOTS 192
#define ROUNDS 6000
#define LARGE 40000 /* more than an arena takes: a ualloc block of its own */

static int passed, failed;

static void check(const char* what, bool ok) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printOn(SERIAL, "FAIL - %s\n", what);
    }
}

/* Prints both texts before check counts the failure, because check itself reports only the name. */
static void checkText(const char* what, const char* got, const char* expected) {
    if (strcmp(got, expected) != 0) printOn(SERIAL, "%s: got \"%s\", expected \"%s\"\n", what, got, expected);
    check(what, strcmp(got, expected) == 0);
}

/* State of a xorshift generator. The fixed seed makes each run repeat the same sequence; the state
   must never be 0, since shifts and xors would keep it there. */
static uint64_t seed = 0x9E3779B97F4A7C15ull;
static uint64_t next(void) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
}

/* A null block marks an empty slot. Otherwise byte i of the block holds fill + i modulo 256: with
   fill 250, byte 10 holds 4. */
struct Slot {
    unsigned char* block;
    size_t size;
    unsigned char fill;
};
static struct Slot slots[SLOTS];

static bool intact(const struct Slot* s) {
    for (size_t i = 0; i < s->size; i++)
        if (s->block[i] != (unsigned char)(s->fill + i)) return false;
    return true;
}

static void fill(struct Slot* s) {
    for (size_t i = 0; i < s->size; i++) s->block[i] = (unsigned char)(s->fill + i);
}

static size_t pickSize(void) {
    uint64_t r = next();
    /* One draw in 32 gives a large block of 40000 to 44999 bytes, the others 1 to 3000. The size
       comes from the bits above the low eight, apart from the five that pick the case. It is never
       0, so a null result means a refused request. */
    return (r & 31) == 0 ? LARGE + (r >> 8) % 5000 : 1 + (r >> 8) % 3000;
}

/* One round of churn; returns the highest address an arena block reached, and counts
   blocks found damaged or misaligned in *bad. */
static uintptr_t churn(int* bad) {
    uintptr_t top = 0;
    for (int round = 0; round < ROUNDS; round++) {
        struct Slot* s = &slots[next() % SLOTS];
        uint64_t action = next() % 3;
        /* Checked before the slot is touched, so damage done through other blocks since its last
           fill is seen before free or realloc hides it. */
        if (s->block != NULL && !intact(s)) (*bad)++;
        /* An empty slot is filled whatever the action, and free(NULL) does nothing. Action 1 gets
           in here only with an empty slot, so that is when calloc is used and its zeros are
           checked. */
        if (s->block == NULL || action == 0) {
            free(s->block);
            s->size = pickSize();
            s->block = (action == 1) ? calloc(1, s->size) : malloc(s->size);
            if (s->block != NULL && action == 1)
                for (size_t i = 0; i < s->size; i++) *bad += s->block[i] != 0;
        } else if (action == 1) {
            free(s->block);
            s->block = NULL;
            continue;
        } else {
            size_t keep = s->size;
            s->size = pickSize();
            s->block = realloc(s->block, s->size);
            /* realloc promises only the bytes common to both sizes, so the check covers the
               smaller one under the old fill: 500 bytes whether a block went from 2000 to 500 or
               from 500 to 2000. */
            if (s->block != NULL && !intact(&(struct Slot){s->block, keep < s->size ? keep : s->size, s->fill}))
                (*bad)++;
        }
        if (s->block == NULL) {
            (*bad)++;
            s->size = 0;
            continue;
        }
        *bad += ((uintptr_t)s->block & 15) != 0;
        /* A new fill value for each new or resized block makes its pattern likely to differ from
           that of its neighbours and of its former contents. */
        s->fill = (unsigned char)next();
        fill(s);
        /* Large blocks are left out because they do not come from an arena, and their addresses
           would say nothing about its reuse. */
        if (s->size < LARGE && (uintptr_t)s->block > top) top = (uintptr_t)s->block;
    }
    /* The last sweep checks and empties every slot, so the next churn starts with nothing held. */
    for (int i = 0; i < SLOTS; i++) {
        if (slots[i].block != NULL && !intact(&slots[i])) (*bad)++;
        free(slots[i].block);
        slots[i].block = NULL;
    }
    return top;
}

static void heapChecks(void) {
    int bad = 0;
    uintptr_t first = churn(&bad);
    check("first churn: every block intact, aligned and zeroed by calloc", bad == 0);
    bad = 0;
    uintptr_t second = churn(&bad);
    check("second churn: every block intact", bad == 0);
    /* If freed memory were not used again, the second churn would have to take higher addresses
       than the first. */
    check("the second churn fits in the memory the first one freed", second <= first);

    /* The 0xAA bytes give calloc something to clear. 50 times 10 is the same 500 bytes, so the
       freed block fits exactly. */
    unsigned char* dirty = malloc(500);
    memset(dirty, 0xAA, 500);
    free(dirty);
    unsigned char* clean = calloc(50, 10);
    check("calloc reuses the freed block", clean == dirty);
    bool zero = true;
    for (int i = 0; i < 500; i++) zero = zero && clean[i] == 0;
    check("calloc clears reused memory", zero);
    free(clean);
    check("calloc refuses a count that overflows", calloc(SIZE_MAX / 2, 3) == NULL);
    check("malloc(0) is null", malloc(0) == NULL);
    char* grown = realloc(NULL, 8);
    strcpy(grown, "kept");
    /* 100000 bytes is past LARGE, so the block has to leave the arena and its text must be copied
       along. */
    grown = realloc(grown, 100000);
    check("realloc keeps the contents when it moves a block", grown != NULL && strcmp(grown, "kept") == 0);
    free(grown);
    char* copy = strdup("a copy");
    check("strdup", copy != NULL && strcmp(copy, "a copy") == 0);
    free(copy);
}

static void formatChecks(void) {
    char text[64];
    snprintf(text, sizeof text, "%d|%5d|%-5d|%05d", -42, 7, 7, -3);
    checkText("snprintf integers", text, "-42|    7|7    |-0003");
    /* The 24 expected for the struct is 8 for the pointer, 8 for the size, 1 for fill and 7 of
       padding. */
    snprintf(text, sizeof text, "%x %#X %o %lu %zu", 255u, 255u, 8u, 1234567890123ul, sizeof(struct Slot));
    checkText("snprintf bases and sizes", text, "ff 0XFF 10 1234567890123 24");
    snprintf(text, sizeof text, "[%s|%8s|%-4s|%.2s|%c]", "ab", "right", "l", "cut", 'z');
    checkText("snprintf strings", text, "[ab|   right|l   |cu|z]");
    /* A size of 6 leaves room for five characters and the NUL, while the result is still the 11
       characters of the whole text. */
    int n = snprintf(text, 6, "%s", "overflowing");
    checkText("snprintf cuts at the size", text, "overf");
    check("snprintf returns the whole length", n == 11);
}

static void stringChecks(void) {
    char text[32] = "nimb";
    strcat(text, "-kit");
    checkText("strcat", text, "nimb-kit");
    check("strlen", strlen(text) == 8);
    check("strnlen", strnlen(text, 3) == 3);
    check("strcmp orders", strcmp("abc", "abd") < 0 && strcmp("b", "a") > 0 && strcmp("same", "same") == 0);
    check("strncmp stops at n", strncmp("abcX", "abcY", 3) == 0);
    check("strchr", strchr(text, '-') == text + 4 && strchr(text, 'q') == NULL);
    check("strrchr", strrchr("a/b/c", '/') != NULL && strcmp(strrchr("a/b/c", '/'), "/c") == 0);
    check("strstr", strstr(text, "kit") == text + 5 && strstr(text, "kite") == NULL);
    check("memchr", memchr(text, 'k', 8) == text + 5);
    char padded[6];
    strncpy(padded, "ab", sizeof padded);
    check("strncpy pads with NULs", memcmp(padded, "ab\0\0\0\0", 6) == 0);
    /* Source and destination overlap by three bytes. A plain forward byte copy would repeat the
       first letter and give "nnnnn" instead of "nnimb". */
    memmove(text + 1, text, 4);
    check("memmove overlapping", memcmp(text, "nnimb", 5) == 0);
}

int main(void) {
    put(PROC_NAME, "cchurn", 6);
    heapChecks();
    formatChecks();
    stringChecks();
    char line[64];
    snprintf(line, sizeof line, "cchurn: %d passed, %d failed\n", passed, failed);
    put(SERIAL, line, strlen(line));
    return failed;
}
