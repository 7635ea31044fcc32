// Dynamic array over the kernel allocator.
#include "helpers/dynarr.h"
#include "mem/mem.h"
#include "utils.h"

static void* Arr_KernelAlloc(size_t size) {
    return Mem_Alloc(size, false, 0, 0);
}

Array* Arr_Init(size_t capacity, size_t size) {
    Array* arr = (Array*)Arr_KernelAlloc(sizeof(Array));
    if (arr == nullptr) return nullptr;
    arr->size = 0;
    arr->elemSize = size;
    arr->capacity = capacity;
    arr->elements = nullptr;
    if (capacity == 0) return arr;
    arr->elements = (void**)Arr_KernelAlloc(capacity * sizeof(void*));
    if (arr->elements == nullptr) {
        Mem_FreeAlloc(arr);
        return nullptr;
    }
    return arr;
}

void Arr_Push(Array* arr, const void* obj) {
    if (arr->size >= arr->capacity) return;
    void* copy = Arr_KernelAlloc(arr->elemSize);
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
    Mem_FreeAlloc(removed);
}
