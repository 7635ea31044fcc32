// The system call numbers: a program puts one in RDI, and the kernel's table `Handlers`
// holds each call's handler at its number. The kernel and the program kit both include
// this header, so the two can never disagree; it compiles as C as well as C++.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
enum NimbCall : uint64_t {
#else
enum NimbCall {
#endif
    CALL_PUT = 0,
    CALL_UALLOC = 1,
    CALL_UFREE = 2,
    CALL_ADD_THREAD = 3,
    CALL_SLEEP = 4,
    CALL_GET_DESC = 5,
    CALL_GET = 6,
    CALL_REM_DESC = 7,
    CALL_EXIT = 8,  // the last: the kernel counts its calls from this one
};
