/* Functions whose instruction counts follow from their text. */
    .syntax unified
    .thumb
    .text

/* leaf(n): n turns of a three-instruction loop, then the return: 3n + 1. */
    .global leaf
    .type leaf, %function
    .thumb_func
leaf:
1:  subs r0, r0, #1
    nop
    bne 1b
    bx lr
    .size leaf, . - leaf

/* caller(times): leaf(10) `times` times; 4 times + 3 of its own. */
    .global caller
    .type caller, %function
    .thumb_func
caller:
    push {r4, lr}
    mov r4, r0
2:  movs r0, #10
    bl leaf
    subs r4, r4, #1
    bne 2b
    pop {r4, pc}
    .size caller, . - caller

/* branchy(x): 2 for 0, else 1; the beq is taken for 0 only. */
    .global branchy
    .type branchy, %function
    .thumb_func
branchy:
    cmp r0, #0
    beq 3f
    movs r0, #1
    bx lr
3:  movs r0, #2
    bx lr
    .size branchy, . - branchy

/* it_select(x): 1 below 5, else 2, in an IT block. */
    .global it_select
    .type it_select, %function
    .thumb_func
it_select:
    cmp r0, #5
    ite lt
    movlt r0, #1
    movge r0, #2
    bx lr
    .size it_select, . - it_select

/* Never called. */
    .global never_called
    .type never_called, %function
    .thumb_func
never_called:
    movs r0, #0
    bx lr
    .size never_called, . - never_called

/* SysTick: five instructions, the return included. */
    .global SysTick_Handler
    .type SysTick_Handler, %function
    .thumb_func
SysTick_Handler:
    ldr r0, =g_systicks
    ldr r1, [r0]
    adds r1, r1, #1
    str r1, [r0]
    bx lr
    .size SysTick_Handler, . - SysTick_Handler
    .ltorg
