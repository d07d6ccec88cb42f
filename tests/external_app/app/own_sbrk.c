/* An application with a heap of its own (an RTOS's, say) defines _sbrk: that
 * replaces the kit's alone, and the C library's other system calls still come
 * from the kit. Exit status 0 when malloc is served from the application's
 * pool and fails once the pool is used up. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static char pool[16384] __attribute__((aligned(8)));
static size_t used;

void *_sbrk(ptrdiff_t increment)
{
    if (increment < 0 || (size_t)increment > sizeof pool - used) {
        errno = ENOMEM;
        return (void *)-1;
    }
    void *p = pool + used;
    used += (size_t)increment;
    return p;
}

int main(void)
{
    printf("own _sbrk: started\n");
    char *small = malloc(1000);
    int in_pool = small >= pool && small + 1000 <= pool + sizeof pool;
    void *big = malloc(sizeof pool);
    printf("own _sbrk: malloc(1000) %s, malloc(%u) %s\n",
           in_pool ? "from the application's pool" : small ? "ELSEWHERE" : "RETURNED NULL",
           (unsigned)sizeof pool, big ? "SUCCEEDED" : "returned NULL");
    return in_pool && big == NULL ? 0 : 1;
}
