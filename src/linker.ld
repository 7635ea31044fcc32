/* The kernel image: linked at the top 2 GiB, the boot protocol requests first. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(KInit_Entry)

PHDRS
{
    requests PT_LOAD FLAGS(6);
    text     PT_LOAD FLAGS(5);
    rodata   PT_LOAD FLAGS(4);
    data     PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0xffffffff80000000;
    KernelImageStart = .;

    /* One input section per record keeps the protocol's order whatever the compiler does. */
    .limine_requests : {
        KEEP(*(.limine_requests.0_start))
        KEEP(*(.limine_requests.1_base_revision))
        KEEP(*(.limine_requests.2_framebuffer))
        KEEP(*(.limine_requests.3_executable_address))
        KEEP(*(.limine_requests.4_memmap))
        KEEP(*(.limine_requests.5_modules))
        KEEP(*(.limine_requests.6_efi_system_table))
        KEEP(*(.limine_requests.7_firmware_type))
        KEEP(*(.limine_requests.8_end))
    } :requests

    . = ALIGN(4096);
    .text : {
        *(.text .text.*)
    } :text

    . = ALIGN(4096);
    .rodata : {
        *(.rodata .rodata.*)
    } :rodata

    . = ALIGN(4096);
    .data : {
        *(.data .data.*)
    } :data

    .bss : {
        /* The handler stack sits directly below InitialKStack: its top is that array's start. */
        . = ALIGN(4096);
        KEEP(*(.bss.kstack_0_handler))
        KEEP(*(.bss.kstack_1_initial))
        *(COMMON)
        *(.bss .bss.*)
    } :data

    KernelImageEnd = .;
    /* Start-up maps the image page by page through one page table: it must fit in 2 MiB. */
    ASSERT(KernelImageEnd - KernelImageStart <= 0x200000, "kernel image larger than 2 MiB")

    /DISCARD/ : {
        *(.eh_frame*)
        *(.note .note.*)
        *(.comment)
    }
}
