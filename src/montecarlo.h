// Monte Carlo p-values: tables drawn under the hypothesised probabilities,
// counted when their statistic is at least the observed one (with the tie
// tolerance of the exact methods).  An independent cross-check of the other
// methods, and an answer of known standard error at any size.
//
// The draws come in fixed blocks, each with its own random stream derived
// from (seed, block index), so the result is the same for any number of
// threads at a given seed.
#ifndef PELLANDOR_MONTECARLO_H
#define PELLANDOR_MONTECARLO_H

#include <cstddef>
#include <cstdint>

#include "driver.h"
#include "options.h"

struct mc_settings {
    int64_t draws = 100000;
    uint64_t seed = 0;
    double lambda = 0.0;   // NaN: order tables by probability
};

struct mc_outcome {
    int64_t draws = 0;     // draws made (all of them unless stopped)
    int64_t hits = 0;      // draws at least as extreme as the observed table
    int64_t status = 0;    // 0 done, 1 stopped by the time limit or an interrupt
    double pval = 0.0;     // hits / draws (NaN without draws)
    double se = 0.0;       // binomial standard error of pval
    double total_time = 0.0;
};

// Draws in one block; each block has its own stream.
constexpr int64_t mc_block_draws = 1024;

// Runs the draws on opt.n_threads threads, keeping opt's time limit and
// interrupt hook.  Never throws; on failure the code (run_code) says why and
// `message` holds a sentence.
int montecarlo_run(const run_input& in, const mc_settings& s, const run_options& opt,
                   mc_outcome& out, char* message, size_t message_len) noexcept;

// Pieces, for tests.

// Random stream of one block: xoshiro256** seeded through splitmix64 from
// (seed, block).
struct mc_rng {
    uint64_t s[4];
    mc_rng(uint64_t seed, uint64_t block);
    uint64_t next();
    // Uniform on (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
};

// One binomial(N, q) variate by inversion from the mode outward (the more
// probable neighbour first), so its cost grows like the standard deviation;
// lq = log q, l1q = log(1 - q), lgac[m] = log m! up to N.
int64_t mc_binomial(int64_t N, double q, double lq, double l1q, const double* lgac, mc_rng& rng);

#endif
