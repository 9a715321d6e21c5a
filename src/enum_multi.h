// Tail probabilities at several thresholds from one walk of the bounded
// enumeration (plot() asks for a curve of them).
#ifndef PELLANDOR_ENUM_MULTI_H
#define PELLANDOR_ENUM_MULTI_H

#include <cstdint>
#include <vector>

#include "options.h"
#include "scores.h"

// For each threshold t_j (score units, as the run option "threshold") the
// sum of exp(log p + shift) over the tables whose score is at most t_j (with
// the enumeration's tie tolerance), in the order given.  One walk over the
// tree of partial tables serves every threshold: a subtree is descended only
// while some threshold is neither wholly above nor wholly below its scores.
// `faint` is set when some counted mass was below `floor` (scaled): a sum
// below the floor may then have lost mass to underflow; otherwise every sum
// is accurate, zeros included (no table counted).  The walk runs on the
// calling thread.  Returns enum_finished (0), or the enum_stop value that
// ended it early (the sums are then meaningless).  The work spent (table
// build plus values visited, as the bounded walk counts it) goes to *work.
// More than 4096 categories count as out of budget (the walk recurses once
// per category).
// May throw std::bad_alloc.
int multi_threshold_enumeration(const problem& pb, const run_options& opt,
                                const double* thresholds, int64_t m, double shift,
                                double floor, std::vector<double>& sums, bool& faint,
                                double* work = nullptr);

#endif
