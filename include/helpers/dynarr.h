// Fixed-capacity list of element copies, each in a block of kernel memory of its own.
#pragma once
#include "helpers/dynarrTypes.h"

// Null when kernel memory for the header or the table is exhausted.
Array* Arr_Init(size_t capacity, size_t size);
// Copies elemSize bytes from obj. A push into a full array, or one for which no
// memory is left, stores nothing.
void Arr_Push(Array* arr, const void* obj);
// Keeps the order of the remaining elements; an index at or past size is ignored.
void Arr_Remove(Array* arr, uint32_t idx);
