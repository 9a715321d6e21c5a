// The statistic model: per-cell scores of the power-divergence family, the
// per-category score table every method reads, and the observed point.
#ifndef PELLANDOR_SCORES_H
#define PELLANDOR_SCORES_H

#include <cstdint>
#include <vector>

typedef __float128 quad;

struct score_record {
    double log_weight;   // m*log(p_i) - log m!
    double score_delta;  // cell_score(m) - cell_score(x_i); exactly 0 at m = x_i
};

// Per-call record.  Owns its tables (std::vector), so it is released on every
// exit path, including a thrown std::bad_alloc.
struct problem {
    int64_t n = 0;
    int64_t k = 0;
    const double* prob = nullptr;    // k probabilities as passed
    const int64_t* x = nullptr;      // k observed counts (truncated)
    const double* lgac = nullptr;    // lgac[m] = log m!, valid up to n + k + 1099
    std::vector<double> log_prob;    // log p_i, or 0 where p_i <= 0 or NaN
    std::vector<score_record> scores;  // k rows of n + 1 records
    quad p0 = 0;
    double log_p0 = 0.0;             // log of p0, also below quad's range
    double s_obs = 0.0;
    double T = 0.0;
    double W = 0.0;
    double gamma = 0.0;
    double count_tilt = 0.0;

    const score_record* row(int64_t i) const { return scores.data() + i * (n + 1); }
    score_record* row(int64_t i) { return scores.data() + i * (n + 1); }
};

// Score of one cell holding m of n counts with log-probability lp.
double cell_score(int64_t n, double lp, int64_t m, double lambda, const double* lgac);

// Fills log_prob, p0, scores and s_obs from n, k, prob, x and lgac.
// May throw std::bad_alloc.
void build_scores(problem& pb, double lambda);

// Moves the tail threshold from the observed score to `threshold`: row 0 of
// the score table is shifted so that a table's summed score_delta becomes
// S - threshold; s_obs becomes the threshold and p0 zero (no table is tied
// with a threshold that need not be attained).
void set_threshold(problem& pb, double threshold);

// 1e-11 times the sum over categories of the largest |score_delta| (NaN skipped).
double score_tolerance(const problem& pb);

// Folds the damping into the table: log_weight -= gamma*score_delta, then
// score_delta *= T.
void fold_damping(problem& pb);

#endif
