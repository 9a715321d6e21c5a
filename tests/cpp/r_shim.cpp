// Stand-ins for R's checked allocator so that the log-factorial table code can
// be tested without an R session.
#include <cstdlib>
#include <new>

extern "C" void* R_chk_calloc(size_t n, size_t size)
{
    void* p = std::calloc(n, size);
    if (!p) throw std::bad_alloc();
    return p;
}

extern "C" void R_chk_free(void* p) { std::free(p); }
