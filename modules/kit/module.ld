/* A boot module image: linked to run at the module window, header first, everything in
   one section so that the flat file (objcopy -O binary) is the image, zeroed data included. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(ModHeader)

/* The kernel call table, where the kernel publishes it. */
ModCallTable = 0xC7FE00000;

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0xC80000000;
    .image : {
        KEEP(*(.module_header))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.bss .bss.*)
        *(COMMON)
        /* Data after the last byte keeps the zeroed tail in the file. */
        BYTE(0)
    } :image

    /DISCARD/ : {
        *(.eh_frame*)
        *(.note .note.*)
        *(.comment)
    }
}

/* The header that NIMB_MODULE writes is what the kernel reads first: without it the file
   is no module at all, so the link stops here rather than with a warning. */
ASSERT(DEFINED(ModHeader), "no NIMB_MODULE(kind, exports) in this module: name its exports record with it (nimbmod.h)")

