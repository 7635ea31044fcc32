// The x87 registers as one program's own: fill them, empty them, read the environment.

    .text
    .globl X87_Hold, X87_Release, X87_Environment

// void X87_Hold(const int64_t values[7], uint64_t control): the control word, then
// values[0] to values[6] pushed in turn (values[6] ends in ST(0)).
X87_Hold:
    pushq %rsi
    fldcw (%rsp)
    popq %rsi
    fildq 0(%rdi)
    fildq 8(%rdi)
    fildq 16(%rdi)
    fildq 24(%rdi)
    fildq 32(%rdi)
    fildq 40(%rdi)
    fildq 48(%rdi)
    ret

// uint64_t X87_Release(int64_t values[7]): pops the seven registers back into the slots
// X87_Hold took them from; returns the control word.
X87_Release:
    fistpq 48(%rdi)
    fistpq 40(%rdi)
    fistpq 32(%rdi)
    fistpq 24(%rdi)
    fistpq 16(%rdi)
    fistpq 8(%rdi)
    fistpq 0(%rdi)
    pushq $0
    fnstcw (%rsp)
    popq %rax
    ret

// void X87_Environment(uint32_t env[7]): control, status and tag words first, each in
// the low half of its slot; the environment is left as it was.
X87_Environment:
    fnstenv (%rdi)
    fldenv (%rdi)
    ret

    .section .note.GNU-stack,"",@progbits
