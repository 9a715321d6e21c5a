// Ties of the observed score in the Fourier series.
//
// The series with the designed window kernel converges to
// P(D < 0) + P(D = 0)/2 (D = score difference from the observed table), so
// tables tied with the observed one count half.  When every cell's score
// difference lies on a lattice h*Z, after removing a term c*(m - x_i) common
// to all categories (it sums to zero over any table of n counts), the total
// D lies on h*Z too, and P(D <= 0) = P(D < h/2): the step of the indicator
// can be put between lattice points, where no table sits.  Two kernels do it:
//
// - threshold kernel: the continuous window kernel with the step moved from
//   0 to h/2, (exp(z h/(2W)) - exp(-z))/z in place of (1 - exp(-z))/z;
// - lattice kernel: when one period of the lattice (2W/h frequencies, W a
//   multiple of h/2 whose period 2W covers the score range) fits into the
//   term budget, the p-value is the finite discrete Fourier sum over that
//   period with the geometric kernel a_r = sum_{K=-below..0} exp(u K) / N,
//   u = (gamma + i r T) h; its only error is aliasing outside the period.
//
// Both give the tied tables their whole weight; the finish then adds no half
// observed probability.  Everything here reads the score table as built
// (before the damping is folded in).
#ifndef PELLANDOR_TIES_H
#define PELLANDOR_TIES_H

#include <cstdint>

#include "complex_util.h"
#include "options.h"
#include "scores.h"

struct tie_plan {
    enum kind_t { midpoint = 0, threshold = 1, lattice = 2 };
    int kind = midpoint;
    double h = 0.0;            // lattice step of the total score (unscaled); 0 when none
    int64_t period = 0;        // N = 2W/h
    int64_t below = 0;         // lattice points below 0 in the period (N/2 when symmetric)
    int64_t lattice_terms = 0; // N/2 + 1 terms sum the whole period
    quad tied_mass = -1;       // probability of all tables tied with the observed one, or -1
};

// Step h > 0 of a lattice holding every reachable cell's score difference
// (after removing the common linear term), or 0 when there is none that the
// series could use (NaN scores, no nonzero difference, or a step below
// 1e-8 of the largest difference, where rounding hides the lattice).
double score_lattice_step(const problem& pb);

// Chooses the kernel for a problem whose damping search has run but whose
// damping is not yet folded in.  With a lattice: snaps W up to a multiple of
// h/2 that keeps the score range inside the period (and T = pi/W with it),
// keeps |gamma*W| away from 0 (where the kernels' ratio to the designed one
// is singular), and takes the lattice kernel when N/2 + 1 <= max_terms.
// Otherwise finds the tied mass of an equal-probability problem
// (equal_p_tied_mass below) for the finish to count whole with the designed
// kernel, and failing that, with a lattice, takes the threshold kernel.
tie_plan plan_ties(problem& pb, const run_options& opt);

// Factor by which a term computed with the designed window w(z_j) is
// multiplied to carry the plan's kernel instead (the series halves term 0
// afterwards, as always).  1 for the midpoint plan.
cplx tie_kernel_ratio(const tie_plan& plan, int64_t j, double gamma, double T);

// Ties that are not on a lattice (the probability ordering, where 0! = 1!
// and products of factorials coincide; rarely other statistics): when every
// category has the same probability, the score of a table depends only on
// the multiset of its counts, so the tables tied with the observed one can
// be found by a search over multisets y_1 >= ... >= y_k with sum n, pruned
// by the concavity bounds of the cell score (balanced counts give the
// largest sum, counts piled into few cells the smallest).  Returns the total
// probability of the tables within `tol` of the observed score (the observed
// table and its rearrangements included), or -1 when the probabilities are
// not all equal, k > 64, or the search would visit more than `budget` nodes.
quad equal_p_tied_mass(const problem& pb, double tol, int64_t budget);

// With equal probabilities the statistic's law is made of heavy atoms (every
// table shares its score and probability with its rearrangements).  A series
// of L terms over the period 2W cannot tell apart atoms closer to the
// threshold than a few W/L: it gives them a weight between 0 and 1 that
// moves slowly with L, so the oscillation of its partial sums need not show
// the error (k = 6, n = 150, LLR: 3.5e-3 off with a figure of 8.5e-4).  This
// finds the multisets of counts within band_widths * W / L of the threshold
// (by the search above with half of `budget` nodes; when they are too many,
// those within 1.5 W / L with the other half), weighs each by the error of
// the weight the first L terms give it (the kernel of the terms evaluated
// exactly, tie kernel included), and returns |their net error| relative to the
// p-value p.  NA when the probabilities are not all equal, when the plan is the
// lattice period (exact up to aliasing), or when the search exceeds its
// budget (the atoms near the threshold are then many and light).
double near_atom_error(const problem& pb, const run_options& opt, const tie_plan& plan,
                       int64_t L, quad p, double band_widths, int64_t budget);

// Unequal probabilities: the partial sums equal sum over tables of
// mass * K(d), d the table's score above the threshold and K the kernel of
// the first L terms, so the tables near the threshold, where K is far from
// the step it stands for, carry the error the oscillation of the partial
// sums cannot show.  Heavy ones come from a category of tiny probability or
// a large lambda, whose scores spread over a range so wide that L terms
// resolve nothing near the threshold (lambda = 10, k = 6, n = 25: 0.50
// against 0.94 with an oscillation figure of 8.7e-4).  This finds the tables
// within band_widths * W / L by a walk over the count rows the series summed
// (at most `nodes` counts visited, 2e6 tables kept) and returns in `net` the
// probability they are owed less the weight the series gave them (the
// correction to add to the p-value) and in `margin` a bound on the rounding
// of that sum.  False (nothing computed) for equal probabilities
// (near_atom_error), for the lattice period, or when the walk exceeds its
// budget (the tables near the threshold are then many and light).  A large
// walk is shared among `threads` threads (the helpers of `team` when given),
// with the same result on any number.
bool near_atom_correction(const problem& pb, const tie_plan& plan, int64_t L, double band_widths,
                          int64_t nodes, int64_t threads, quad& net, quad& margin,
                          thread_team* team = nullptr);

#endif
