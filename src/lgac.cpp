#include "lgac.h"

#include <cmath>

#include <R_ext/RS.h>

extern "C" {
double* lgac = nullptr;
}

static int64_t table_size = 0;

int64_t lgac_size() { return table_size; }

void lgac_fill(double* t, int64_t N)
{
    if (N <= 0) return;
    t[0] = 0.0;
    double s = 0.0, c = 0.0;
    for (int64_t k = 1; k < N; ++k) {
        double y = std::log(static_cast<double>(k)) - c;
        double u = s + y;
        t[k] = u;
        c = (u - s) - y;
        s = u;
    }
}

extern "C" void init_ext(int64_t m)
{
    if (lgac && static_cast<uint64_t>(m) < static_cast<uint64_t>(table_size)) return;
    free_ext();
    int64_t N = m + 1000;
    // R's checked allocator raises an R error when memory is short; nothing
    // else is allocated at that point of a call.
    lgac = static_cast<double*>(R_chk_calloc(static_cast<size_t>(N), sizeof(double)));
    lgac_fill(lgac, N);
    table_size = N;
}

extern "C" void free_ext(void)
{
    if (lgac) R_chk_free(lgac);
    lgac = nullptr;
    table_size = 0;
}
