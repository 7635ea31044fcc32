// The busy loop whose rate the processor-share figure compares: one add to a counter in
// memory per round, until the stop byte is set or the rounds are used up. The calibration
// runs this very code for a fixed number of rounds.
// uint64_t Bench_BusyLoop(volatile uint64_t* counter, volatile uint8_t* stop, uint64_t rounds)
    .text
    .globl Bench_BusyLoop
Bench_BusyLoop:
1:  cmpb $0, (%rsi)
    jne 2f
    addq $1, (%rdi)
    subq $1, %rdx
    jnz 1b
2:  movq %rdx, %rax
    ret

    .section .note.GNU-stack,"",@progbits
