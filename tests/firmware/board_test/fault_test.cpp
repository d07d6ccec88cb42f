// An image whose fault nothing catches: the default handler spins.
int main(void)
{
    __asm volatile("udf #1");
    return 0;
}
