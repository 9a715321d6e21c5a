\name{pellandor_options}
\alias{pellandor_options}
\title{Engine options of the multinomial tests}
\description{
Options of the native routine that \code{\link{multinomial_test}} and
\code{\link{multinomial_tests}} pass on from their \code{\dots} argument.  The
defaults serve every problem; these are for studying the methods, comparing
them and reproducing the designed behaviour.  Every name is checked: an
unknown one is an error naming the closest known argument or option, and
each value is checked for type and range.
}
\section{Count windows}{
By default the Fourier path works on count windows: for each category a
range of counts holding the observed one, outside which the
probability is negligible.  A Chernoff bound on the binomial tails of
every category bounds the probability of all tables with some count
outside its window by \code{rel_eps/100} of the p-value (reported as
\code{details$window_bound}); when the p-value turns out smaller than
assumed, the windows are widened and the run repeated.  The period of
the series is then set by the spread of the damped statistic on the
windows (the smallest half-width \code{W} whose aliasing error a
Chernoff bound keeps within another \code{rel_eps/100} of the p-value),
not by the full range of the statistic, so the number of terms hardly
grows with the sample size, and the memory and time grow with the total
window length, about \eqn{k\sqrt{n/k}}{k sqrt(n/k)}, instead of
\eqn{k(n+1)}.  This is also what makes Pearson's statistic and the other
Cressie-Read statistics with \eqn{\lambda > 0}{lambda > 0} converge on
large problems.  \code{windows = FALSE} restores the whole count
range.
}
\section{Options}{
All but \code{threshold}, \code{shared_tables} and \code{shared_thresholds}
may be passed through \code{\dots}; those three move the tail away from the
observed table and are refused there.  The native routine itself refuses
the values that would make its answer meaningless, with the same messages.
\describe{
  \item{\code{enum_cutoff}}{(10) threshold of the automatic choice, in
    decimal digits of the number of tables.}
  \item{\code{max_terms}}{(10000) cap on the number of Fourier terms, a
    whole number from 1 to \code{.Machine$integer.max}; the terms are stored
    as they are summed, so a large cap costs no memory up front.}
  \item{\code{stop_terms}}{(50) length of the run of small terms that ends the
    series; at least 10 (a shorter run stops on the first lull and reports
    convergence it does not have).  The native routine calls it \code{"B"};
    the argument \code{B} of the R functions counts Monte Carlo draws, as in
    \code{\link[stats]{chisq.test}}.}
  \item{\code{extrapolate}}{(2) 0 none, 1 Wynn epsilon extrapolation, 2
    Wynn epsilon with a median window.}
  \item{\code{error_bound}}{(\code{TRUE}) compute the error estimates of the
    series.}
  \item{\code{poisson}, \code{exact_terms}}{(\code{TRUE}, \code{FALSE})
    evaluate Fourier terms through a Poisson embedding with fast Fourier
    transforms, or exactly.}
  \item{\code{precompute}}{(\code{TRUE}) with exact terms, precompute a
    rescaling schedule.}
  \item{\code{gamma_newton}}{(\code{TRUE}) choose the damping by Newton's
    method on a saddlepoint objective instead of an exact grid search.}
  \item{\code{fast_interval}}{(\code{TRUE}) bound the range of the statistic
    quickly instead of exactly.}
  \item{\code{undersampling}}{(1) divisor of the statistic's half-range,
    in (0, 1]: above 1 the frequency step of the series is too coarse for
    the range of the statistic and the series aliases.}
  \item{\code{windows}}{(\code{TRUE} here, unless \code{exact_terms = TRUE},
    \code{poisson = FALSE} or \code{gamma_newton = FALSE} is given; the native
    routine's own default is \code{FALSE}) run the Fourier inversion on count
    windows with a half-width set by the damped statistic (see
    \emph{Methods}).  The exact term evaluators and the grid damping search
    cannot run on windows.  \code{fast_interval} has no effect with
    windows.}
  \item{\code{fast_exhaustive}}{(\code{TRUE}) enumerate with bounds rather
    than table by table.}
  \item{\code{split_walk}}{(\code{FALSE} in the native routine; the R
    functions use it with \code{method = "auto"} when the Fourier series
    falls short, and with \code{method = "exhaustive"} when the walks have
    run for about as long as the halves would take; \code{split_walk =
    FALSE} keeps them to the walks) the exhaustive method by halves:
    the tables of the first \eqn{k/2} categories and those of the others
    are listed once for every count total and paired through the second
    half's sorted scores, which costs about
    \eqn{{n + k/2 \choose k/2}}{choose(n + k/2, k/2)} tables for each half
    however deep the tail is.  With \code{work_budget} it runs only when
    that count is within the budget, and only while its lists need at most
    1 GiB.  A tail more than about \eqn{10^{-290}} below the heaviest
    table of a count split is left to the walks.}
  \item{\code{lattice_ties}}{(\code{TRUE} here; off in the native routine)
    count tables tied with the observed one whole in the Fourier series.}
  \item{\code{honest_error}}{(\code{TRUE} here; off in the native routine)
    accept the series' stop only once \code{err_rel_total_est} is within
    \code{rel_eps}, and report that figure.  With \code{FALSE} the series
    stops by its own rule, which bounds nothing on small or discrete
    problems.  The R functions report a Fourier p-value computed with
    \code{honest_error} or \code{near_atoms} set to
    \code{FALSE} as not converged, with a warning (\code{details} then holds
    \code{uncertified}, the options that were off, and
    \code{native_converged}, the native routine's own flag), unless one
    lattice period was summed.}
  \item{\code{shared_transforms}}{(\code{TRUE} here; off in the native
    routine) categories with the same probability and count window share
    one transform per Fourier term, raised to the number of such
    categories, so equal or repeated probabilities cost one category's
    transform per distinct value; the moment passes of the damping search
    and of the series' half-width take such categories once as well.  The
    terms agree with those of one transform per category to rounding.}
  \item{\code{fast_fft}}{(\code{TRUE} here; off in the native routine)
    compute the Poisson terms' transforms with FFTW 3 when the package was
    built with it (see \code{Pellandor:::fft_backend()}), else with the
    package's own kernel; the terms agree to rounding.}
  \item{\code{block_transforms}}{(\code{TRUE} here; off in the native
    routine; used with \code{fast_fft}) runs of categories with unequal
    probabilities are multiplied first at a transform length that fits
    their own total count (far shorter than the full one when there are
    many categories), and each run enters the product as one transform of
    the full length.  The lengths are chosen so that the part of a run's
    total that wraps around is below \eqn{10^{-17}} (a Chernoff bound);
    the terms agree with those of one full-length transform per category to
    rounding.}
  \item{\code{near_atoms}}{(\code{TRUE} here; off in the native routine)
    with equal probabilities every table shares its statistic and
    probability with its rearrangements, so the statistic's law is made of
    heavy atoms, and a series of \eqn{L} terms smears the weight of those
    within a few \eqn{W/L} of the threshold without its partial sums
    showing it.  This finds them (a search over multisets of counts, at
    most 2e5 nodes for those within 6 \eqn{W/L}, and should they be too
    many, 2e5 more for those within 1.5 \eqn{W/L}), weighs each by the error of the weight the series
    gave it, and adds their net error, relative to the p-value, to
    \code{err_rel_total_est} (reported alone as
    \code{details$near_atom_err}); a run whose figure then exceeds
    \code{rel_eps} is not converged.  With unequal probabilities the
    tables within 6 \eqn{W/L} are found by a walk over the counts the
    series summed (at most as many counts as the series' terms times its
    cells, within 1e5 and 4e6) and given the weight they are owed in place
    of the one the series gave them: the p-value is corrected by their net
    error (reported relative to the uncorrected value as
    \code{near_atom_err}), and the figure keeps the series' own error and
    the rounding of the correction.  Heavy atoms near the threshold come
    from a category of tiny probability or a large \code{lambda}, whose
    scores spread over a range the series cannot resolve.  The figure is an
    estimate, not a bound.  \code{near_atom_err} is \code{NA}
    for a sum over one lattice period (exact), and when the search
    exceeds its budget (the tables near the threshold are then many and
    light).}
  \item{\code{work_budget}}{(\code{2e7} per thread with
    \code{method = "auto"}; none otherwise) work budget of the bounded
    enumeration in work units (one unit is about one table value visited;
    the bounds are charged up front).  An enumeration that would exceed it
    stops with status 5 and no p-value; with \code{method = "auto"},
    Fourier inversion then answers.}
  \item{\code{estimate_work}}{(\code{4} for the second attempt of
    \code{method = "auto"}; none otherwise) with a work budget, the bounded
    enumeration first estimates its work from random paths through its tree
    (Knuth's estimator; the estimate is in \code{details$work_estimate}) and
    does not start a walk estimated at more than this many budgets (status
    5).}
  \item{\code{closed_forms}}{(\code{TRUE}) compute two and three
    categories by the closed forms rather than with the bound tables, and
    equal probabilities by the multiset walk first (see \code{"exhaustive"}
    above).}
  \item{\code{deep_tail}}{(\code{TRUE} here; the native routine's own
    default is \code{FALSE}) let the enumeration sum again on a larger scale
    when the p-value is below about 1e-500, so that its logarithm stays
    exact.}
  \item{\code{threshold}}{(native routine only) the tail threshold in the
    engine's score units, a finite number, in place of the observed table's
    score (used by \code{plot()}; see \code{\link{plot.pellandor_htest}}).}
  \item{\code{shared_tables}, \code{shared_thresholds}}{(none) further
    tables of the same \eqn{n} (their counts one table after another, as
    \code{as.numeric(t(m))} of a matrix \code{m} with a table per row), and
    further thresholds in score units, whose p-values a windowed Fourier run
    (with \code{honest_error}) computes from its own terms; the results are
    \code{shared_pval}, \code{shared_log_pval}, \code{shared_err} (each
    one's error figure, relative) and \code{shared_converged} (figure within
    \code{rel_eps}) in \code{details}, tables first.  Other paths leave them
    \code{NA} (native routine only; used by \code{\link{multinomial_tests}}
    and \code{plot()}).}
}

}
\section{The details component}{
The element \code{details} of a result (after Fourier inversion or an
enumeration) is the native routine's report, a list of \code{pval} (the raw
  p-value), \code{converged}, \code{terms} (Fourier terms summed, -1 after an
  enumeration), \code{eval_time}, \code{total_time} (seconds), \code{gamma},
  \code{W}, \code{status} (0 normal, 1 time limit, 3 no damping, 4
  breakdown, including a converged value outside [0, 1] beyond rounding, 5 work budget exhausted), \code{method} (1 Fourier inversion, 0 enumeration),
  \code{err_rel_est}, \code{n_eff}, \code{nu_max_ratio}, \code{err_rel_ext}
  (error diagnostics of the series), \code{Q} and \code{D_Q} (size and
  aliasing figure of the Poisson embedding), then \code{err_rel_total_est}
  (estimated relative error of \code{pval} for Fourier inversion; \code{NA}
  without \code{honest_error} and the lattice kernel), \code{lattice_step}
  (the lattice step of the statistic's differences when one was used, else
  \code{NA}) and \code{tie_kernel} (0 ties at half weight plus the tied
  tables found directly, 1 step between lattice points, 2 sum over one
  lattice period), \code{window_bound} (bound on
  the probability of the tables outside the count windows, \code{NA}
  without windows or after an enumeration), \code{work} (the work
  units of the bounded enumeration, \code{NA} for other paths),
  \code{log_pval} (the natural log of the raw p-value, kept below the
  double range; \code{NA} when there is no p-value or the Fourier sum is
  negative), \code{shared_pval}, \code{shared_log_pval}, \code{shared_err}
  and \code{shared_converged} (empty unless the options
  \code{shared_tables} or \code{shared_thresholds} are given),
  \code{near_atom_err} (see the option \code{near_atoms}),
  \code{work_estimate} (see the option \code{estimate_work}; after an
  abandoned enumeration, its estimate), \code{stage_times} (wall-clock
  seconds of the call's stages: \code{log_factorials}, \code{scores},
  \code{windows}, \code{damping}, \code{plan}, \code{terms},
  \code{near_atoms}, \code{enumeration}; 0 for a stage the call did not
  enter), \code{by_halves} (1 when the exhaustive method by halves
  answered, see the option \code{split_walk}), \code{choice} and, after an abandoned enumeration, \code{enum_work} (see
  Methods); \code{NULL} when the table is impossible under \code{p}.  Look the elements up by name.
}
\seealso{
\code{\link{multinomial_test}}, \code{\link{multinomial_tests}}.
}
\examples{
## The designed series without count windows, and a longer run of small
## terms before it stops
r <- multinomial_test(c(30, 12, 25, 33), c(0.35, 0.15, 0.2, 0.3),
                      method = "fourier", windows = FALSE, stop_terms = 100)
r$details$terms
## A misspelt option is an error naming the option meant
try(multinomial_test(c(3, 5, 2), c(0.2, 0.5, 0.3), max_term = 100))
}
\keyword{htest}
