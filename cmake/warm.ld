/* The warm path's code and constant data, gathered into one section by the
   relocatable link of its objects (CMakeLists.txt): a warm start touches
   only these few pages of the program, and each page costs a fault. */
SECTIONS {
  .text.lumbrel_warm : {
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
}
