\name{plot.pellandor_htest}
\alias{plot.pellandor_htest}
\alias{print.pellandor_htest}
\title{The upper tail of the statistic around the observed value}
\description{
\code{plot()} of a \code{\link{multinomial_test}} result draws the upper tail
\eqn{P(S \ge s)}{P(S >= s)} of the test statistic under the hypothesis, over a
range of \eqn{s} around the observed value, on a log scale, beside the
chi-squared approximation with \eqn{k - 1} degrees of freedom, with the
observed value marked: it shows at a glance how far the approximation is off.
\code{type = "density"} draws the law of the statistic itself instead.
\code{print()} prints the result as an \code{"htest"}, with the log p-value on
a line of its own when \code{log.p = TRUE} was used.
}
\usage{
\method{plot}{pellandor_htest}(x, points = 25L, range = NULL, main = NULL,
     type = c("tail", "density"), ...)
\method{print}{pellandor_htest}(x, ...)
}
\arguments{
  \item{x}{a result of \code{\link{multinomial_test}}.}
  \item{points}{the number of values of \eqn{s}, evenly spaced over
    \code{range}, where the tail is computed when the tables are too many to
    list (otherwise every attainable value in the range is drawn).}
  \item{range}{the smallest and largest \eqn{s}; by default from below the
    chi-squared median to beyond both the observed value and the
    chi-squared 1e-6 quantile (for \code{statistic = "Prob"}, half to one and a
    half times the observed value), and never beyond the largest value the
    statistic can take; with few tables, from there to the largest value.}
  \item{main}{the title.}
  \item{type}{\code{"tail"}: \eqn{P(S \ge s)}{P(S >= s)}; \code{"density"}:
    \eqn{P(S = s)} at every attainable value when the tables are few
    enough to list (at most \eqn{10^5}{1e5}), otherwise the probability of
    each interval between two computed points, beside the chi-squared one.}
  \item{\dots}{further graphical parameters for \code{plot()}; passed on by
    \code{print()}.}
}
\details{
The legend names what computed the curve: \dQuote{exact} (every table
listed, or enumeration) or \dQuote{Fourier inversion}; the p-value is
written as \code{\link{format.pval}} writes it.  The axis ticks are whole
powers of ten.  Beyond the largest value the statistic can take (all counts
in one category: every statistic is convex in the counts) the tail is 0 and
nothing is drawn; near it, where only tables with nearly all counts in one
category reach, the tail is summed over those tables directly.

With at most \eqn{10^5}{1e5} tables, the law is listed exactly: the tail is
drawn as a step function with a point at every attainable value (tied
values within a relative \eqn{10^{-9}}{1e-9} merged).  Otherwise every point is computed by the package with the method, options and time
limit of the test (the native routine with its tail threshold moved to
\eqn{s}), and one run serves several points.  After an enumeration, one walk
over the tables (over the multisets of counts, for equal probabilities)
counts every threshold at once, exactly (with two or three categories, each
point is a closed form of its own); a threshold in the bulk of the law can
need nearly every table, so this walk has a short work budget; the points it
leaves open get walks of their own, the deepest first, while each is
expected within the work budget of \code{method = "auto"}, and with more
than three categories the rest are answered by Fourier inversion (a series
of at most 1000 terms that must converge within \code{rel_eps}; a point it
cannot settle is left out).  After Fourier inversion, the series of one run's
terms is summed again at each neighbouring threshold, and a point whose own
error figure reaches \code{rel_eps} takes that value (25 points of
\eqn{k = 100}, \eqn{n = 10^4} take a few runs instead of 25); the other
points get runs of their own.  P-values below the double range
are drawn from their logarithms.  A point whose run does not finish normally
(for example at the time limit) is left out.  For \code{statistic = "Prob"}
there is no chi-squared approximation and only the package's tail is drawn.
}
\value{
\code{plot()} returns, invisibly, a data frame of the points it drew:
\code{statistic} (\eqn{s}), \code{tail} (the package's
\eqn{P(S \ge s)}{P(S >= s)}), \code{chisq_tail} (the chi-squared
approximation), their natural logs \code{log_p} and \code{log_p_chisq}, and
\code{df}; with \code{type = "density"}, \code{statistic} (and \code{upper},
the end of each interval), \code{prob}, \code{chisq_prob} and their logs.
\code{print()} returns \code{x} invisibly.
}
\seealso{
\code{\link{multinomial_test}}.
}
\examples{
## A sparse table: far out, the chi-squared tail is about twice the exact one
p <- c(0.3, 0.2, 0.1, 0.1, 0.1, 0.1, 0.05, 0.05)
x <- c(7, 4, 2, 3, 0, 1, 4, 3)
r <- multinomial_test(x, p)
tail <- plot(r, points = 12)
head(tail)
## The law of the statistic
law <- plot(r, type = "density", points = 12)
}
\keyword{hplot}
