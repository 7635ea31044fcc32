/* The loader stage: an ELF64 image at 1 MiB that GRUB loads by physical address. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(Loader_Start32)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x100000;
    Loader_ImageStart = .;
    .multiboot : { KEEP(*(.multiboot)) } :image
    .text : { *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) } :image
    . = ALIGN(4096);
    .data : {
        *(.data.pagetables)
        *(.data .data.*)
    } :image
    .bss : {
        *(COMMON)
        *(.bss .bss.*)
    } :image
    . = ALIGN(4096);
    Loader_ImageEnd = .;

    /DISCARD/ : {
        *(.eh_frame*)
        *(.note .note.*)
        *(.comment)
    }
}
