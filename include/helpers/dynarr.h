// Fixed-capacity list of element copies. The table and each copy come from the
// small-object allocator (whole kernel pages only where they are large), so an element
// costs its size class, not a page and a record. The header is a kernel page.
#pragma once
#include "helpers/dynarrTypes.h"

// Null when kernel memory for the header or the table is exhausted, and for a capacity
// whose table would not fit the address space.
Array* Arr_Init(size_t capacity, size_t size);
// Copies elemSize bytes from obj. A push into a full array, or one for which no
// memory is left, stores nothing.
void Arr_Push(Array* arr, const void* obj);
// Pushes a copy and tells whether the list took it: a null list, one holding `limit`
// elements already, a full one or no memory refuses.
bool Arr_TryPush(Array* arr, size_t limit, const void* obj);
// Keeps the order of the remaining elements; an index at or past size is ignored.
void Arr_Remove(Array* arr, uint32_t idx);
// Constant time: the last element takes the removed one's slot (order is not kept).
// An index at or past size is ignored.
void Arr_RemoveUnordered(Array* arr, size_t idx);
// Gives back the element copies, the table and the header; null is ignored.
void Arr_Free(Array* arr);
