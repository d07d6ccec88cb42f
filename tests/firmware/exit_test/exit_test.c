/* How an image ends: with semihosting, the status of main's return or of
 * exit() reaches the board after the atexit handlers have run and standard
 * output is flushed; without it, the start-up's end, which must also stop the
 * running tick. EXIT_BY_CALL makes a nested function call exit(5) instead of
 * main returning 3. */
#include <stdio.h>
#include <stdlib.h>

#include "hal_tick.h"

static void at_exit(void) { printf("atexit handler ran\r\n"); }

static void leave(int status) { exit(status); }

int main(void)
{
    HAL_Init();
    atexit(at_exit);
    printf("exit test: ");
#ifdef EXIT_BY_CALL
    leave(5);
#endif
    return 3;
}
