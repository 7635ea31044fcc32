// Self-checks for test programs: each check prints one line on the serial line, and the
// counts make the closing "N passed, N failed" line.
#pragma once
#include "nimb.h"

inline int Check_Passed = 0;
inline int Check_Failed = 0;

inline void Check(const char* what, int64_t got, int64_t expected) {
    if (got == expected) {
        Check_Passed++;
        printOn(SERIAL, "ok - %s\n", what);
    } else {
        Check_Failed++;
        printOn(SERIAL, "FAIL - %s: got %ld, expected %ld\n", what, got, expected);
    }
}

inline void CheckTrue(const char* what, bool ok) {
    Check(what, ok ? 1 : 0, 1);
}
