#include "common/crypto/bignum_mont_adx.h"

#include "common/crypto/asm_frame.h"

#if defined(__x86_64__)
// Every kernel walks its numbers in blocks: 8 multipliers x (at r(%rbp))
// times 8 digits y (at %rsi) added into a window of 8 running column sums
// in r8-r15. Each of the 8 rows adds x[r] y into the window with two carry
// chains (adcx for the low halves, adox for the high ones); the lowest
// column is then complete and leaves the window (stored at r(%rdi)), and
// its register takes the new top column. After 8 rows the window holds the
// 8 columns above the block, ready for the next block of y. The digits of
// the number being added to (t) enter the window once per block, with a
// carry that waits in a stack slot until the next block. Rows start by
// clearing both flags (xor %eax), so one row need not wait for the end of
// the last; %rax then stays zero for the row's last carries, and the halves
// of the products go through %rbx and %rcx.
//
// Bounds: a window of 8 digits plus x[r] y (below 2^576) fits the 9 digits
// of window and stored column; the window plus 8 digits of t and a carry
// below 2 gives a carry below 2.
asm(VRN_ASM_FRAME_MACROS R"ASM(
	.pushsection .text, "ax", @progbits

# One step of a row: x y[s] into columns s (low half) and s + 1 (high).
.macro vrn_step s, lo, hi
	mulx 8*\s(%rsi), %rbx, %rcx
	adcx %rbx, \lo
	adox %rcx, \hi
.endm

# The last step: its high half and both carries make the new top column
# in the register of the column that left.
.macro vrn_step_last new, lo
	mulx 56(%rsi), %rbx, \new
	adcx %rbx, \lo
	adox %rax, \new
	adcx %rax, \new
.endm

# Steps s to 6 of a row, lo the window digit of column s and the rest the
# ones above; those before first are left out.
.macro vrn_steps first, s, lo, hi, above:vararg
	.if \first <= \s
	vrn_step \s, \lo, \hi
	.endif
	.if \s < 6
	vrn_steps \first, (\s + 1), \hi, \above
	.endif
.endm

# A full row r: window w0 (column r) to w7.
.macro vrn_row r, w0, w1, w2, w3, w4, w5, w6, w7
	xor %eax, %eax
	mov 8*\r(%rbp), %rdx
	mulx 0(%rsi), %rbx, %rcx
	adcx %rbx, \w0
	adox %rcx, \w1
	mov \w0, 8*\r(%rdi)
	vrn_steps 1, 1, \w1, \w2, \w3, \w4, \w5, \w6, \w7
	vrn_step_last \w0, \w7
.endm

# Two rows of the first block of a reduction, r and r + 1: each one's
# multiplier u = (its lowest window digit) m0inv (m0inv at 64(%rbp)) makes
# that column zero. They are kept at r(%rbp) for the blocks above; the zero
# columns are dropped.
.macro vrn_reduce_rows r, w0, w1, w2, w3, w4, w5, w6, w7
	mov \w0, %rdx
	imul 64(%rbp), %rdx
	mov %rdx, 8*\r(%rbp)
	vrn_reduce_row \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7
	mov \w1, %rdx
	imul 64(%rbp), %rdx
	mov %rdx, 8*\r+8(%rbp)
	vrn_reduce_row \w1, \w2, \w3, \w4, \w5, \w6, \w7, \w0
.endm

# One such row, its multiplier in %rdx.
.macro vrn_reduce_row w0, w1, w2, w3, w4, w5, w6, w7
	xor %eax, %eax
	mulx 0(%rsi), %rbx, %rcx
	adcx %rbx, \w0
	adox %rcx, \w1
	vrn_steps 1, 1, \w1, \w2, \w3, \w4, \w5, \w6, \w7
	vrn_step_last \w0, \w7
.endm

# A row of the diagonal block of a square: x[r] times y[s] for s > r only
# (x and y are the same digits). Column r is complete before the row.
.macro vrn_triangle_row r, w0, w1, w2, w3, w4, w5, w6, w7
	mov \w0, 8*\r(%rdi)
	.if \r < 7
	xor %eax, %eax
	mov 8*\r(%rbp), %rdx
	vrn_steps (\r + 1), 1, \w1, \w2, \w3, \w4, \w5, \w6, \w7
	vrn_step_last \w0, \w7
	.else
	xor \w0, \w0
	.endif
.endm

# 8 rows of a kind, the window turning one register a row.
.macro vrn_rows8 row
	\row 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
	\row 1, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %r8
	\row 2, %r10, %r11, %r12, %r13, %r14, %r15, %r8, %r9
	\row 3, %r11, %r12, %r13, %r14, %r15, %r8, %r9, %r10
	\row 4, %r12, %r13, %r14, %r15, %r8, %r9, %r10, %r11
	\row 5, %r13, %r14, %r15, %r8, %r9, %r10, %r11, %r12
	\row 6, %r14, %r15, %r8, %r9, %r10, %r11, %r12, %r13
	\row 7, %r15, %r8, %r9, %r10, %r11, %r12, %r13, %r14
.endm

# op i, w for the 8 window digits: i and the register that holds it.
.macro vrn_each op
	\op 0, %r8
	\op 1, %r9
	\op 2, %r10
	\op 3, %r11
	\op 4, %r12
	\op 5, %r13
	\op 6, %r14
	\op 7, %r15
.endm

.macro vrn_load_digit i, w
	mov 8*\i(%rdi), \w
.endm

.macro vrn_store_digit i, w
	mov \w, 8*\i(%rdi)
.endm

.macro vrn_zero_digit i, w
	xor \w, \w
.endm

# w += digit i at %rdi (adcx), and the carry in %rbx to the lowest (adox).
.macro vrn_add_digit i, w
	adcx 8*\i(%rdi), \w
	.if \i == 0
	adox %rbx, \w
	.else
	adox %rax, \w
	.endif
.endm

# window += 8 digits at %rdi + the carry in slot; the slot takes the carry.
.macro vrn_add_t slot
	mov \slot, %rbx
	xor %eax, %eax
	vrn_each vrn_add_digit
	adcx %rax, %rax
	mov $0, %ebx
	adox %rbx, %rax
	mov %rax, \slot
.endm

# window += the carry in slot, which cannot carry further.
.macro vrn_add_carry slot
	mov \slot, %rax
	add %rax, %r8
	adc $0, %r9
	adc $0, %r10
	adc $0, %r11
	adc $0, %r12
	adc $0, %r13
	adc $0, %r14
	adc $0, %r15
.endm

# Digits 2i and 2i + 1 of a square, in lo and hi: doubled (adcx), with
# a[i]^2 (a at %rsi) added (adox).
.macro vrn_double_pair i, lo, hi
	mov 8*\i(%rsi), %rdx
	mulx %rdx, %rax, %rbx
	adcx \lo, \lo
	adox %rax, \lo
	adcx \hi, \hi
	adox %rbx, \hi
.endm

# The same for digits at %rdi.
.macro vrn_double_digits i
	mov 16*\i(%rdi), %rcx
	mov 16*\i+8(%rdi), %rbp
	vrn_double_pair \i, %rcx, %rbp
	mov %rcx, 16*\i(%rdi)
	mov %rbp, 16*\i+8(%rdi)
.endm

.macro vrn_load_window
	vrn_each vrn_load_digit
.endm

.macro vrn_store_window
	vrn_each vrn_store_digit
.endm

.macro vrn_zero_window
	vrn_each vrn_zero_digit
.endm

.macro vrn_save
	vrn_push %rbp
	vrn_push %rbx
	vrn_push %r12
	vrn_push %r13
	vrn_push %r14
	vrn_push %r15
.endm

.macro vrn_restore
	vrn_pop %r15
	vrn_pop %r14
	vrn_pop %r13
	vrn_pop %r12
	vrn_pop %rbx
	vrn_pop %rbp
.endm

# op 0..7 on each of the %rcx blocks of 8 digits at %rsi, %rdx and %rdi,
# keeping the flags (lea and jrcxz do not set them).
.macro vrn_blocks op
	jrcxz .Lvrn_blocks_end\@
.Lvrn_blocks\@:
	.irp i, 0, 1, 2, 3, 4, 5, 6, 7
	\op \i
	.endr
	lea 64(%rsi), %rsi
	lea 64(%rdx), %rdx
	lea 64(%rdi), %rdi
	lea -1(%rcx), %rcx
	jrcxz .Lvrn_blocks_end\@
	jmp .Lvrn_blocks\@
.Lvrn_blocks_end\@:
.endm

# The %rcx blocks of a group after its first, from %rsi and %rdi on; t's
# digits enter the window before each, the carry that waits at 0(%rsp)
# after the last (not in the first group, where t holds nothing yet and
# there is no carry).
.macro vrn_later_blocks
	movq $0, 0(%rsp)
	mov %rcx, 48(%rsp)
	test %rcx, %rcx
	jz .Lvrn_later_end\@
.Lvrn_later\@:
	cmpq $0, 40(%rsp)
	jne .Lvrn_later_first\@
	vrn_add_t 0(%rsp)
.Lvrn_later_first\@:
	call VrnBlock
	decq 48(%rsp)
	jnz .Lvrn_later\@
.Lvrn_later_end\@:
	cmpq $0, 40(%rsp)
	jne .Lvrn_later_done\@
	vrn_add_carry 0(%rsp)
.Lvrn_later_done\@:
.endm

# The final subtraction: out digit i (%rdi) = t digit i (%rsi) - m digit i
# (%rdx) in the borrow chain; then t or that difference into out, as the
# carry flag says.
.macro vrn_sub_digit i
	mov 8*\i(%rsi), %rax
	sbb 8*\i(%rdx), %rax
	mov %rax, 8*\i(%rdi)
.endm

.macro vrn_keep_digit i
	mov 8*\i(%rdi), %rbx
	cmovc 8*\i(%rsi), %rbx
	mov %rbx, 8*\i(%rdi)
.endm

# The final subtraction on the top block in the window: out digit i
# (%rdi) = window digit w - m digit i (%rdx) in the borrow chain; then w or
# that difference into out, as the carry flag says.
.macro vrn_sub_top i, w
	mov \w, %rax
	sbb 8*\i(%rdx), %rax
	mov %rax, 8*\i(%rdi)
.endm

.macro vrn_keep_top i, w
	cmovnc 8*\i(%rdi), \w
	mov \w, 8*\i(%rdi)
.endm

# The frame of the group loops of VrnProduct and VrnSquare (t %rdi, a
# %rsi, k %rcx): 0 carry, 8 t at the group, 16 a (at the group for a
# square), 24 k / 8, 32 groups left, 40 first group, 48 blocks left in the
# group; the window at zero.
.macro vrn_groups_begin
	shr $3, %rcx
	mov %rdi, 8(%rsp)
	mov %rsi, 16(%rsp)
	mov %rcx, 24(%rsp)
	mov %rcx, 32(%rsp)
	movq $1, 40(%rsp)
	vrn_zero_window
.endm

# One full block: 8 rows, then %rsi and %rdi move to the next block.
# Keeps %rbp; the callers count blocks in their frames.
	.p2align 5
	.type VrnBlock, @function
VrnBlock:
	.cfi_startproc
	vrn_rows8 vrn_row
	lea 64(%rsi), %rsi
	lea 64(%rdi), %rdi
	ret
	.cfi_endproc
	.size VrnBlock, .-VrnBlock

# VrnProduct(t %rdi, a %rsi, b %rdx, k %rcx): t (2k digits) = a b.
# Group g: x = b[8g..8g+8) over all of a into t from digit 8g; the first
# group writes t, the others add to what is there below their top block.
# Frame: vrn_groups_begin's.
	.p2align 5
	.type VrnProduct, @function
VrnProduct:
	.cfi_startproc
	sub $56, %rsp
	.cfi_adjust_cfa_offset 56
	vrn_groups_begin
	mov %rdx, %rbp
	jmp 2f
1:	addq $64, 8(%rsp)
	add $64, %rbp
	mov 8(%rsp), %rdi
	vrn_load_window
2:	mov 8(%rsp), %rdi
	mov 16(%rsp), %rsi
	call VrnBlock
	mov 24(%rsp), %rcx
	dec %rcx
	vrn_later_blocks
	vrn_store_window
	movq $0, 40(%rsp)
	decq 32(%rsp)
	jnz 1b
	movq $0, 0(%rsp)
	add $56, %rsp
	.cfi_adjust_cfa_offset -56
	ret
	.cfi_endproc
	.size VrnProduct, .-VrnProduct

# VrnSquare(t %rdi, a %rsi, k %rcx): t (2k digits) = a a. Group g:
# x = a[8g..8g+8) over a[8g..k) into t from digit 16g, the block on the
# diagonal only above it: the products a[i] a[j], i < j. Then t = 2 t +
# the squares a[i]^2.
# Frame: vrn_groups_begin's, 24 then the blocks above the diagonal, and
# 56 t, 64 a, 72 k / 8.
	.p2align 5
	.type VrnSquare, @function
VrnSquare:
	.cfi_startproc
	sub $80, %rsp
	.cfi_adjust_cfa_offset 80
	vrn_groups_begin
	mov %rdi, 56(%rsp)
	mov %rsi, 64(%rsp)
	mov %rcx, 72(%rsp)
	jmp 2f
1:	addq $128, 8(%rsp)
	addq $64, 16(%rsp)
	mov 8(%rsp), %rdi
	vrn_load_window
2:	mov 8(%rsp), %rdi
	mov 16(%rsp), %rsi
	mov %rsi, %rbp
	vrn_rows8 vrn_triangle_row
	lea 64(%rsi), %rsi
	lea 64(%rdi), %rdi
	decq 24(%rsp)
	mov 24(%rsp), %rcx
	vrn_later_blocks
	movq $0, 40(%rsp)
	decq 32(%rsp)
	jz 8f
	vrn_store_window
	jmp 1b

8:	# Doubling (adcx) and the squares (adox), 4 digits of a a round, the
	# last 4 on the top block, still in r8-r15; the loop keeps the flags.
	mov 56(%rsp), %rdi
	mov 64(%rsp), %rsi
	mov 72(%rsp), %rax
	lea -1(%rax,%rax), %rax
	mov %rax, 24(%rsp)
	xor %eax, %eax
6:	vrn_double_digits 0
	vrn_double_digits 1
	vrn_double_digits 2
	vrn_double_digits 3
	lea 32(%rsi), %rsi
	lea 64(%rdi), %rdi
	mov 24(%rsp), %rcx
	lea -1(%rcx), %rcx
	mov %rcx, 24(%rsp)
	jrcxz 7f
	jmp 6b
7:	vrn_double_pair 0, %r8, %r9
	vrn_double_pair 1, %r10, %r11
	vrn_double_pair 2, %r12, %r13
	vrn_double_pair 3, %r14, %r15
	vrn_store_window
	movq $0, 0(%rsp)
	add $80, %rsp
	.cfi_adjust_cfa_offset -80
	ret
	.cfi_endproc
	.size VrnSquare, .-VrnSquare

# VrnReduce(t %rdi, m %rsi, m0inv %rdx, k %rcx, out %r8): out = t / 2^(64k)
# mod m for t below 2^(64k) m. Group g: the first block finds u[0..8) that
# clear t[8g..8g+8), the others add u m[8j..8j+8) from digit 8g + 8j; the
# top block takes the carry of the group below, as a digit (it may reach
# 2). Then t[k..2k) with the last carry, below 2m, less m where not below m.
# What follows from the values goes to t[2k..2k+11) (%rbp), which the
# caller wipes: 0 u[0..8), 64 m0inv, 72 carry, 80 group carry.
# Frame: 0 t + 8g, 8 m, 16 k / 8, 24 groups left, 32 out, 40 blocks left.
	.p2align 5
	.type VrnReduce, @function
VrnReduce:
	.cfi_startproc
	sub $48, %rsp
	.cfi_adjust_cfa_offset 48
	mov %rcx, %rax
	shr $3, %rcx
	lea (%rdi,%rax,8), %rbp
	lea (%rbp,%rax,8), %rbp
	mov %rdx, 64(%rbp)
	movq $0, 80(%rbp)
	mov %rdi, 0(%rsp)
	mov %rsi, 8(%rsp)
	mov %rcx, 16(%rsp)
	mov %rcx, 24(%rsp)
	mov %r8, 32(%rsp)
1:	mov 0(%rsp), %rdi
	mov 8(%rsp), %rsi
	vrn_load_window
	vrn_reduce_rows 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
	vrn_reduce_rows 2, %r10, %r11, %r12, %r13, %r14, %r15, %r8, %r9
	vrn_reduce_rows 4, %r12, %r13, %r14, %r15, %r8, %r9, %r10, %r11
	vrn_reduce_rows 6, %r14, %r15, %r8, %r9, %r10, %r11, %r12, %r13
	lea 64(%rsi), %rsi
	lea 64(%rdi), %rdi
	movq $0, 72(%rbp)
	mov 16(%rsp), %rcx
	dec %rcx
	jz 4f
	mov %rcx, 40(%rsp)
3:	vrn_add_t 72(%rbp)
	call VrnBlock
	decq 40(%rsp)
	jnz 3b
4:	mov 80(%rbp), %rax
	add %rax, 72(%rbp)
	vrn_add_t 72(%rbp)
	mov 72(%rbp), %rax
	mov %rax, 80(%rbp)
	addq $64, 0(%rsp)
	decq 24(%rsp)
	jz 5f
	vrn_store_window
	jmp 1b

	# The result: t[k..2k-8) below %rdi, its top 8 digits in the window.
	# out = it - m with one borrow chain (mov, lea and jrcxz keep the
	# flags); then the carry flag tells where it was below m, and cmov,
	# which reads both, makes the choice.
5:	mov 16(%rsp), %rcx
	lea -1(%rcx), %rcx
	mov %rcx, %rbx
	shl $6, %rbx
	neg %rbx
	lea (%rdi,%rbx), %rsi
	mov 8(%rsp), %rdx
	mov 32(%rsp), %rdi
	xor %eax, %eax
	vrn_blocks vrn_sub_digit
	vrn_each vrn_sub_top
	mov 80(%rbp), %rax
	sbb $0, %rax
	lea (%rsi,%rbx), %rsi
	lea (%rdi,%rbx), %rdi
	mov 16(%rsp), %rcx
	lea -1(%rcx), %rcx
	vrn_blocks vrn_keep_digit
	vrn_each vrn_keep_top
	add $48, %rsp
	.cfi_adjust_cfa_offset -48
	ret
	.cfi_endproc
	.size VrnReduce, .-VrnReduce

# The start of the entries: the registers saved, and their frame: 0 out,
# 8 m, 16 m0inv, 24 k (set by the entries that read it), 32 t, 40 squares
# left.
.macro vrn_mont_begin out, m, m0inv, t
	vrn_save
	sub $48, %rsp
	.cfi_adjust_cfa_offset 48
	mov \out, 0(%rsp)
	mov \m, 8(%rsp)
	mov \m0inv, 16(%rsp)
	mov \t, 32(%rsp)
.endm

# out = the reduction of t, by the frame.
.macro vrn_mont_reduce
	mov 32(%rsp), %rdi
	mov 8(%rsp), %rsi
	mov 16(%rsp), %rdx
	mov 24(%rsp), %rcx
	mov 0(%rsp), %r8
	call VrnReduce
.endm

.macro vrn_mont_end
	add $48, %rsp
	.cfi_adjust_cfa_offset -48
	vrn_restore
	ret
.endm

# BigNumMontMultAdx(out %rdi, a %rsi, b %rdx, m %rcx, m0inv %r8, k %r9,
# t on the stack).
	.p2align 5
	.globl BigNumMontMultAdx
	.hidden BigNumMontMultAdx
	.type BigNumMontMultAdx, @function
BigNumMontMultAdx:
	.cfi_startproc
	mov 8(%rsp), %rax
	vrn_mont_begin %rdi, %rcx, %r8, %rax
	mov %r9, 24(%rsp)
	mov %rax, %rdi
	mov %r9, %rcx
	call VrnProduct
	vrn_mont_reduce
	vrn_mont_end
	.cfi_endproc
	.size BigNumMontMultAdx, .-BigNumMontMultAdx

# BigNumMontSquareAdx(out %rdi, a %rsi, m %rdx, m0inv %rcx, k %r8, t %r9,
# count on the stack): count squares in a row, the first of a, the others
# of out.
	.p2align 5
	.globl BigNumMontSquareAdx
	.hidden BigNumMontSquareAdx
	.type BigNumMontSquareAdx, @function
BigNumMontSquareAdx:
	.cfi_startproc
	mov 8(%rsp), %rax
	vrn_mont_begin %rdi, %rdx, %rcx, %r9
	mov %r8, 24(%rsp)
	mov %rax, 40(%rsp)
1:	mov 32(%rsp), %rdi
	mov 24(%rsp), %rcx
	call VrnSquare
	vrn_mont_reduce
	mov 0(%rsp), %rsi
	decq 40(%rsp)
	jnz 1b
	vrn_mont_end
	.cfi_endproc
	.size BigNumMontSquareAdx, .-BigNumMontSquareAdx

# The kernels for k = 8, where the numbers are one block: the product or
# square, the reduction and the final subtraction in one pass, without the
# group loops, calls and stored multipliers of the general ones; the frame
# of vrn_mont_begin.

# Two rows of the reduction of one block: the multipliers stay in %rdx.
.macro vrn_reduce8_rows w0, w1, w2, w3, w4, w5, w6, w7
	mov \w0, %rdx
	imul 16(%rsp), %rdx
	vrn_reduce_row \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7
	mov \w1, %rdx
	imul 16(%rsp), %rdx
	vrn_reduce_row \w1, \w2, \w3, \w4, \w5, \w6, \w7, \w0
.endm

# The product t[0..8) in memory at %rdi and t[8..16) in the window: out =
# t / 2^512 mod m. The window takes t[0..8) and the reduction's rows, then
# t[8..16) with a carry into %rbx; the value, below 2m, less m where not
# below m.
.macro vrn_reduce8
	vrn_each vrn_swap_digit
	mov 8(%rsp), %rsi
	vrn_reduce8_rows %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
	vrn_reduce8_rows %r10, %r11, %r12, %r13, %r14, %r15, %r8, %r9
	vrn_reduce8_rows %r12, %r13, %r14, %r15, %r8, %r9, %r10, %r11
	vrn_reduce8_rows %r14, %r15, %r8, %r9, %r10, %r11, %r12, %r13
	xor %ebx, %ebx
	vrn_each vrn_add_high
	adcx %rbx, %rbx
	mov %rsi, %rdx
	mov 0(%rsp), %rdi
	xor %eax, %eax
	vrn_each vrn_sub_top
	sbb $0, %rbx
	vrn_each vrn_keep_top
.endm

# Window digit i to t[8 + i], t[i] into the window.
.macro vrn_swap_digit i, w
	mov \w, 64+8*\i(%rdi)
	mov 8*\i(%rdi), \w
.endm

.macro vrn_add_high i, w
	adcx 64+8*\i(%rdi), \w
.endm

# BigNumMontMult8Adx(out %rdi, a %rsi, b %rdx, m %rcx, m0inv %r8, t %r9).
	.p2align 5
	.globl BigNumMontMult8Adx
	.hidden BigNumMontMult8Adx
	.type BigNumMontMult8Adx, @function
BigNumMontMult8Adx:
	.cfi_startproc
	vrn_mont_begin %rdi, %rcx, %r8, %r9
	mov %rdx, %rbp
	mov %r9, %rdi
	vrn_zero_window
	vrn_rows8 vrn_row
	vrn_reduce8
	vrn_mont_end
	.cfi_endproc
	.size BigNumMontMult8Adx, .-BigNumMontMult8Adx

# BigNumMontSquare8Adx(out %rdi, a %rsi, m %rdx, m0inv %rcx, t %r8, count
# %r9): count squares in a row, the first of a, the others of out. The
# products a[i] a[j], i < j, then doubled with the squares a[i]^2 added:
# the low half in memory, the high half in the window.
	.p2align 5
	.globl BigNumMontSquare8Adx
	.hidden BigNumMontSquare8Adx
	.type BigNumMontSquare8Adx, @function
BigNumMontSquare8Adx:
	.cfi_startproc
	vrn_mont_begin %rdi, %rdx, %rcx, %r8
	mov %r9, 40(%rsp)
1:	mov 32(%rsp), %rdi
	mov %rsi, %rbp
	vrn_zero_window
	vrn_rows8 vrn_triangle_row
	xor %eax, %eax
	vrn_double_digits 0
	vrn_double_digits 1
	vrn_double_digits 2
	vrn_double_digits 3
	vrn_double_pair 4, %r8, %r9
	vrn_double_pair 5, %r10, %r11
	vrn_double_pair 6, %r12, %r13
	vrn_double_pair 7, %r14, %r15
	vrn_reduce8
	mov %rdi, %rsi
	decq 40(%rsp)
	jnz 1b
	vrn_mont_end
	.cfi_endproc
	.size BigNumMontSquare8Adx, .-BigNumMontSquare8Adx

	.popsection
)ASM");
#endif
