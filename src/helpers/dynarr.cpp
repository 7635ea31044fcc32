// Dynamic array over the small-object allocator. The header alone is a page of its own
// from Mem_Alloc, so that code which gives an array back with Mem_FreeAlloc still does.
#include "helpers/dynarr.h"
#include "mem/small.h"
#include "mem/valloc.h"
#include "utils.h"

Array* Arr_Init(size_t capacity, size_t size) {
    if (capacity > SIZE_MAX / sizeof(void*)) return nullptr;
    Array* arr = (Array*)Mem_Alloc(sizeof(Array), false, 0, 0);
    if (arr == nullptr) return nullptr;
    arr->size = 0;
    arr->elemSize = size;
    arr->capacity = capacity;
    arr->elements = nullptr;
    if (capacity == 0) return arr;
    arr->elements = (void**)Mem_SmallAlloc(capacity * sizeof(void*));
    if (arr->elements == nullptr) {
        Mem_FreeAlloc(arr);
        return nullptr;
    }
    return arr;
}

void Arr_Push(Array* arr, const void* obj) {
    if (arr->size >= arr->capacity) return;
    void* copy = Mem_SmallAlloc(arr->elemSize);
    if (copy == nullptr) return;
    memcpy(copy, obj, arr->elemSize);
    arr->elements[arr->size] = copy;
    arr->size++;
}

void Arr_Remove(Array* arr, uint32_t idx) {
    if (idx >= arr->size) return;
    void* removed = arr->elements[idx];
    for (size_t i = idx; i + 1 < arr->size; i++) arr->elements[i] = arr->elements[i + 1];
    arr->size--;
    Mem_SmallFree(removed);
}

void Arr_RemoveUnordered(Array* arr, size_t idx) {
    if (idx >= arr->size) return;
    void* removed = arr->elements[idx];
    arr->size--;
    arr->elements[idx] = arr->elements[arr->size];
    Mem_SmallFree(removed);
}

void Arr_Free(Array* arr) {
    if (arr == nullptr) return;
    for (size_t i = 0; i < arr->size; i++) Mem_SmallFree(arr->elements[i]);
    Mem_SmallFree(arr->elements);
    Mem_FreeAlloc(arr);
}
