// Assembler macros for the prologues and epilogues of the kernels written
// in top-level asm: push and pop of a register with its unwind information.
// Put in front of the asm block's text; each translation unit assembles its
// own copy.
#pragma once

#define VRN_ASM_FRAME_MACROS      \
  ".macro vrn_push reg\n"         \
  "\tpush \\reg\n"                \
  "\t.cfi_adjust_cfa_offset 8\n"  \
  "\t.cfi_rel_offset \\reg, 0\n"  \
  ".endm\n"                       \
  ".macro vrn_pop reg\n"          \
  "\tpop \\reg\n"                 \
  "\t.cfi_adjust_cfa_offset -8\n" \
  "\t.cfi_restore \\reg\n"        \
  ".endm\n"
