// Exact p-values for two and three categories without bound tables.
//
// Two categories: the tables at least as extreme as the observed one are the
// two tails of a binomial, cut where the concave score crosses the observed
// score.  Three categories: for each count of the first category the second
// is binomial given it, and the extreme tables are again two tails, whose
// cut points move little from one count to the next, so they are tracked by
// galloping searches.  Probabilities come from a saddle-point form of the
// binomial density (accurate at any n, in logs), sums are scaled, so tails
// far below the double range do not underflow inside the sums.  Cells whose
// probability is below exp(-36) / (n + 1)^2 times that of the observed table
// are left out; together they are below 3e-16 of the p-value.
#ifndef PELLANDOR_SMALL_K_H
#define PELLANDOR_SMALL_K_H

#include <cmath>
#include <cstdint>

#include "options.h"

// log of the binomial density of x successes in r trials with success
// probability q (failure probability q1 = 1 - q, passed separately so that
// neither is formed by cancellation); -infinity outside 0..r.
double log_binom_density(int64_t x, int64_t r, double q, double q1);

// The natural log of the p-value of the table x (k = 2 or 3 counts summing to
// n, probabilities prob, all positive) under the statistic lambda (NaN: the
// table probability).  A table counts when its summed score differences
// (category order and tie tolerance as in the bounded enumeration) are at
// most zero.  lgac[m] = log m! for m <= n, or null: log m! then comes from
// lgamma.  `stopped` is set to 1 when the
// time limit or an interrupt ended the run (the value is then meaningless).
// Needs O(k) memory; its work grows like the square root of n for k = 2
// and for k = 3 (with running_tails: each value of the first count carries
// the conditional tails of the one before; without, it sums them afresh, and
// the work grows like n at worst).  With a threshold (score units, as the
// run option "threshold"), the tables counted are those whose score is at
// most it instead of the observed table's; x then only fixes the tie
// tolerance, and the floor of the cells left out is found by passes.
double small_k_log_pvalue(int64_t n, int64_t k, const double* prob, const int64_t* x,
                          double lambda, const double* lgac, const run_options& opt,
                          int& stopped, double threshold = NAN, bool running_tails = true);

// True when the closed forms apply: two or three categories, every
// probability positive and finite.
bool small_k_applies(int64_t k, const double* prob);

#endif
