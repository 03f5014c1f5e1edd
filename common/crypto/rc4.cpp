#include "common/crypto/rc4.h"

#include <cstddef>

#include "common/crypto/asm_frame.h"

int Rc4Init(Rc4State* state, const uint8_t* key, size_t length) {
  if (length == 0) return -1;
  uint32_t* s = state->s;
  for (uint32_t n = 0; n < 256; ++n) s[n] = n;
  uint32_t j = 0;
  size_t k = 0;
  for (int n = 0; n < 256; ++n) {
    j = (j + s[n] + key[k]) & 0xFF;
    if (++k == length) k = 0;
    const uint32_t t = s[n];
    s[n] = s[j];
    s[j] = t;
  }
  state->i = 0;
  state->j = 0;
  return 0;
}

#if defined(__x86_64__)
static_assert(offsetof(Rc4State, i) == 0 && offsetof(Rc4State, j) == 4 && offsetof(Rc4State, s) == 8,
              "the keystream loop reads the state at these offsets");

extern "C" {
// blocks (at least 1) of eight bytes: out = in XOR the keystream.
__attribute__((visibility("hidden"))) void VrnRc4Blocks(Rc4State* state, uint8_t* out, const uint8_t* in,
                                                        size_t blocks);
}

// One keystream byte a step, as few instructions as it takes, since a core
// whose sibling thread is busy runs out of issue slots before anything
// else. The indices stay below 256 by byte-wide adds, so they need no
// masks. The entry after i is read before the entry at j is written, so
// the next j waits on no store; when j lands on that entry (one time in
// 256) a branch to the step's fix-up gives it the value just stored there,
// which keeps the rare case off the chain from j to j. The keystream bytes go
// into %cl and %ch by turns, rotated into place every second byte, and
// meet the data eight at a time.
//
// Registers: %rdi the state (the box at 8(%rdi)), %rdx in, %rsi out - in,
// %r12 blocks left, %r8 i, %r10 j, %r11 and %rax the entry at i and the
// next one by turns, %rbx the entry at j and then the index of the
// keystream byte, %rcx the keystream.
asm(VRN_ASM_FRAME_MACROS R"ASM(
	.pushsection .text, "ax", @progbits

.macro vrn_rc4_step k, a, ab, next
	add \ab, %r10b
	movl 8(%rdi,%r10,4), %ebx
	movl %ebx, 8(%rdi,%r8,4)
	inc %r8b
	movl 8(%rdi,%r8,4), \next
	movl \a, 8(%rdi,%r10,4)
	cmp %r8d, %r10d
	je .Lvrn_rc4_fix\k
.Lvrn_rc4_back\k:
	.if (\k & 1) == 0 && \k > 0
	ror $16, %rcx
	.endif
	add \ab, %bl
	.if \k & 1
	movb 8(%rdi,%rbx,4), %ch
	.else
	movb 8(%rdi,%rbx,4), %cl
	.endif
.endm

.macro vrn_rc4_fix k, a, next
.Lvrn_rc4_fix\k:
	mov \a, \next
	jmp .Lvrn_rc4_back\k
.endm

	.p2align 5
	.globl VrnRc4Blocks
	.hidden VrnRc4Blocks
	.type VrnRc4Blocks, @function
VrnRc4Blocks:
	.cfi_startproc
	vrn_push %rbx
	vrn_push %r12
	mov %rcx, %r12
	movzbl (%rdi), %r8d
	movzbl 4(%rdi), %r10d
	inc %r8b
	movl 8(%rdi,%r8,4), %r11d
	sub %rdx, %rsi
	xor %ebx, %ebx
	.p2align 4
1:	vrn_rc4_step 0, %r11d, %r11b, %eax
	vrn_rc4_step 1, %eax, %al, %r11d
	vrn_rc4_step 2, %r11d, %r11b, %eax
	vrn_rc4_step 3, %eax, %al, %r11d
	vrn_rc4_step 4, %r11d, %r11b, %eax
	vrn_rc4_step 5, %eax, %al, %r11d
	vrn_rc4_step 6, %r11d, %r11b, %eax
	vrn_rc4_step 7, %eax, %al, %r11d
	ror $16, %rcx
	xor (%rdx), %rcx
	mov %rcx, (%rdx,%rsi)
	lea 8(%rdx), %rdx
	dec %r12
	jnz 1b
	dec %r8b
	movl %r8d, (%rdi)
	movl %r10d, 4(%rdi)
	.cfi_remember_state
	vrn_pop %r12
	vrn_pop %rbx
	ret
	.cfi_restore_state
	vrn_rc4_fix 0, %r11d, %eax
	vrn_rc4_fix 1, %eax, %r11d
	vrn_rc4_fix 2, %r11d, %eax
	vrn_rc4_fix 3, %eax, %r11d
	vrn_rc4_fix 4, %r11d, %eax
	vrn_rc4_fix 5, %eax, %r11d
	vrn_rc4_fix 6, %r11d, %eax
	vrn_rc4_fix 7, %eax, %r11d
	.cfi_endproc
	.size VrnRc4Blocks, .-VrnRc4Blocks

	.popsection
)ASM");
#endif

void Rc4Crypt(Rc4State* state, uint8_t* out, const uint8_t* in, size_t length) {
  size_t n = 0;
#if defined(__x86_64__)
  if (length >= 8) {
    VrnRc4Blocks(state, out, in, length / 8);
    n = length & ~size_t{7};
  }
#endif
  uint32_t* s = state->s;
  uint32_t i = state->i & 0xFF, j = state->j & 0xFF;
  for (; n < length; ++n) {
    i = (i + 1) & 0xFF;
    const uint32_t a = s[i];
    j = (j + a) & 0xFF;
    const uint32_t b = s[j];
    s[i] = b;
    s[j] = a;
    out[n] = static_cast<uint8_t>(in[n] ^ s[(a + b) & 0xFF]);
  }
  state->i = i;
  state->j = j;
}
