# Independent reference for the Fourier p-values on large problems: plain-R
# vectorised Monte Carlo of the four statistics (LLR, Pearson, Prob, CR 2/3)
# from the same draws, against multinomial_test() with its defaults.
#
#   Rscript bench/mc_reference.R [--draws=1e6] [--rows=20x1000,100x10000,200x20000]
#          [--kinds=equal,gamma] [--tables=typical,tail] [--tail-p=1e-3]
#          [--tilt=auto|off] [--chunk-cells=5e6] [--generator=poisson|rmultinom]
#          [--seed=0] [--save=tables.rds]
#
# Per row and probability kind (equal, gamma(5)): a typical table drawn under
# the hypothesis and a tail table (its deviations from the expected counts
# scaled until the chi-squared approximation of LLR puts it near --tail-p).
# z is the difference from the Monte Carlo estimate in standard errors of the
# estimate.  The draws are made in chunks of about --chunk-cells counts (k per
# draw), which bounds the memory (a few copies of one chunk's matrix).
# Prints the load average.
#
# The draws: "poisson" (default) takes independent Poisson(lambda q_i) counts
# with lambda = n - 5 sqrt(n) (drawn again in the rare case that their total
# T exceeds n) and adds a multinomial(n - T, q) remainder drawn by inverting
# the cumulative probabilities of q.  Given T the Poisson counts are
# multinomial(T, q), so the sum is exactly multinomial(n, q), whatever T's
# law.  "rmultinom" uses R's rmultinom() (plain draws only), which draws
# conditional binomials; at k = 1000, n = 1e5 with equal p its draws gave a
# mean Pearson statistic of 999.26 +- 0.07 where the exact mean is k - 1 = 999
# (the Poisson draws: 999.03), and tail frequencies about 0.0024 above both
# the chi-squared approximation and the Poisson draws.
#
# Tail tables far out (p near 1e-6 at k = 1000 would need ~1e8 plain draws)
# use importance sampling (--tilt=auto: every table whose LLR exceeds k - 1,
# its mean; off: plain draws for all).  A tilt of the multinomial towards one
# direction (q = p shifted towards the observed proportions, or p exp(theta
# dS/dx)) is useless here: the tail of a statistic that sums k squared
# deviations is reached by making all k deviations larger, not by moving the
# mean, and a mean shift of squared length D costs a likelihood ratio whose
# log has variance about D (hundreds at k = 1000).  The proposal is therefore
# a mixture of multinomials: q ~ Dirichlet(alpha p), then x ~ multinomial(n,
# q) (the Dirichlet-multinomial law), which inflates every count's variance
# by f = (n + alpha) / (1 + alpha), the analogue of an exponential tilt of a
# chi-squared.  alpha is set so that the proposal's mean of the statistic,
# about f (k - 1), is the observed LLR.  Each draw is weighted by its
# likelihood ratio, in log space:
#   log w = sum x_i log p_i + lgamma(n + alpha) - lgamma(alpha)
#           + sum [lgamma(alpha p_i) - lgamma(x_i + alpha p_i)],
# the estimate is the mean of w 1{S >= s_obs} and its standard error the
# sample standard deviation of w 1{S >= s_obs} over sqrt(draws) (which may
# understate the error somewhat when the weights have a heavy upper tail:
# two runs of one k = 100 row differed by 2.7 combined standard errors).
# ess is the effective number of hits, (sum w 1)^2 / sum (w 1)^2.
#
# --save writes, after each table's four multinomial_test() calls (made
# before its draws), an .rds list with one entry per table: k, n, kind,
# table, tail_p, the counts x, the probabilities p and the four p-values
# (bench/mc_recheck.R recomputes them on a later build).

args <- commandArgs(trailingOnly = TRUE)
options(width = 200)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "bench_problems.R"))
suppressPackageStartupMessages(library(Pellandor))
draws <- as.numeric(opt_value("draws", 1e6))
chunk_cells <- as.numeric(opt_value("chunk-cells", 5e6))
generator <- match.arg(opt_value("generator", "poisson"), c("poisson", "rmultinom"))
tilt <- match.arg(opt_value("tilt", "auto"), c("auto", "off"))
tail_p <- as.numeric(opt_value("tail-p", 1e-3))
seed0 <- as.numeric(opt_value("seed", 0))
save_file <- opt_value("save", "")
kinds <- strsplit(opt_value("kinds", "equal,gamma"), ",")[[1]]
table_kinds <- strsplit(opt_value("tables", "typical,tail"), ",")[[1]]
rows <- lapply(strsplit(strsplit(opt_value("rows", "20x1000,100x10000,200x20000"), ",")[[1]], "x"),
               as.numeric)
stats <- list(LLR = list(s = "LLR"), Pearson = list(s = "Pearson"), Prob = list(s = "Prob"),
              CR23 = list(s = "CressieRead"))
if (generator == "rmultinom" && tilt != "off") stop("--generator=rmultinom needs --tilt=off")

# Per-count tables of the statistics' terms for counts 0..n, so that a chunk
# needs lookups and matrix products instead of transcendental functions.
count_tables <- function(n) {
  m <- 0:n
  list(xlogx = ifelse(m > 0, m * log(pmax(m, 1)), 0), lfact = lgamma(m + 1), x53 = m^(5 / 3))
}

# The statistics of the columns of the count matrix X (k x m); larger is
# more extreme for all four.
statistics <- function(X, p, tb = count_tables(sum(X[, 1]))) {
  n <- sum(X[, 1])
  E <- n * p
  k <- nrow(X)
  X1 <- X + 1L
  look <- function(v) { y <- v[X1]; dim(y) <- dim(X); y }
  list(LLR = 2 * (colSums(look(tb$xlogx)) - drop(crossprod(log(E), X))),
       Pearson = drop(crossprod(1 / E, X * X)) - n,
       Prob = -(lgamma(n + 1) - colSums(look(tb$lfact)) + drop(crossprod(log(p), X))),
       CR23 = 2 / (2 / 3 * 5 / 3) * (drop(crossprod(E^(-2 / 3), look(tb$x53))) - n))
}

# m multinomial(n, q) draws as the columns of a k x m matrix, where q is
# either one probability vector or a k x m matrix of them (one per column).
draw_tables <- function(m, n, q) {
  if (generator == "rmultinom") return(rmultinom(m, n, q))
  k <- NROW(q)
  lambda <- n - 5 * sqrt(n)
  Y <- rpois(k * m, lambda * q)
  dim(Y) <- c(k, m)
  r <- n - colSums(Y)
  while (any(r < 0)) {
    bad <- which(r < 0)
    Y[, bad] <- rpois(k * length(bad), lambda * (if (is.matrix(q)) q[, bad] else q))
    r <- n - colSums(Y)
  }
  # The remainder: r_j categorical draws from column j, by inverting the
  # column's cumulative probabilities (a uniform u falls in category i when
  # C[i - 1] <= u < C[i]).
  col <- rep.int(seq_len(m), r)
  if (!is.matrix(q)) {
    C <- cumsum(q)
    cat_idx <- pmin(findInterval(runif(sum(r)) * C[k], C) + 1L, k)
  } else {
    # One sorted vector of all columns' cumulative sums, column j shifted
    # by 2 (j - 1), so that one search places every draw; a column's sums
    # carry the rounding of the whole cumsum (about 1e-16 m), far below any
    # probability here.
    C <- cumsum(q)
    C <- C - rep(c(0, C[k * seq_len(m - 1)]), each = k) + rep(2 * (seq_len(m) - 1), each = k)
    top <- C[k * seq_len(m)] - 2 * (seq_len(m) - 1)
    u <- 2 * (col - 1) + runif(length(col)) * top[col]
    cat_idx <- pmin(findInterval(u, C) - k * (col - 1L) + 1L, k)
  }
  Y + tabulate(cat_idx + k * (col - 1L), k * m)
}

tail_table <- function(x, p, target = 1e-3) {
  E <- sum(x) * p
  make <- function(c) {
    y <- pmax(0, round(E + c * (x - E)))
    d <- sum(x) - sum(y)  # keep the total
    i <- which.max(y)
    y[i] <- y[i] + d
    y
  }
  g2 <- function(y) statistics(matrix(y), p)$LLR
  want <- qchisq(target, length(x) - 1, lower.tail = FALSE)
  lo <- 1; hi <- 2
  while (g2(make(hi)) < want) hi <- 2 * hi
  for (it in 1:40) { mid <- (lo + hi) / 2; if (g2(make(mid)) < want) lo <- mid else hi <- mid }
  make(hi)
}

load_line <- function() paste(readLines("/proc/loadavg"), collapse = "")

# The Dirichlet concentration alpha whose Dirichlet-multinomial proposal has
# its mean LLR (about f (k - 1), f = (n + alpha) / (1 + alpha)) at `s_llr`;
# Inf (plain draws) when the table is not beyond the mean.
choose_alpha <- function(s_llr, k, n) {
  f <- s_llr / (k - 1)
  if (tilt == "off" || !(f > 1)) return(Inf)
  (n - f) / (f - 1)
}

# Estimates P(S >= s_obs) for the four statistics from `draws` draws of the
# proposal with concentration alpha (Inf: multinomial(n, p) itself).
estimate <- function(obs, p, n, alpha, seed) {
  k <- length(p)
  tb <- count_tables(n)
  a <- alpha * p
  equal_a <- length(unique(a)) == 1L
  lg_a <- if (is.finite(alpha) && equal_a) lgamma(0:n + a[1])
  log_w_const <- if (is.finite(alpha))
    lgamma(n + alpha) - lgamma(alpha) + sum(lgamma(a)) else 0
  acc <- lapply(obs, function(o) c(s1 = 0, s2 = 0))
  set.seed(seed)
  chunk <- max(100, floor(chunk_cells / k))
  done <- 0
  while (done < draws) {
    m <- min(chunk, draws - done)
    if (is.finite(alpha)) {
      G <- rgamma(k * m, shape = a)
      dim(G) <- c(k, m)
      X <- draw_tables(m, n, G * rep(1 / colSums(G), each = k))
      lgx <- if (equal_a) { y <- lg_a[X + 1L]; dim(y) <- dim(X); colSums(y) }
             else colSums(lgamma(X + a))
      log_w <- log_w_const + drop(crossprod(log(p), X)) - lgx
      w <- exp(log_w)
    } else {
      X <- draw_tables(m, n, p)
      w <- rep(1, m)
    }
    s <- statistics(X, p, tb)
    for (st in names(obs)) {
      o <- obs[[st]]
      wi <- w * (s[[st]] >= o - 1e-9 * abs(o))
      acc[[st]] <- acc[[st]] + c(sum(wi), sum(wi * wi))
    }
    done <- done + m
    # A line every tenth of the draws, so that a long run stopped early
    # still leaves its estimates.
    if (floor(10 * done / draws) > floor(10 * (done - m) / draws)) {
      e <- summarise(acc, done, alpha)
      cat(sprintf("  %g draws (load %s):%s\n", done, strsplit(load_line(), " ")[[1]][1],
                  paste(sprintf(" %s %.4g +- %.2g", names(e), vapply(e, `[[`, 0, "est"),
                                vapply(e, `[[`, 0, "se")), collapse = ",")))
    }
  }
  summarise(acc, draws, alpha)
}

# Estimate, standard error and effective hits from the sums of w 1 and
# (w 1)^2 over `m` draws.
summarise <- function(acc, m, alpha) lapply(acc, function(v) {
  est <- v[["s1"]] / m
  se <- if (is.finite(alpha)) sqrt(max(v[["s2"]] / m - est^2, 0) / m)
        else sqrt(max(est, 1 / m) * (1 - est) / m)
  c(est = est, se = se, ess = if (v[["s2"]] > 0) v[["s1"]]^2 / v[["s2"]] else 0)
})

cat("load:", load_line(), "\n")
out <- list()
saved <- list()
for (g in rows) for (kind in kinds) {
  k <- g[1]; n <- g[2]
  pr <- make_problem_kind(k, n, kind, seed = k + n)
  tables <- list(typical = pr$x, tail = tail_table(pr$x, pr$p, tail_p))[table_kinds]
  for (tb in names(tables)) {
    x <- tables[[tb]]
    obs <- statistics(matrix(x), pr$p)
    alpha <- choose_alpha(obs$LLR, k, n)
    ours <- lapply(stats, function(st) {
      tm <- system.time(r <- multinomial_test(x, pr$p, statistic = st$s))[["elapsed"]]
      list(r = r, tm = tm)
    })
    if (nzchar(save_file)) {
      saved[[length(saved) + 1]] <- list(k = k, n = n, kind = kind, table = tb, tail_p = tail_p,
                                         x = x, p = pr$p,
                                         p.value = vapply(ours, function(o) o$r$p.value, 0))
      saveRDS(saved, save_file)
    }
    t0 <- proc.time()[["elapsed"]]
    est <- estimate(obs, pr$p, n, alpha, seed = seed0 + k * 7 + n + (tb == "tail"))
    mc_time <- proc.time()[["elapsed"]] - t0
    for (st in names(stats)) {
      r <- ours[[st]]$r
      tm <- ours[[st]]$tm
      e <- est[[st]]
      row <- data.frame(k = k, n = n, p = kind, table = tb, stat = st,
                        fourier = signif(r$p.value, 6), conv = r$details$converged,
                        method = r$details$choice,
                        mc = signif(e[["est"]], 6), se = signif(e[["se"]], 3),
                        z = round((r$p.value - e[["est"]]) / e[["se"]], 2),
                        alpha = signif(alpha, 4), ess = round(e[["ess"]]),
                        fourier_s = round(tm, 3), mc_s = round(mc_time, 1))
      print(row, row.names = FALSE)
      out[[length(out) + 1]] <- row
    }
  }
}
tab <- do.call(rbind, out)
cat("\nload:", load_line(), "  draws:", draws, " generator:", generator, " tilt:", tilt, "\n")
print(tab, row.names = FALSE)
cat(sprintf("largest |z|: %.2f (of %d comparisons)\n", max(abs(tab$z)), nrow(tab)))
