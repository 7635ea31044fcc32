// The trace's one register-level routine (declared in trace.h); only traced kernels
// have it.
#ifdef NIMB_TRACE
    .text
    .globl Trace_ReadTSC
Trace_ReadTSC:
    rdtsc
    shlq $32, %rdx
    orq %rdx, %rax
    ret
#endif
    .section .note.GNU-stack,"",@progbits
