/* The launcher's file-backed data ends on a page boundary, so that execve
   has no part of a page to clear where the zero-filled data begins: that
   clearing is a write fault in the kernel on every start, a warm one
   included. Costs less than a page of zeros in the file. */
SECTIONS
{
  lumbrel_data_end : { LONG(0); . = ALIGN(0x1000); }
}
INSERT BEFORE .bss;
