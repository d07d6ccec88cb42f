/* Writes to standard output and standard error through the kit's
 * semihosting console and reports what each write returned. */
#include <string.h>

int _write(int fd, const char *buf, int len);
void _exit(int status) __attribute__((noreturn));

static int say(int fd, const char *s) { return _write(fd, s, (int)strlen(s)); }

int main(void)
{
    static const char out[] = "semihosting: standard output\n";
    static const char err[] = "semihosting: standard error\n";
    int a = say(1, out), b = say(2, err);
    int ok = a == (int)strlen(out) && b == (int)strlen(err);
    say(1, ok ? "semihosting: every byte written\n" : "semihosting: bytes not written\n");
    _exit(ok ? 0 : 1);
}

/* One semihosting call, for the board's suite. */
unsigned semihost_call(unsigned op, const void *arg)
{
    register unsigned r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

__attribute__((used)) const void *const g_keep[] = {(const void *)&semihost_call};
