// Process-wide table of log m!, exported under its own names so that other
// native code in the process can use it.
#ifndef PELLANDOR_LGAC_H
#define PELLANDOR_LGAC_H

#include <cstdint>

#define PELLANDOR_EXPORT __attribute__((visibility("default")))

extern "C" {
PELLANDOR_EXPORT extern double* lgac;
// Make sure the table covers index m (rebuilt with m + 1000 entries if not).
PELLANDOR_EXPORT void init_ext(int64_t m);
// Release the table; harmless when there is none.
PELLANDOR_EXPORT void free_ext(void);
}

// Current number of entries (0 when there is no table).
int64_t lgac_size();

// Growing the table inside a call: as init_ext, but built in chunks with
// `stop` asked between them (time limit, user interrupt), so that a table of
// 10^8 entries does not hold the call for seconds.  A stopped or failed
// build leaves no table.
struct lgac_stop {
    bool (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
};
enum lgac_outcome { lgac_ready = 0, lgac_stopped = 1, lgac_no_memory = 2 };
lgac_outcome lgac_grow(int64_t m, const lgac_stop& stop);

// Releases a table of more than `keep` entries, so that one large call does
// not hold its memory for the rest of the session.
void lgac_release_large(int64_t keep);

// Fills t[0..N-1] with log m! by Kahan-compensated summation of log m.
void lgac_fill(double* t, int64_t N);

#endif
