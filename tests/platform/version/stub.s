# The smallest program the test PE files need: an entry point that returns.
    .text
    .globl _start
_start:
    xorl %eax, %eax
    ret
