\name{multinomial_test}
\alias{multinomial_test}
\title{Exact-quality multinomial goodness-of-fit test}
\description{
Tests whether the counts \code{x} of \eqn{k} categories come from a
multinomial distribution with category probabilities \code{p}.  The p-value
is the probability, under \code{p}, of a count table with the same total that
is at least as extreme as the observed one.  Extremeness is measured by a
member of the Cressie-Read power-divergence family (likelihood ratio by
default, Pearson's chi-squared, Freeman-Tukey, any \eqn{\lambda}), or by the
probability of the table itself.  Unlike \code{\link[stats]{chisq.test}}, the
p-value does not rest on the chi-squared approximation: small problems are
solved exactly by enumerating the count tables, large ones by Fourier
inversion of the statistic's characteristic function with a relative accuracy
target.
}
\usage{
multinomial_test(x, p = rep(1/length(x), length(x)),
                 statistic = c("LLR", "Pearson", "Prob", "CressieRead",
                               "FreemanTukey"),
                 lambda = NULL,
                 method = c("auto", "fourier", "exhaustive", "montecarlo"),
                 rel_eps = 1e-3, threads = 1L, max_time = Inf,
                 verbose = FALSE, rescale.p = FALSE, log.p = FALSE,
                 B = 1e5, seed = NULL, ...)
}
\arguments{
  \item{x}{a numeric vector (or one-way table) of non-negative whole-number
    counts, one per category, at least one of them positive.  For many
    tables (the rows of a matrix or data frame) use
    \code{\link{multinomial_tests}}.}
  \item{p}{the hypothesised category probabilities, one per element of
    \code{x}; by default all equal.  They must sum to 1 unless
    \code{rescale.p} is \code{TRUE}.  Zeros are allowed (see Details).}
  \item{statistic}{the statistic that orders the tables: \code{"LLR"}
    (likelihood ratio \eqn{G^2}, \eqn{\lambda = 0}), \code{"Pearson"}
    (\eqn{X^2}, \eqn{\lambda = 1}), \code{"Prob"} (tables less probable
    than the observed one are more extreme), \code{"CressieRead"}
    (\eqn{\lambda = 2/3} unless \code{lambda} is given) or
    \code{"FreemanTukey"} (\eqn{\lambda = -1/2}).  Names match in any case,
    and the usual other names are understood: \code{"chisq"} and
    \code{"X2"} for Pearson's statistic, \code{"G"}, \code{"LR"} and
    \code{"G2"} for the likelihood ratio, \code{"FT"} for Freeman-Tukey.}
  \item{lambda}{the power-divergence parameter, a number greater than -1.
    Giving it selects \code{statistic = "CressieRead"}; \code{NA} selects
    \code{"Prob"}.}
  \item{method}{how the p-value is computed: \code{"exhaustive"}
    (exact enumeration), \code{"fourier"} (Fourier inversion),
    \code{"auto"} (see Details) or \code{"montecarlo"} (simulation, a
    cross-check; never chosen by \code{"auto"}).}
  \item{rel_eps}{relative accuracy target of the Fourier inversion, between
    0 and 1.  Ignored by the enumeration, which is exact.}
  \item{threads}{number of threads the computation may use; more than four
    per core (as \code{parallel::detectCores()} counts them) are reduced to
    that, and each stage starts no more threads than it has work for.}
  \item{max_time}{wall-clock limit in seconds; \code{Inf} for none.  Every
    stage of every method keeps it: a run that reaches it returns soon after
    (within about a second or 10\% of the limit), with a warning and the
    p-value \code{NA}.}
  \item{verbose}{if \code{TRUE}, the native routine prints a trace of its
    work (the series table, the damping search, the enumeration result).}
  \item{rescale.p}{if \code{TRUE}, \code{p} is rescaled to sum to 1, so
    that it may be given as weights.}
  \item{log.p}{if \code{TRUE}, the p-value is returned as its natural
    logarithm (as with \code{\link[stats]{pbinom}(..., log.p = TRUE)}),
    computed without underflow: p-values far below the smallest double (about
    1e-308) keep their logarithm (see Details).}
  \item{B}{the number of tables drawn by \code{method = "montecarlo"}
    (as in \code{\link[stats]{chisq.test}}); an error with the other
    methods.}
  \item{seed}{a whole number that fixes the Monte Carlo draws; by default
    one is taken from R's random number generator, so that
    \code{\link{set.seed}} makes the result reproducible.  The draws are
    the same for any number of \code{threads}.}
  \item{\dots}{engine options by name, see \code{\link{pellandor_options}}.
    Any other name is an error that names it and the closest known argument
    (\code{prob = } is not taken for \code{p}).}
}
\details{
\subsection{Statistics}{
For \eqn{\lambda > -1} the power-divergence statistic of counts \eqn{x_i}
with expected counts \eqn{E_i = n p_i} is
\deqn{\frac{2}{\lambda(\lambda+1)} \sum_i x_i \left[\left(\frac{x_i}{E_i}\right)^\lambda - 1\right],}{2/(lambda (lambda + 1)) sum x_i ((x_i/E_i)^lambda - 1),}
with the limit \eqn{G^2 = 2 \sum_i x_i \log(x_i/E_i)} at \eqn{\lambda = 0}.
\eqn{\lambda = 1} gives Pearson's \eqn{X^2} (as \code{chisq.test}),
\eqn{\lambda = -1/2} the Freeman-Tukey statistic
\eqn{4 \sum_i (\sqrt{x_i} - \sqrt{E_i})^2}, \eqn{\lambda = 2/3} the
statistic recommended by Cressie and Read.  With \code{statistic = "Prob"}
the reported statistic is minus the log-probability of the observed table
and the p-value is the total probability of the tables that are at most as
probable (the multinomial analogue of the exact binomial test's two-sided
p-value).
}
\subsection{Methods}{
\describe{
  \item{\code{"exhaustive"}}{visits the \eqn{\binom{n+k-1}{k-1}}{choose(n+k-1, k-1)}
    count tables exactly, settling whole groups of tables at once with bounds
    on the statistic; the p-value is exact up to rounding.  Building the
    bounds costs about \eqn{k n^2} operations, and the walk grows with the
    number of tables the bounds cannot settle, so it suits small samples and
    few categories.  With two or three categories it uses closed forms
    instead (binomial tails cut where the statistic crosses the observed
    value, one binomial per count of the first category), exact and fast up
    to \eqn{n = 10^7} and beyond.  With four or more categories of equal
    probability it first walks the multisets of counts (a table's statistic
    and probability depend only on its sorted counts), with the whole work
    budget when the multisets are no more than it and half of it otherwise
    (without a budget, up to \eqn{2 \times 10^7}{2e7} units), half of that
    for the multisets at least as extreme as the observed one and the rest
    for the others (one minus their mass, kept when the p-value is at
    least \eqn{10^{-6}}{1e-6}): a few
    thousand multisets settle \eqn{k = 15}, \eqn{n = 20}, where the tables
    number \eqn{1.4 \times 10^9}{1.4e9}.  Where that walk is too long the
    bounded enumeration gets the rest of the budget.}
  \item{\code{"fourier"}}{sums a damped Fourier series of the statistic's
    characteristic function in quad precision, aiming at the relative
    accuracy \code{rel_eps}, with extrapolation and error estimates
    (\code{details$err_rel_est}, \code{details$err_rel_ext}).  Its cost does
    not depend on the number of tables, so it handles large samples and many
    categories.  The result is approximate.  Tables whose statistic equals
    the observed one count whole: when the statistic lives on a lattice (for
    example Pearson's statistic with equal or rational probabilities) the
    series is evaluated between lattice points, and summed over one whole
    lattice period when that fits into \code{max_terms} (then the p-value is
    exact up to rounding); with equal probabilities the tables tied with the
    observed one are found directly.  The series runs until its error figure
    \code{details$err_rel_total_est}, an estimate of the relative error of
    the p-value (twice the largest change of the partial sums over the last
    three quarters of the run), is within \code{rel_eps};
    otherwise the run is reported as not converged, with a warning.  Use
    \code{method = "exhaustive"} where the number of tables allows.

    By default the series runs on count windows, ranges of counts outside
    which the probability is negligible (see \code{\link{pellandor_options}}),
    so its cost hardly grows with the sample size.}
  \item{\code{"auto"}}{(the default) the exact answer wherever it is cheap,
    judged by the work it needs rather than by the number of tables: two and
    three categories always by the closed forms; more categories by the
    enumeration under a work budget (a count of table values visited plus
    the cost of building the bounds, about one second of work on a loaded
    machine; the count does not depend on the machine's speed, so the
    choice is the same everywhere), and by Fourier inversion only when the
    enumeration would need more than its budget.  The budget is tried for
    real, in two steps: first a short attempt (a twentieth of the budget);
    beyond it Fourier inversion runs with half of \code{rel_eps} as its
    target, and its answer is kept when its series reaches that target by
    its own error figure (an estimate);
    otherwise the enumeration gets its whole budget, and only when that is
    not enough does the Fourier answer stand (with its warning).  Before
    that second walk starts, its work is estimated from random paths through
    its tree (a twentieth of the budget at most), and a walk estimated at
    more than four budgets is not started.  When the enumeration is out of
    reach and the series summed all of its \eqn{10^4} terms short of its
    target, a second series of \eqn{10^5} terms runs if those cost at most
    a few seconds (counted in the operations of its transforms, so the
    choice is the same on every machine).  An abandoned enumeration's work
    is lost.  Roughly, with four to six
    categories the enumeration answers up to a few thousand counts, with
    ten categories up to about a hundred.  The option \code{work_budget}
    (see \code{\link{pellandor_options}}) sets the budget, used then in one step.
    A category of tiny expected count under a statistic with
    \eqn{\lambda > 0}, where one count more moves the statistic by more
    than 10 standard deviations of the other categories' statistic, is
    conditioned on first: the p-value is the sum over its probable counts
    of their binomial probability times the p-value of the other
    categories with the threshold that count leaves them, each answered by
    this same choice; counts whose binomial tail is below
    \code{rel_eps}/100 of the observed table's probability are dropped and
    counted in the error figure.}
}
The method actually used is named in the \code{method} string of the
result: \dQuote{exact p-value by enumeration} means that the probabilities
of all tables at least as extreme as the observed one were summed (by the
enumeration or the closed forms), so the p-value is exact up to rounding
errors in double precision (relative errors of about \eqn{10^{-12}} at
moderate \eqn{n}, growing towards \eqn{10^{-8}} at \eqn{n} of several
million), with tables whose statistic equals the observed one within a
relative \eqn{10^{-11}} counted as ties.  Such p-values are correct also
far in the tail (down to the smallest positive double).
\dQuote{p-value by Fourier inversion (estimated relative error ...)} means an
approximation; the figure is the series' own error estimate, not a bound.
\code{details$choice} says which path answered (\code{"closed form"},
\code{"enumeration"}, \code{"fourier"}, \code{"fourier after work
budget"}, when the enumeration was tried and abandoned (its work is then
in \code{details$enum_work}), or \code{"enumeration after estimate"}, when
the series fell short of \code{rel_eps} and the enumeration, by its own
estimate within a few seconds, was run to the end; \code{"enumeration by
halves"}, when the series fell short and the exhaustive method by halves
(see \code{split_walk} in \code{\link{pellandor_options}}) could list the
tables of each half of the categories within about a second, or when
\code{method = "exhaustive"} and the walks had run for about as long as
the halves take;
\code{"conditioned on category i (...)"}
with the paths of the conditional problems, whose number is in
\code{details$conditional_parts}).
}
\subsection{Monte Carlo}{
\code{method = "montecarlo"} draws \code{B} tables from the multinomial
law under \code{p} (in C++, by conditional binomials, on \code{threads}
threads) and reports the fraction whose statistic is at least the observed
one, with the tie margin of the exact methods, as the p-value; its binomial
standard error is \code{details$se}.  It is an independent check of the
other methods (their answer should lie within a few standard errors) and
cannot resolve p-values much below \eqn{1/B}.  When no draw reaches the
observed statistic the p-value is 0 and the method line gives the usual
bound, \eqn{3/B}.  A run stopped by \code{max_time} keeps the estimate from
the draws it made, with a warning.
}
\subsection{Probabilities estimated from the data}{
The p-value is that of a test of fixed, known probabilities \code{p}.
When \code{p} was estimated from the same counts (for example genotype
frequencies under Hardy-Weinberg equilibrium from the observed allele
frequency), the observed table fits \code{p} better than a table drawn
under the true probabilities would, and the test is conservative: its
p-values are too large, and the chi-squared reference with \eqn{k - 1}
degrees of freedom shown for comparison has too many.
}
\subsection{Categories with probability zero}{
A category with \eqn{p_i = 0} and \eqn{x_i = 0} carries no information and
is dropped before the computation (it does not count in the degrees of
freedom).  A positive count in a category with \eqn{p_i = 0} cannot occur
under the hypothesis: the p-value is 0 and the statistic is reported as
\code{Inf}, without running the computation.
}
\subsection{Log p-values}{
Both methods hold p-values far below the range of a double: the Fourier
series sums in quad precision (down to about 1e-4900), and the enumeration
sums the probabilities of the extreme tables on a scale that it moves (one
pass more, or a few) when the p-value lies below about 1e-500.  The logarithm
of that sum is \code{details$log_pval}; with \code{log.p = TRUE} it is the
reported p-value.  The plain p-value underflows to 0 below about 1e-308.
}
\subsection{Unfinished runs}{
When a run stops early the result is still returned, with a warning that says
what happened and what to try: the time limit \code{max_time} was reached
(the p-value is \code{NA}; for Fourier inversion the raw partial sum stays in
\code{details$pval}); no damping parameter could be found (Fourier inversion
cannot run; the p-value is \code{NA}); the series broke down numerically or
claimed a value outside [0, 1] (the p-value is \code{NA}); the series did
not converge within \code{max_terms} terms; or an enumeration given a
\code{work_budget} (with \code{method = "exhaustive"}) ran out of it (the
p-value is \code{NA}).  The component \code{details}
holds the full report.  A problem whose tables would not fit in the
machine's memory with the chosen method and threads is refused before it
starts.
}
\subsection{Interrupting}{
A long computation can be interrupted with Ctrl-C (or \code{SIGINT}): the
native code stops every thread, frees its memory and R signals the usual
\code{interrupt} condition (which \code{tryCatch(interrupt = )} can catch).
Every stage notices within a fraction of a second (the same checks keep
\code{max_time}).
}
}
\value{
A list of class \code{c("pellandor_htest", "htest")} (printed as an
\code{"htest"}; \code{\link{plot.pellandor_htest}} draws its tail) with
components
\item{statistic}{the observed statistic, named \code{"G-squared"},
  \code{"X-squared"}, \code{"CR"}, \code{"FT"} or \code{"-log P(x)"}.}
\item{parameter}{\code{c(df = k - 1)}, the degrees of freedom of the
  chi-squared approximation, for reference (absent for \code{"Prob"}).}
\item{p.value}{the p-value (within [0, 1]; \code{NA} when the run stopped
  at the time limit or broke down), or its natural logarithm with
  \code{log.p = TRUE}.}
\item{method}{a string naming the statistic and how the p-value was
  computed.}
\item{data.name}{the expression given as \code{x}.}
\item{observed}{the counts.}
\item{expected}{the expected counts \eqn{n p}.}
\item{residuals}{the Pearson residuals \eqn{(x - E)/\sqrt{E}}{(x - E)/sqrt(E)}, as
  \code{\link[stats]{chisq.test}} gives them.}
\item{stdres}{the standardised residuals
  \eqn{(x - E)/\sqrt{E (1 - p)}}{(x - E)/sqrt(E (1 - p))}, as \code{chisq.test} gives
  them: the cells that drive the result.}
\item{log.p.value}{the natural log of the p-value, whatever \code{log.p} says;
  exact also where the p-value is 0 as a double.}
\item{details}{the native routine's report (raw p-value, convergence,
  error figures, timings, status; described in
  \code{\link{pellandor_options}}); \code{NULL} when the table is impossible
  under \code{p}.  After \code{method = "montecarlo"}: \code{pval},
  \code{log_pval}, \code{se} (its standard error), \code{hits},
  \code{draws}, \code{seed}, \code{status} (0 all draws made, 1 time
  limit) and \code{total_time}.}
\item{log.p}{whether \code{p.value} is a log p-value.}
\item{engine}{the counts, probabilities, \eqn{\lambda} and native options
  of the run (categories of probability zero dropped), which
  \code{plot()} reuses.}
}
\references{
Cressie, N. and Read, T. R. C. (1984).  Multinomial goodness-of-fit tests.
\emph{Journal of the Royal Statistical Society, Series B}, \bold{46}, 440--464.
}
\seealso{
\code{\link{pellandor_options}} for the engine options,
\code{\link{multinomial_tests}} for many tables,
\code{\link{plot.pellandor_htest}} for the tail and law of the statistic,
\code{vignette("pellandor", package = "Pellandor")} for how exact and how
fast the methods are;
\code{\link[stats]{chisq.test}}, \code{\link[stats]{binom.test}},
\code{\link[stats]{dmultinom}}.
}
\examples{
## A die thrown 60 times: is it fair?
throws <- c(8, 12, 9, 11, 6, 14)
multinomial_test(throws)

## Pearson's X-squared, with the exact p-value instead of chisq.test's
## chi-squared approximation
multinomial_test(throws, statistic = "Pearson")

## Probabilities given as weights (1:2:1 Mendelian ratio)
multinomial_test(c(18, 55, 27), p = c(1, 2, 1), rescale.p = TRUE)

## A count in a category of probability zero: impossible under p
multinomial_test(c(3, 1, 2), p = c(0.5, 0, 0.5))

## Which cells drive the result (as with chisq.test)
r <- multinomial_test(throws, statistic = "chisq")
r$stdres

## Monte Carlo as a cross-check of the exact p-value
multinomial_test(throws, method = "montecarlo", B = 2e4, seed = 1)

## The native routine's full report
r <- multinomial_test(c(3, 5, 2), p = c(0.2, 0.5, 0.3), method = "exhaustive")
str(r$details)

## A p-value far below the double range, as its logarithm
multinomial_test(c(2, 1898), p = c(0.45, 0.55), log.p = TRUE)$p.value
}
\keyword{htest}
