/*
 * Formats into a stack buffer, or a heap one for longer text, then calls the printer once.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void trace_printf(const trace_printer* p, const char* fmt, ...)
{
    if (!p || !p->fn) return;
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (len < 0) return;
    // len excludes the terminating null, so 511 characters fit and 512 do not.
    if (static_cast<size_t>(len) < sizeof small) {
        p->fn(p->ctx, small);
        return;
    }
    std::vector<char> big(static_cast<size_t>(len) + 1);
    // The first vsnprintf used up ap; a second pass needs it restarted.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    p->fn(p->ctx, big.data());
}
