// Fills the heap: the largest block malloc gives, then a vector over most of
// the free RAM, then one growth more than is left, which must fail the way C
// and C++ say. malloc returns NULL with ENOMEM; new throws std::bad_alloc
// where the C++ library is built with exceptions and the image with
// -fexceptions (NEW_THROWS), and calls the new-handler otherwise (newlib-nano's
// C++ library is built without exceptions and aborts when there is none).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

extern "C" char __heap_start[], __heap_end[];

namespace {

constexpr size_t kStep = 8;  // malloc's granule
size_t g_filled;

bool fits(size_t n)
{
    void *p = std::malloc(n);
    std::free(p);
    return p != nullptr;
}

// The largest single block malloc gives: counting down to the first that
// fits, then up while the next one fits (an allocator that rounds its
// requests to the system may fit more once its break has grown).
size_t largest_block(size_t from)
{
    size_t n = from;
    while (n > 0 && !fits(n)) n -= kStep;
    while (fits(n + kStep)) n += kStep;
    return n;
}

[[noreturn]] void out_of_memory()
{
    std::printf("heap: new-handler called after %u elements: out of memory\n", (unsigned)g_filled);
    std::exit(0);
}

}  // namespace

int main()
{
    const size_t heap = size_t(__heap_end - __heap_start);
    std::printf("heap: %u bytes between .bss and the stack reserve\n", (unsigned)heap);

    size_t largest = largest_block(heap);
    errno = 0;
    void *more = std::malloc(heap + kStep);
    std::printf("heap: largest malloc %u bytes (%u%%), malloc(%u) %s, errno %s\n", (unsigned)largest,
                (unsigned)(100 * largest / heap), (unsigned)(heap + kStep), more ? "succeeded" : "returned NULL",
                errno == ENOMEM ? "ENOMEM" : "not ENOMEM");
    if (more != nullptr || errno != ENOMEM || largest < heap / 2) return 1;

    std::set_new_handler(out_of_memory);
    std::vector<int> v;
    v.reserve((largest - 64) / sizeof(int));
    while (v.size() < v.capacity()) v.push_back(int(v.size()));
    g_filled = v.size();
    std::printf("heap: vector<int> filled to %u elements, %u bytes (%u%% of the heap)\n", (unsigned)v.size(),
                (unsigned)(v.size() * sizeof(int)), (unsigned)(100 * v.size() * sizeof(int) / heap));
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != int(i)) return 2;
    }
#if NEW_THROWS
    std::set_new_handler(nullptr);
    try {
        v.push_back(0);
        std::printf("heap: vector grew past the heap\n");
        return 3;
    } catch (const std::bad_alloc &e) {
        std::printf("heap: std::bad_alloc caught after %u elements (%s)\n", (unsigned)g_filled, e.what());
    }
    return v.size() == g_filled ? 0 : 4;
#else
    v.push_back(0);
    std::printf("heap: vector grew past the heap\n");
    return 3;
#endif
}
