#include "lgac.h"

#include <cmath>

#include <R_ext/RS.h>

#include "platform.h"

extern "C" {
double* lgac = nullptr;
}

static int64_t table_size = 0;
// True when the table is a large block of the platform (lgac_grow), false
// when it comes from R's allocator (init_ext).
static bool table_is_block = false;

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

// One chunk of the table between two stop tests: about 20 ms of logarithms.
static const int64_t chunk_entries = int64_t(1) << 20;

lgac_outcome lgac_grow(int64_t m, const lgac_stop& stop)
{
    if (lgac && static_cast<uint64_t>(m) < static_cast<uint64_t>(table_size)) return lgac_ready;
    free_ext();
    const int64_t N = m + 1000;
    // Allocated here rather than by R's checked allocator, whose failure is
    // an R error naming only a byte count; the caller words its own.  A
    // large block: at n = 3e8 first touching 4 KiB pages took most of the
    // build's time.
    const size_t bytes = static_cast<size_t>(N) * sizeof(double);
    double* t = static_cast<double*>(large_block_alloc(bytes));
    if (!t) return lgac_no_memory;
    // The same Kahan-compensated sum as lgac_fill, taken in chunks with a
    // stop test between them.
    t[0] = 0.0;
    double s = 0.0, c = 0.0;
    for (int64_t from = 1; from < N; from += chunk_entries) {
        const int64_t to = N - from > chunk_entries ? from + chunk_entries : N;
        for (int64_t k = from; k < to; ++k) {
            double y = std::log(static_cast<double>(k)) - c;
            double u = s + y;
            t[k] = u;
            c = (u - s) - y;
            s = u;
        }
        if (to < N && stop.fn && stop.fn(stop.ctx)) {
            large_block_free(t, bytes);
            return lgac_stopped;
        }
    }
    lgac = t;
    table_size = N;
    table_is_block = true;
    return lgac_ready;
}

void lgac_release_large(int64_t keep)
{
    if (table_size > keep) free_ext();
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
    table_is_block = false;
}

extern "C" void free_ext(void)
{
    if (lgac && table_is_block)
        large_block_free(lgac, static_cast<size_t>(table_size) * sizeof(double));
    else if (lgac)
        R_chk_free(lgac);
    lgac = nullptr;
    table_size = 0;
    table_is_block = false;
}
