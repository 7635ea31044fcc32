/* The loader hand-over check kernel, linked like the real kernel in the top 2 GiB. */
OUTPUT_FORMAT(elf64-x86-64)
ENTRY(Handover_Entry)
PHDRS { requests PT_LOAD FLAGS(6); text PT_LOAD FLAGS(5); rodata PT_LOAD FLAGS(4); data PT_LOAD FLAGS(6); }
SECTIONS {
  . = 0xffffffff80000000;
  .limine_requests : { KEEP(*(SORT(.limine_requests.*))) } :requests
  . = ALIGN(4096);
  .text : { *(.text .text.*) } :text
  . = ALIGN(4096);
  .rodata : { *(.rodata .rodata.*) } :rodata
  . = ALIGN(4096);
  .data : { *(.data .data.*) } :data
  .bss : { *(COMMON) *(.bss .bss.*) } :data
  Handover_End = .;
  /DISCARD/ : { *(.eh_frame*) *(.note .note.*) *(.comment) }
}
