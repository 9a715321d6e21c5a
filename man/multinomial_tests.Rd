\name{multinomial_tests}
\alias{multinomial_tests}
\title{Multinomial goodness-of-fit tests of many tables at once}
\description{
Runs \code{\link{multinomial_test}} on every table of a matrix, data frame or
list of count vectors and returns one data frame with a row per table.  The
tables can be spread over the cores of one machine (\code{threads}) or over
the workers of a \pkg{future} plan (a multisession plan, a cluster of
machines, a scheduler backend), with the same answers either way.  Large
tables that share their probabilities and sample size are answered together
by shared Fourier runs, each table within \code{rel_eps} by its own error
figure; every other table gets the answer of a separate
\code{multinomial_test()} call.
}
\usage{
multinomial_tests(x, p = NULL,
                  statistic = c("LLR", "Pearson", "Prob", "CressieRead",
                                "FreemanTukey"),
                  lambda = NULL, method = c("auto", "fourier", "exhaustive"),
                  rel_eps = 1e-3, threads = 1L, max_time = Inf,
                  rescale.p = FALSE, log.p = FALSE, shared = TRUE,
                  max_time_total = Inf, ...)
}
\arguments{
  \item{x}{the tables: a numeric matrix or data frame with one table per row
    (one column per category), or a list of count vectors (which may differ
    in length).}
  \item{p}{the hypothesised probabilities: \code{NULL} (equal probabilities
    within each table), one vector shared by every table, or one per table
    as the rows of a matrix or data frame or the elements of a list.}
  \item{statistic, lambda, method, rel_eps, max_time, rescale.p}{as in
    \code{\link{multinomial_test}}, the same for every table;
    \code{max_time} limits each table on its own (a batch of 40 tables
    with \code{max_time = 2} may take 80 seconds; see
    \code{max_time_total}).}
  \item{max_time_total}{wall-clock limit in seconds for the whole call
    (\code{Inf}, the default: none).  Tables started before it passes get
    at most the time that is left (and at most \code{max_time}); tables it
    leaves no time for are not run, and their rows say so (status
    \code{"time limit"}).}
  \item{threads}{number of tables computed at the same time on this machine
    (tables tested alone each in its own forked process on Unix-alikes, on
    threads of this R session elsewhere or with
    \code{options(Pellandor.fork = FALSE)}; the runs of shared blocks on
    threads of this R session).  Ignored when a \pkg{future} plan is set.}
  \item{log.p}{if \code{TRUE}, the \code{p.value} column holds the natural
    log of the p-value (the \code{log.p.value} column is there always).}
  \item{shared}{if \code{TRUE} (the default), tables of the same sample
    size and probabilities share Fourier runs (see \sQuote{Shared runs});
    \code{FALSE} tests every table by its own \code{multinomial_test()}
    call.}
  \item{\dots}{engine options by name, passed to every call (see
    \code{\link{pellandor_options}}); any other name is an error naming it
    and the closest known argument.}
}
\details{
Every table and every option is checked before any computation starts; a bad
table stops the call with an error that names it (its position and, when
there is one, its name).  A table whose computation fails, hits
\code{max_time} or does not converge keeps its row, with \code{NA} where
there is no p-value and the reason in \code{status} and \code{message}; one
warning then says how many rows are affected.

\subsection{Shared runs}{
Tables with the same sample size \eqn{n} and the same probabilities differ
only in the threshold of their tail, and a Fourier series summed for one
threshold serves its neighbours: moving the threshold multiplies each term by
a known factor, so once the terms of one run are known, every further table
costs one pass over them.  Each such table gets its own error figure: the
oscillation of its own partial sums, plus bounds on the probability outside
the count windows and on the aliasing at its threshold, relative to its
p-value.

With \code{method = "auto"} or \code{"fourier"}, the tables of at least
four categories of positive and distinct probabilities (equal probabilities
make the statistic's law a few heavy atoms, which a series summed for
another threshold blurs beyond what its error figure sees) that share \eqn{n} and \code{p}
with two or more others (and, for \code{"auto"}, have more than
\eqn{10^8} possible tables, beyond what the enumeration settles in its
short attempt) are ordered by their statistic and cut into blocks (at most
256 tables, and at least eight blocks when there are eight tables for each;
the blocks do not depend on the workers, so every backend gives the same
answers).  In a block, a run on the middle table of every stretch of
unanswered tables answers each table whose error figure is within half of
\code{rel_eps} (the margin that \code{"auto"} asks of any Fourier answer);
after four rounds the remaining tables are tested on their own.  Such rows
have method \code{"fourier (shared)"}; their p-values agree with separate
calls within \code{rel_eps}, but not to the last digit.  With 10,000
tables of \eqn{k = 10}, \eqn{n = 200} this is about 0.4 ms a table
instead of about 85 ms.

Each p-value is that of a test of fixed, known probabilities.  When a
table's \code{p} was estimated from that table's own counts (genotype
frequencies under Hardy-Weinberg equilibrium from its allele frequency, for
example), the test is conservative: its p-values are too large.
}

\subsection{Where the tables run}{
\itemize{
  \item When packages \pkg{future} and \pkg{future.apply} are installed and
    the user has set a \code{\link[future]{plan}} other than
    \code{sequential}, the tables are sent in chunks (about one per worker)
    to the plan's workers through \code{\link[future.apply]{future_lapply}}.
  \item Otherwise the runs of the shared blocks come first, in this R
    session: each round's runs (over all blocks) go \code{threads} at a
    time, each run on one thread of its own, so its answers are those of a
    run made alone.  Then, with \code{threads > 1} on a Unix-alike, chunks
    of the tables tested alone (about eight per worker) are shared between
    this R session and \code{threads - 1} forked child processes: each takes
    the next chunk nobody has taken as soon as it is free, so that uneven
    tables balance.
  \item With \code{threads > 1} where processes cannot fork (Windows), or
    with \code{options(Pellandor.fork = FALSE)}, the tables tested alone go
    to threads of this R session instead: in rounds, every unfinished table
    makes its next call of the native routine, and the calls of a round run
    \code{threads} at a time, each on one thread of its own (the steps of
    \code{method = "auto"} take a few rounds).  The answers are those of
    the forked workers.
  \item Otherwise the tables run in order in this R session.
}
Each table (or run of a block) is computed whole by one worker, so that
many tables scale with the number of cores, and the data frame does not
depend on where the tables ran (apart from the \code{time} column).  When \pkg{progressr} is installed, progress is
reported per chunk of tables; it shows when the user enables it (for example
with \code{progressr::handlers(global = TRUE)} or
\code{progressr::with_progress()}).
}
}
\value{
A data frame with one row per table, in input order, with the row names of
the input (the names of a list) and the columns
\item{statistic}{the observed statistic.}
\item{df}{\eqn{k - 1} (\code{NA} for \code{statistic = "Prob"}).}
\item{p.value}{the p-value, or its log with \code{log.p = TRUE}.}
\item{log.p.value}{the natural log of the p-value, also far below the
  double range.}
\item{method}{\code{"exhaustive"}, \code{"fourier"} or
  \code{"fourier (shared)"} (\code{"none"} for a table that is impossible
  under \code{p}).}
\item{converged}{whether the computation finished normally.}
\item{error}{the relative error figure: 0 for an enumeration; for a Fourier
  series its error figure (\code{details$err_rel_total_est} of
  \code{\link{multinomial_test}}), or where it has none the larger of the
  truncation and extrapolation estimates.}
\item{time}{seconds spent on the table (for a shared run, its time divided
  among the tables it answered).}
\item{status}{\code{"ok"}, \code{"time limit"}, \code{"not converged"},
  \code{"no damping"}, \code{"breakdown"} or \code{"error"}.}
\item{message}{the warning or error message of the table, \code{NA} when
  there was none.}
}
\seealso{
\code{\link{multinomial_test}}.
}
\examples{
## Twelve samples of 40 counts over four categories, one probability vector
set.seed(1)
p <- c(0.1, 0.2, 0.3, 0.4)
counts <- t(rmultinom(12, 40, p))
rownames(counts) <- paste0("sample", 1:12)
multinomial_tests(counts, p)

## A list of tables of different sizes, each with its own probabilities
multinomial_tests(list(a = c(3, 1, 6), b = c(10, 2)),
                  list(c(0.2, 0.3, 0.5), c(0.5, 0.5)), log.p = TRUE)

## Two tables at a time (forked processes on Unix-alikes, threads elsewhere)
\donttest{
multinomial_tests(counts, p, threads = 2)
}
## With future.apply installed, a future plan spreads the tables instead:
##   future::plan(future::multisession, workers = 4)
##   multinomial_tests(counts, p)
}
\keyword{htest}
