\name{Pellandor-package}
\alias{Pellandor-package}
\alias{Pellandor}
\docType{package}
\title{P-values of multinomial goodness-of-fit tests}
\description{
Computes the probability, under a hypothesised multinomial distribution, of a
count table at least as extreme as the observed one, extremeness measured by a
Cressie-Read power-divergence statistic.  Large problems use Fourier inversion
of the damped characteristic function; small ones exact enumeration.
}
\keyword{package}
\keyword{internal}
