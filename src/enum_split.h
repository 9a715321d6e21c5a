// Exact p-value by meeting in the middle: the categories fall into two
// halves, every table of each half is listed once for each count total it
// can hold, and the tables of the whole problem are paired through the
// second half's scores, sorted, and its probabilities' prefix sums.
//
// The walks over the whole tree visit every table near the tail's boundary,
// which in a deep tail of ten categories can be 1e8 tables and more; the
// halves list only about 2 C(n + k/2, k/2) tables (3.5e6 each at k = 10,
// n = 50) and pair them by binary search.
#ifndef PELLANDOR_ENUM_SPLIT_H
#define PELLANDOR_ENUM_SPLIT_H

#include <cstdint>

#include "options.h"
#include "scores.h"

// Tables the two halves list between them, C(n + a, a) + C(n + b, b) with
// a = k / 2 and b = k - a (a double: it overflows int64 long before it
// matters).  Every row holding all counts 0..n, as the enumerations use.
double split_walk_entries(int64_t n, int64_t k);

// Bytes the lists of one count split take at most, on each of `threads`
// threads together (the largest split puts every count in one half).
double split_walk_bytes(int64_t n, int64_t k, int64_t threads);

enum split_walk_status {
    split_finished = 0,
    split_stopped = 1,   // the time limit or an interrupt ended it
    split_declined = 2,  // a score that is not a number, or a tail below the scaled sums' range
};

// log of the probability of the tables whose summed score_delta is at most
// `tol` (the enumerations' tie rule), into log_total (-Inf when none).  The
// count totals of the first half are shared out among `threads` threads
// (the calling thread waits and watches the time limit and interrupts of
// `opt`); one thread runs on the calling thread.  May throw std::bad_alloc
// (after every thread has been joined).
int split_walk(const problem& pb, double tol, int64_t threads, const run_options& opt,
               double& log_total);

#endif
