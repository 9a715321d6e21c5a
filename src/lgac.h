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

// Fills t[0..N-1] with log m! by Kahan-compensated summation of log m.
void lgac_fill(double* t, int64_t N);

#endif
