// An image that never ends and never sleeps.
int main(void)
{
    volatile unsigned counter = 0;
    for (;;) counter = counter + 1u;
}
