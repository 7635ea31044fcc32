// The system call entry's call-record routine, as a function the host test calls: the
// result in RAX, the call's saved registers at RBX, the counter's low half at its entry
// in R12.
#include "trace.h"

    .text
    .globl TraceTest_CallRecord
TraceTest_CallRecord:
    TRACE_CALL_RECORD
    ret

    .section .note.GNU-stack,"",@progbits
