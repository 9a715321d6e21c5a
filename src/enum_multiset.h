// Exact p-values for equal probabilities by a walk over count multisets.
//
// With every probability equal, the score of a table depends only on the
// multiset of its counts, and so does its probability: a multiset with
// counts y_1 >= ... >= y_k stands for k! / prod(mult!) tables, each of
// probability n! k^-n / prod y_i!.  The walk visits multisets in decreasing
// order of their counts (a few hundred for k = 15, n = 20, where the tables
// number 1.4e9), cutting every branch none of whose completions is counted:
// the cell score is concave, so the largest completion sum is the most even
// split and the smallest the most uneven one.  A branch all of whose
// completions are counted is still walked, so the cost is about the number
// of counted multisets; when those are too many, the uncounted ones are
// walked instead and the p-value is one minus their mass (kept only when
// the p-value is large enough for that difference to be accurate).
#ifndef PELLANDOR_ENUM_MULTISET_H
#define PELLANDOR_ENUM_MULTISET_H

#include <cstdint>
#include <vector>

#include "options.h"

// True when the walk applies: k >= 2 categories of one and the same positive
// probability.
bool multiset_applies(int64_t k, const double* prob);

// Outcome of multiset_log_pvalue.
struct multiset_outcome {
    double log_pval = 0.0;  // natural log of the p-value (-infinity for 0)
    double work = 0.0;      // multisets visited (the walk's work units)
    int status = 0;         // 0 done, 1 time limit or interrupt, 5 budget spent
};

// Cell scores f[m] of the counts m = 0..n under log-probability lp, with
// f[n + 1] = f[n] (read by the walks' upper bound only with a zero weight);
// returns the enumerations' tie tolerance for the table y (k counts, summed
// in the order given).
double equal_p_scores(int64_t n, int64_t k, double lp, double lambda, const double* lgac,
                      const int64_t* y, std::vector<double>& f);

// Number of multisets of k counts adding up to n (partitions of n into at
// most k parts), by the recurrence P(n, k) = P(n, k - 1) + P(n - k, k) in
// O(n k) steps; when that is above 1e12 or n k above 5e7, the lower bound
// (tables) / k! instead.  A full walk visits between about half and a few
// times as many (more with many zero counts).
double multiset_count(int64_t n, int64_t k);

// The natural log of the p-value of the table x (k counts summing to n, every
// probability 1/k) under the statistic lambda (NaN: the table probability).
// A table counts when its summed cell scores are at most the observed sum
// plus the bounded enumeration's tie tolerance.  lgac[m] = log m! for m <= n.
// The walk stops with status 5 after `budget` visited multisets (budget <= 0
// or NaN: no limit); the counted multisets get half of it, the uncounted
// ones the rest.
multiset_outcome multiset_log_pvalue(int64_t n, int64_t k, const int64_t* x, double lambda,
                                     const double* lgac, const run_options& opt, double budget);

// Tails at several thresholds (score units, as the run option "threshold")
// from one walk: log_tail[j] is the natural log of the probability of the
// tables whose summed score is at most thresholds[j] plus the tie margin of
// the table x; exact[j] is 0 where terms may have been lost below quad
// precision's range (far below 1e-4000).  Returns 0, or the status (1 time
// limit or interrupt, 5 budget spent) that ended the walk; the walk visits
// every multiset counted for the least extreme threshold.
int multiset_multi_threshold(int64_t n, int64_t k, const int64_t* x, double lambda,
                             const double* lgac, const run_options& opt, double budget,
                             const double* thresholds, int64_t m, std::vector<double>& log_tail,
                             std::vector<int>& exact, double* work = nullptr);

#endif
