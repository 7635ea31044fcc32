// The dynamic array record. A boot module receives one (the PCI device list), so its
// layout is part of the module interface.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct Array {
    size_t size;      // elements in use: elements[0..size-1]
    size_t capacity;  // slots in the table, fixed at creation
    size_t elemSize;  // bytes copied per element
    void** elements;  // slot i: address of element i's own copy
};
static_assert(sizeof(size_t) == 8);
static_assert(offsetof(Array, size) == 0);
static_assert(offsetof(Array, capacity) == 8);
static_assert(offsetof(Array, elemSize) == 16);
static_assert(offsetof(Array, elements) == 24);
static_assert(sizeof(Array) == 32);
