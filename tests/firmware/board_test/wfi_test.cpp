// An image that sleeps with nothing to wake it.
#include "trelvan.h"

int main(void)
{
    for (;;) __WFI();
}
