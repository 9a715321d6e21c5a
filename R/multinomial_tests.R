# Many tables at once (documented in man/multinomial_tests.Rd).  The input is
# split into tables, all checked before any work starts; tables that share
# their probabilities and sample size and are too large to enumerate quickly
# are answered in blocks by shared Fourier runs (one run serves the tables of
# similar statistic that its error figures certify); every other table is
# tested by multinomial_test() itself.  Whole tables and blocks go to workers
# (forked processes on one machine, or the workers of a future plan), in an
# order fixed before any work starts, and one data frame gathers the rows.
multinomial_tests <- function(x, p = NULL,
                              statistic = c("LLR", "Pearson", "Prob", "CressieRead",
                                            "FreemanTukey"),
                              lambda = NULL,
                              method = c("auto", "fourier", "exhaustive"),
                              rel_eps = 1e-3, threads = 1L, max_time = Inf,
                              rescale.p = FALSE, log.p = FALSE, shared = TRUE,
                              max_time_total = Inf, ...)
{
  call <- match.call()
  # The whole call's limit counts from here, so that checking the input is
  # part of it; a wall-clock deadline, the same in forked or future workers.
  started <- as.numeric(Sys.time())
  tables <- split_tables(x, call)
  probs <- split_probabilities(p, tables, call)
  # Every table and every option is checked here, before any work, so that a
  # bad row stops the whole call with a message naming it.
  clean_p <- vector("list", length(tables))
  for (i in seq_along(tables)) {
    withCallingHandlers({
      xi <- check_counts(tables[[i]], call)
      clean_p[[i]] <- check_probabilities(probs[[i]], length(xi), rescale.p, call)
    }, pellandor_input_error = function(e)
      input_error(sprintf("table %s: %s", table_label(tables, i), conditionMessage(e)), call))
  }
  shared <- check_flag(shared, "shared", call)
  stat <- choose_statistic(statistic, missing(statistic), lambda, call)
  args <- list(statistic = if (is.null(lambda)) stat_name(stat, statistic, call)
                           else if (is.na(stat$lambda)) "Prob" else "CressieRead",
               lambda = if (!is.null(lambda) && !is.na(stat$lambda)) stat$lambda,
               method = match_choice(method, c("auto", "fourier", "exhaustive"), "method", call),
               rel_eps = check_number(rel_eps, "rel_eps", call, lower = 0, upper = 1,
                                      what = "a number between 0 and 1 (exclusive)"),
               max_time = check_number(max_time, "max_time", call, lower = 0, upper = Inf,
                                       allow_inf = TRUE,
                                       what = "a positive number of seconds (Inf for no limit)"),
               rescale.p = rescale.p,
               extra = check_native_options(check_extra_options(list(...), call,
                                                                names(formals(multinomial_tests))),
                                            call))
  max_time_total <- check_number(max_time_total, "max_time_total", call, lower = 0, upper = Inf,
                                 allow_inf = TRUE,
                                 what = "a positive number of seconds (Inf for no limit)")
  args$deadline <- started + max_time_total
  threads <- check_threads(threads, call)
  log.p <- check_flag(log.p, "log.p", call)

  args$lambda_value <- stat$lambda
  args$verbose <- FALSE

  n_tab <- length(tables)
  backend <- batch_backend(threads, n_tab)
  # Whole tables go to the workers; a table runs on several threads only when
  # there is no parallelism over tables.
  args$threads <- if (backend == "sequential") threads else 1L
  workers <- switch(backend, sequential = 1L, fork = min(threads, n_tab),
                    threads = min(threads, n_tab),
                    future = max(1L, as.integer(future::nbrOfWorkers())))
  units <- batch_units(tables, probs, clean_p, args, shared)
  progress <- if (n_tab > 0L && requireNamespace("progressr", quietly = TRUE))
    progressr::progressor(steps = n_tab) else NULL

  # On this machine the runs of the shared blocks go side by side on threads
  # of this process (a forked worker would first copy the pages of the
  # session it touches, which costs a block of large tables a fifth of its
  # time); their unanswered tables join the tables tested alone.  The future
  # workers answer whole blocks (the same runs: the results are identical).
  block_rows <- list()
  block_idx <- integer()
  if (backend != "future" && any(in_block <- vapply(units, `[[`, TRUE, "shared"))) {
    blocks <- units[in_block]
    b <- batch_blocks(blocks, args, threads, progress)
    units <- units[!in_block]
    for (g in seq_along(blocks)) {
      u <- blocks[[g]]
      answered <- setdiff(seq_along(u$idx), b$left[[g]])
      block_rows <- c(block_rows, b$rows[[g]][answered])
      block_idx <- c(block_idx, u$idx[answered])
      for (i in b$left[[g]])
        units[[length(units) + 1L]] <- list(idx = u$idx[i], x = u$x[i], p = list(u$p),
                                           shared = FALSE)
    }
  }
  if (backend == "threads") {
    rows <- run_threaded(units, args, threads, progress)
    rows <- c(block_rows, rows)
    rows[c(block_idx, unlist(lapply(units, `[[`, "idx"), use.names = FALSE))] <- rows
    return(finish_batch(rows, x, n_tab, log.p, call))
  }
  chunks <- chunk_indices(length(units), workers)
  work <- lapply(chunks, function(ix) list(units = units[ix]))
  rows <- if (!length(work)) list() else switch(backend,
    sequential = lapply(work, batch_chunk, args = args, progress = progress),
    fork = run_forked(work, args, workers, progress),
    # batch_chunk is a function of this namespace, so only the chunk, the
    # options and the progressor travel to the workers
    future = future.apply::future_lapply(work, batch_chunk, args = args, progress = progress,
                                         future.seed = NULL, future.scheduling = 1))
  # Rows come back unit by unit; put them in input order.
  rows <- c(block_rows, unlist(rows, recursive = FALSE))
  rows[c(block_idx, unlist(lapply(units, `[[`, "idx"), use.names = FALSE))] <- rows

  finish_batch(rows, x, n_tab, log.p, call)
}

# The data frame of the rows (in input order), with a warning when some
# tables have no reliable p-value.
finish_batch <- function(rows, x, n_tab, log.p, call)
{
  out <- batch_frame(rows, row_labels(x, n_tab), log.p)
  failed <- sum(out$status != "ok")
  if (failed > 0L)
    warning(warningCondition(
      sprintf("%d of %d tables have no reliable p-value; see the 'status' and 'message' columns",
              failed, n_tab), class = "pellandor_outcome_warning", call = call))
  out
}

# The statistic's name as multinomial_test() takes it (lambda not given).
stat_name <- function(stat, statistic, call)
  match_statistic(statistic, call)

# One count vector per table: the rows of a matrix or data frame, or the
# elements of a list; column names become category names.
split_tables <- function(x, call)
{
  if (is.data.frame(x)) {
    bad <- !vapply(x, is.numeric, NA)
    if (any(bad))
      input_error(sprintf("column '%s' of 'x' is not numeric; every column must hold counts",
                          names(x)[which(bad)[1L]]), call)
    x <- as.matrix(x)
  }
  if (is.matrix(x)) {
    if (!is.numeric(x))
      input_error(sprintf("'x' must be a numeric matrix of counts, not %s", describe_type(x)), call)
    rn <- rownames(x)
    out <- lapply(seq_len(nrow(x)), function(i) x[i, ])
    names(out) <- rn
    return(out)
  }
  if (is.list(x)) return(x)
  input_error(sprintf(paste0("'x' must be a matrix or data frame of counts (one table per row) ",
                             "or a list of count vectors, not %s"), describe_type(x)), call)
}

# One probability vector per table: the same for all (NULL: equal
# probabilities), or a matrix / data frame with one row per table, or a list.
split_probabilities <- function(p, tables, call)
{
  n_tab <- length(tables)
  if (is.null(p)) return(lapply(tables, function(t) rep(1 / length(t), length(t))))
  if (is.data.frame(p)) p <- as.matrix(p)
  if (is.matrix(p)) {
    if (nrow(p) != n_tab)
      input_error(sprintf("'p' has %d rows but there are %d tables", nrow(p), n_tab), call)
    return(lapply(seq_len(n_tab), function(i) p[i, ]))
  }
  if (is.list(p)) {
    if (length(p) != n_tab)
      input_error(sprintf("'p' has %d probability vectors but there are %d tables",
                          length(p), n_tab), call)
    return(p)
  }
  rep(list(p), n_tab)
}

table_label <- function(tables, i)
{
  nm <- names(tables)[i]
  if (is.null(nm) || is.na(nm) || nm == "") sprintf("%d", i) else sprintf("%d ('%s')", i, nm)
}

row_labels <- function(x, n_tab)
{
  nm <- if (is.matrix(x) || is.data.frame(x)) rownames(x) else names(x)
  if (is.null(nm) || length(nm) != n_tab) return(NULL)
  if (anyNA(nm) || anyDuplicated(nm)) return(NULL)
  nm
}

# "future" when the user has set a plan other than sequential (and the
# packages are there); for threads > 1, "fork" where processes can fork,
# else "threads" (the package's native threads); "sequential" otherwise.
batch_backend <- function(threads, n_tab)
{
  if (requireNamespace("future.apply", quietly = TRUE) &&
      requireNamespace("future", quietly = TRUE) &&
      !inherits(future::plan(), "sequential"))
    return("future")
  if (threads > 1L && n_tab > 1L) return(if (can_fork()) "fork" else "threads")
  "sequential"
}

# Forked workers exist on Unix-alikes only; options(Pellandor.fork = FALSE)
# turns them off there too (the threads then serve, as on Windows).
can_fork <- function()
  .Platform$OS.type == "unix" && !isFALSE(getOption("Pellandor.fork"))

# The native routine of one test.  While a threaded batch replays a test
# (run_threaded), its hook answers instead.
native_hook <- new.env(parent = emptyenv())
run_native <- function(x, p, opts)
{
  hook <- native_hook$answer
  if (is.null(hook)) .Call(c_run_pellandor, x, p, opts) else hook(x, p, opts)
}

# Tests tables side by side on the package's native threads, without forking
# (Windows, or options(Pellandor.fork = FALSE)).  Every table is tested by
# multinomial_test() as when it runs alone, in rounds: each round replays the
# test of every unfinished table up to its first native call not yet
# answered, with the calls answered before given their recorded results, then
# makes the new calls of all tables together (c_run_pellandor_many, at most
# `threads` at once, one thread each, as a forked worker would run them) and
# records their results.  A test makes a few native calls at most (the steps
# of method = "auto"), so there are a few rounds.  A time limit counts the
# time of the table's earlier calls.  Returns one row per unit, in order.
run_threaded <- function(units, args, threads, progress)
{
  n <- length(units)
  answers <- vector("list", n)
  rows <- vector("list", n)
  on.exit(native_hook$answer <- NULL)
  replay <- function(i) {
    calls <- 0L
    spent <- 0
    native_hook$answer <- function(x, p, opts) {
      calls <<- calls + 1L
      if (calls <= length(answers[[i]])) {
        a <- answers[[i]][[calls]]
        if (is.character(a)) stop(a, call. = FALSE)
        spent <<- spent + a$total_time
        return(a)
      }
      if (!is.null(opts$max_time)) opts$max_time <- max(opts$max_time - spent, 1e-9)
      stop(structure(class = c("pellandor_native_request", "condition"),
                     list(message = "native call", call = NULL,
                          job = list(x = x, prob = p, opts = opts))))
    }
    u <- units[[i]]
    r <- tryCatch(batch_one(u$x[[1L]], u$p[[1L]], args),
                  pellandor_native_request = function(req) list(job = req$job))
    native_hook$answer <- NULL
    if (!is.null(r$job)) return(r)
    if (!is.na(r$time)) r$time <- spent
    list(row = r)
  }
  open <- seq_len(n)
  while (length(open)) {
    jobs <- list()
    for (i in open) {
      r <- replay(i)
      if (is.null(r$row)) {
        jobs[[length(jobs) + 1L]] <- r$job
        names(jobs)[length(jobs)] <- i
      } else {
        rows[[i]] <- r$row
        if (!is.null(progress)) progress(amount = 1)
      }
    }
    if (!length(jobs)) break
    res <- run_jobs(jobs, threads)
    for (j in seq_along(jobs)) {
      i <- as.integer(names(jobs)[j])
      answers[[i]] <- c(answers[[i]], list(res[[j]]))
    }
    open <- as.integer(names(jobs))
  }
  rows
}

# Results of native runs side by side; a run that fails gives its error
# message.  Jobs the batch entry refuses are run one by one, so that only the
# faulty one fails.
run_jobs <- function(jobs, threads)
{
  jobs <- unname(jobs)
  res <- tryCatch(.Call(c_run_pellandor_many, jobs, threads), error = function(e) NULL)
  if (!is.null(res)) return(res)
  lapply(jobs, function(j)
    tryCatch(.Call(c_run_pellandor, j$x, j$prob, j$opts), error = function(e) conditionMessage(e)))
}

# Contiguous chunks, about eight per worker: few enough to keep the cost of
# handing out work small, enough to balance uneven tables and to move a
# progress bar.
chunk_indices <- function(n_tab, workers)
{
  if (n_tab == 0L) return(list())
  n_chunks <- min(n_tab, if (workers > 1L) 8L * workers else 16L)
  i <- seq_len(n_tab)
  unname(split(i, ceiling(i * n_chunks / n_tab)))
}

# Runs the chunks in this session and in workers - 1 forked child processes,
# each of which takes the next chunk nobody has taken until none is left, so
# that uneven chunks balance without a fork per chunk (a fresh child pays for
# the pages it copies from this session, which for small batches costs as
# much as the work).  A chunk is taken by creating its directory under a
# private folder: mkdir is atomic, so exactly one process gets each.  A
# child marks a chunk done with a file, which moves the progress bar here,
# and returns its rows when it runs out of chunks.  Children still running
# when the call ends (an error, an interrupt) are killed.
run_forked <- function(work, args, workers, progress)
{
  # The package's functions are lazy-loaded: load them here, once, rather
  # than in every child.
  ns <- asNamespace("Pellandor")
  for (nm in ls(ns, all.names = TRUE)) get(nm, envir = ns)
  n_work <- length(work)
  claims <- tempfile("pellandor-batch-")
  if (!dir.create(claims, mode = "0700"))
    stop("Pellandor: cannot create a folder for the batch workers in tempdir()", call. = FALSE)
  jobs <- list()
  on.exit({
    for (j in jobs) tools::pskill(j$pid)
    if (length(jobs)) parallel::mccollect(jobs, wait = FALSE)
    unlink(claims, recursive = TRUE)
  })
  take <- function(i) dir.create(file.path(claims, i), showWarnings = FALSE)
  done_file <- function(i) file.path(claims, paste0("done", i))
  results <- vector("list", n_work)
  counted <- rep(FALSE, n_work)
  note_progress <- function() {
    if (is.null(progress)) return()
    now <- !counted & file.exists(done_file(seq_len(n_work)))
    if (any(now)) {
      progress(amount = sum(vapply(work[now], chunk_tables, 0L)))
      counted[now] <<- TRUE
    }
  }
  # The chunks one process takes, in input order.
  worker <- function(parent) {
    out <- list()
    for (i in seq_len(n_work)) {
      if (!take(i)) next
      out[[as.character(i)]] <- batch_chunk(work[[i]], args)
      file.create(done_file(i))
      if (parent) note_progress()
    }
    out
  }
  why <- "no result"
  collect <- function(done) {
    for (r in done)
      if (inherits(r, "try-error"))
        why <<- conditionMessage(attr(r, "condition"))
      else if (is.list(r))
        results[as.integer(names(r))] <<- r
    jobs <<- jobs[!(vapply(jobs, function(j) j$pid, 0L) %in% as.integer(names(done)))]
  }
  jobs <- lapply(seq_len(min(workers, n_work) - 1L),
                 function(w) parallel::mcparallel(worker(FALSE), silent = TRUE))
  mine <- worker(TRUE)
  results[as.integer(names(mine))] <- mine
  while (length(jobs)) {
    done <- parallel::mccollect(jobs, wait = FALSE, timeout = 0.05)
    note_progress()
    if (!is.null(done)) collect(done)
  }
  # Chunks without rows were taken by a child that died (or never taken).
  for (i in which(vapply(results, is.null, TRUE))) {
    results[[i]] <- lapply(seq_len(chunk_tables(work[[i]])), function(...)
      failed_row(paste("worker process failed:", why)))
    if (!is.null(progress) && !counted[i]) progress(amount = chunk_tables(work[[i]]))
  }
  results
}

# Tables in a chunk of work, for the progress bar and for failed workers.
chunk_tables <- function(w) sum(vapply(w$units, function(u) length(u$idx), 0L))

# Tests every unit of one chunk; returns one row (a list) per table, unit by
# unit, and moves the progress bar (when there is one) by the chunk's size.
# Runs in a worker: it must not fail, so errors become rows with status
# "error".
batch_chunk <- function(w, args, progress = NULL)
{
  rows <- unlist(lapply(w$units, function(u)
    if (u$shared) batch_block(u, args) else list(batch_one(u$x[[1L]], u$p[[1L]], args))),
    recursive = FALSE)
  if (!is.null(progress)) progress(amount = chunk_tables(w))
  rows
}

# Tables answered together: at most this many per block, and at least eight
# blocks where there are eight tables for each (so that a few hundred large
# tables still spread over the workers).  The blocks are fixed before any
# work starts, whatever the workers, so that every backend runs the same
# runs.  Only problems with more than shared_min_tables possible tables
# share runs: smaller ones the enumeration settles exactly within the short
# attempt of "auto".
shared_block_size <- 256L
shared_min_blocks <- 8L
shared_min_tables <- 1e8

# The units of work: blocks of tables answered by shared Fourier runs (tables
# of one sample size and probability vector, at least four categories of
# positive and distinct probabilities, ordered by their statistic and cut
# into blocks), and single tables for everything else.
batch_units <- function(tables, probs, clean_p, args, shared)
{
  single <- function(i) list(idx = i, x = tables[i], p = probs[i], shared = FALSE)
  n_tab <- length(tables)
  ok <- shared && args$method %in% c("auto", "fourier") && n_tab >= 3L &&
    windows_by_default(args$extra) && !isFALSE(as.logical(args$extra[["windows"]]))
  if (!ok) return(lapply(seq_len(n_tab), single))
  key <- vapply(seq_len(n_tab), function(i) {
    xi <- as.numeric(tables[[i]])
    pi <- clean_p[[i]]
    n <- sum(xi)
    k <- length(xi)
    big <- args$method == "fourier" || lchoose(n + k - 1, k - 1) > log(shared_min_tables)
    # Equal probabilities give every table the probability and score of
    # its rearrangements: the statistic's law is made of few heavy atoms,
    # some close to a threshold, where a series summed for another threshold
    # blurs them beyond what its error figure sees (up to 1e-3 off at
    # rel_eps = 1e-3, k = 6, n = 400, equal p).  Those tables run alone.
    if (k < 4L || any(pi <= 0) || anyDuplicated(pi) || !big) return(NA_character_)
    paste(c(n, sprintf("%a", pi)), collapse = ",")
  }, "")
  units <- list()
  alone <- which(is.na(key))
  for (g in split(seq_len(n_tab)[!is.na(key)], key[!is.na(key)])) {
    if (length(g) < 3L) {
      alone <- c(alone, g)
      next
    }
    p <- clean_p[[g[1L]]]
    st <- vapply(g, function(i) observed_statistic(as.numeric(tables[[i]]), p, args$lambda_value), 0)
    o <- order(st, g)
    g <- g[o]
    st <- st[o]
    n_blocks <- max(ceiling(length(g) / shared_block_size),
                    min(shared_min_blocks, length(g) %/% 8L))
    for (b in split(seq_along(g), ceiling(seq_along(g) * n_blocks / length(g))))
      units[[length(units) + 1L]] <- list(idx = g[b], x = lapply(tables[g[b]], as.numeric),
                                         p = p, stat = st[b], shared = TRUE)
  }
  c(lapply(sort(alone), single), units)
}

# Rounds of shared runs over groups of items, each group ordered by
# threshold: every round makes, for every stretch of unsettled items of every
# group, one run on its middle item with the others of the stretch shared.
# `run_round(calls)` makes the runs of a round (calls: lists of group, mid and
# others) and returns, call by call, the items each settled.  Four rounds;
# returns the items left unsettled, group by group.
shared_rounds <- function(sizes, run_round, rounds = 4L)
{
  settled <- lapply(sizes, function(m) rep(FALSE, m))
  for (round in seq_len(rounds)) {
    calls <- list()
    for (g in seq_along(sizes)) {
      open <- which(!settled[[g]])
      if (length(open) < 2L) next
      for (r in split(open, cumsum(c(1L, diff(open) != 1L)))) {
        if (length(r) < 2L) next
        mid <- r[(length(r) + 1L) %/% 2L]
        calls[[length(calls) + 1L]] <- list(group = g, mid = mid, others = r[r != mid])
      }
    }
    if (!length(calls)) break
    done <- run_round(calls)
    for (j in seq_along(calls)) settled[[calls[[j]]$group]][done[[j]]] <- TRUE
  }
  lapply(settled, function(s) which(!s))
}

# Answers the tables of shared blocks (each ordered by statistic): a Fourier
# run on the middle table of every stretch of unanswered tables of a block
# also sums the series of the others at their own thresholds, and each table
# whose error figure is within half of rel_eps (as "auto" asks of a Fourier
# answer) takes that answer.  The runs of a round, over all blocks, go
# `threads` at a time, each run on one thread (so that its answers do not
# depend on `threads`).  Returns the rows of the answered tables and the
# tables left, block by block; `progress` moves with every round.
batch_blocks <- function(blocks, args, threads, progress = NULL)
{
  lambda <- args$lambda_value
  X <- lapply(blocks, function(u)
    matrix(unlist(u$x, use.names = FALSE), nrow = length(u$idx), byrow = TRUE))
  rows <- lapply(blocks, function(u) vector("list", length(u$idx)))
  row_of <- function(g, i, pval, log_pval, err, took)
    list(statistic = blocks[[g]]$stat[i],
         df = if (is.na(lambda)) NA_integer_ else length(blocks[[g]]$p) - 1L,
         p.value = min(1, max(0, pval)),
         log.p.value = min(0, if (is.na(log_pval)) log(pval) else log_pval),
         method = "fourier (shared)", converged = TRUE, error = err, time = took,
         status = "ok", message = NA_character_)
  target <- args$rel_eps / 2
  # The series runs to a quarter of rel_eps, so that the other tables'
  # figures (from the same terms) mostly reach half of it.
  opts <- native_options("fourier", lambda, args$rel_eps / 4, 1L, args$max_time,
                         args$max_time, FALSE, args$extra)
  settle <- function(cl, d) {
    if (!is.list(d) || !identical(d$status, 0L)) return(integer())
    g <- cl$group
    others <- cl$others
    ok <- !is.na(d$shared_err) & d$shared_err <= target & is.finite(d$shared_pval) &
      d$shared_pval > 0
    main_ok <- identical(d$converged, 1L) && is.finite(d$pval) &&
      isTRUE(d$err_rel_total_est <= target)
    took <- d$total_time / max(1L, sum(ok) + main_ok)
    for (j in which(ok))
      rows[[g]][[others[j]]] <<- row_of(g, others[j], d$shared_pval[j], d$shared_log_pval[j],
                                        d$shared_err[j], took)
    if (main_ok)
      rows[[g]][[cl$mid]] <<- row_of(g, cl$mid, d$pval, d$log_pval, d$err_rel_total_est, took)
    c(others[ok], if (main_ok) cl$mid)
  }
  left <- shared_rounds(vapply(blocks, function(u) length(u$idx), 0L), function(calls) {
    # Past the whole call's limit the rounds stop; their tables are left to
    # batch_one(), which reports them as not run.
    remaining <- time_left(args)
    if (remaining <= 0) return(lapply(calls, function(cl) integer()))
    if (is.finite(remaining)) opts$max_time <- min(args$max_time, remaining)
    jobs <- lapply(calls, function(cl) {
      Xg <- X[[cl$group]]
      list(x = Xg[cl$mid, ], prob = blocks[[cl$group]]$p,
           opts = c(opts, list(shared_tables = as.numeric(t(Xg[cl$others, , drop = FALSE])))))
    })
    # A run that fails leaves its tables to be tested alone, where the
    # failure is reported.
    res <- tryCatch(.Call(c_run_pellandor_many, jobs, threads), error = function(e) NULL)
    done <- lapply(seq_along(calls), function(j) settle(calls[[j]], res[[j]]))
    if (!is.null(progress)) progress(amount = length(unlist(done)))
    done
  })
  list(rows = rows, left = left)
}

# The rows of one block, its unanswered tables tested alone.
batch_block <- function(u, args)
{
  b <- batch_blocks(list(u), args, args$threads)
  rows <- b$rows[[1L]]
  for (i in b$left[[1L]])
    rows[[i]] <- batch_one(u$x[[i]], u$p, args)
  rows
}

# Seconds left of the whole call's limit (max_time_total; Inf without one).
time_left <- function(args)
  if (is.null(args$deadline)) Inf else args$deadline - as.numeric(Sys.time())

# The row of a table that the whole call's limit left no time for.
not_run_row <- function()
  list(statistic = NA_real_, df = NA_integer_, p.value = NA_real_, log.p.value = NA_real_,
       method = NA_character_, converged = FALSE, error = NA_real_, time = 0,
       status = "time limit", message = "not run: 'max_time_total' reached")

batch_one <- function(xi, pi, args)
{
  message <- NA_character_
  started <- proc.time()[["elapsed"]]
  left <- time_left(args)
  if (left <= 0) return(not_run_row())
  args$max_time <- min(args$max_time, left)
  r <- tryCatch(withCallingHandlers(
    # x and p go in as symbols, so that the data name is not a deparsed vector
    do.call(multinomial_test,
            c(list(x = quote(xi), p = quote(pi), statistic = args$statistic, lambda = args$lambda,
                   method = args$method, rel_eps = args$rel_eps, threads = args$threads,
                   max_time = args$max_time, rescale.p = args$rescale.p), args$extra),
            envir = environment()),
    pellandor_outcome_warning = function(w) {
      message <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  if (inherits(r, "error")) return(failed_row(conditionMessage(r)))
  d <- r$details
  converged <- is.null(d) || identical(d$converged, 1L)
  list(statistic = unname(r$statistic),
       df = if (is.null(r$parameter)) NA_integer_ else as.integer(r$parameter),
       p.value = r$p.value,
       log.p.value = log_p_value_of(d, r$p.value),
       method = method_label(d),
       converged = converged,
       error = error_figure(d),
       time = proc.time()[["elapsed"]] - started,
       status = status_label(d, converged),
       message = message)
}

failed_row <- function(msg)
  list(statistic = NA_real_, df = NA_integer_, p.value = NA_real_, log.p.value = NA_real_,
       method = NA_character_, converged = FALSE, error = NA_real_, time = NA_real_,
       status = "error", message = msg)

method_label <- function(d)
{
  if (is.null(d)) return("none")
  switch(as.character(d$method), "0" = "exhaustive", "1" = "fourier",
         paste("method", d$method))
}

# The relative error figure: 0 for an exact enumeration; for a series its
# error figure when it has one, else the larger of its truncation and
# extrapolation estimates.
error_figure <- function(d)
{
  if (is.null(d) || identical(d$method, 0L)) return(if (is.null(d) || !is.na(d$pval)) 0 else NA_real_)
  if (!is.null(d$err_rel_total_est) && !is.na(d$err_rel_total_est)) return(d$err_rel_total_est)
  e <- c(d$err_rel_est, d$err_rel_ext)
  if (all(is.na(e))) NA_real_ else max(e, na.rm = TRUE)
}

status_label <- function(d, converged)
{
  if (is.null(d)) return("ok")
  s <- d$status
  if (identical(s, 0L)) return(if (converged) "ok" else "not converged")
  switch(as.character(s), "1" = "time limit", "3" = "no damping", "4" = "breakdown",
         "5" = "work budget", paste("status", s))
}

batch_frame <- function(rows, labels, log.p)
{
  col <- function(name, type) vapply(rows, function(r) r[[name]], type)
  out <- data.frame(statistic = col("statistic", 0), df = col("df", 0L),
                    p.value = col("p.value", 0), log.p.value = col("log.p.value", 0),
                    method = col("method", ""), converged = col("converged", NA),
                    error = col("error", 0), time = col("time", 0),
                    status = col("status", ""), message = col("message", ""),
                    stringsAsFactors = FALSE)
  if (log.p) out$p.value <- out$log.p.value
  if (!is.null(labels)) rownames(out) <- labels
  out
}
