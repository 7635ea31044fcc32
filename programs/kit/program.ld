/* A program image: linked to run at 0x1000, the header first, everything in one section
   so that the flat file (objcopy -O binary) is the image, zeroed data included. The
   kernel maps the file's bytes as they are and adds nothing beyond them. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(_start)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x1000;
    .image : {
        KEEP(*(.nimb_header))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.bss .bss.*)
        *(COMMON)
        BYTE(0)
        Kit_ImageEnd = .;
    } :image

    /DISCARD/ : {
        *(.eh_frame*)
        *(.note .note.*)
        *(.comment)
    }
}
