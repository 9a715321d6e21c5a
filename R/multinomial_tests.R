# Many tables at once (documented in man/multinomial_tests.Rd).  Every table is
# tested by multinomial_test() itself, so a batch gives exactly the answers of
# separate calls; this file only splits the input into tables, checks them all
# before any work starts, hands whole tables to workers (forked processes on
# one machine, or the workers of a future plan) and gathers one data frame.
multinomial_tests <- function(x, p = NULL,
                              statistic = c("LLR", "Pearson", "Prob", "CressieRead",
                                            "FreemanTukey"),
                              lambda = NULL,
                              method = c("auto", "fourier", "exhaustive"),
                              rel_eps = 1e-3, threads = 1L, max_time = Inf,
                              rescale.p = FALSE, log.p = FALSE, ...)
{
  call <- match.call()
  tables <- split_tables(x, call)
  probs <- split_probabilities(p, tables, call)
  # Every table and every option is checked here, before any work, so that a
  # bad row stops the whole call with a message naming it.
  for (i in seq_along(tables)) {
    withCallingHandlers({
      xi <- check_counts(tables[[i]], call)
      check_probabilities(probs[[i]], length(xi), rescale.p, call)
    }, pellandor_input_error = function(e)
      input_error(sprintf("table %s: %s", table_label(tables, i), conditionMessage(e)), call))
  }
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
               extra = check_extra_options(list(...), call))
  threads <- check_threads(threads, call)
  log.p <- check_flag(log.p, "log.p", call)

  n_tab <- length(tables)
  backend <- batch_backend(threads, n_tab)
  # Whole tables go to the workers; a table runs on several threads only when
  # there is no parallelism over tables.
  args$threads <- if (backend == "sequential") threads else 1L
  workers <- switch(backend, sequential = 1L, fork = min(threads, n_tab),
                    future = max(1L, as.integer(future::nbrOfWorkers())))
  chunks <- chunk_indices(n_tab, workers)
  work <- lapply(chunks, function(ix) list(x = tables[ix], p = probs[ix]))

  progress <- if (n_tab > 0L && requireNamespace("progressr", quietly = TRUE))
    progressr::progressor(steps = n_tab) else NULL
  rows <- switch(backend,
    sequential = lapply(work, batch_chunk, args = args, progress = progress),
    fork = run_forked(work, args, workers, progress),
    # batch_chunk is a function of this namespace, so only the chunk, the
    # options and the progressor travel to the workers
    future = future.apply::future_lapply(work, batch_chunk, args = args, progress = progress,
                                         future.seed = NULL, future.scheduling = 1))
  rows <- unlist(rows, recursive = FALSE)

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
  match_choice(statistic, statistic_choices, "statistic", call)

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
# packages are there), "fork" for threads > 1 where processes can fork,
# "sequential" otherwise.
batch_backend <- function(threads, n_tab)
{
  if (requireNamespace("future.apply", quietly = TRUE) &&
      requireNamespace("future", quietly = TRUE) &&
      !inherits(future::plan(), "sequential"))
    return("future")
  if (threads > 1L && n_tab > 1L && .Platform$OS.type == "unix") return("fork")
  "sequential"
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

# Runs the chunks in forked child processes, at most `workers` at a time,
# collecting each as it finishes (so that the progress bar moves and long
# chunks do not hold up the others).  Children still running when the call
# ends (an error, an interrupt) are killed.
run_forked <- function(work, args, workers, progress)
{
  results <- vector("list", length(work))
  jobs <- list()
  owner <- integer()
  on.exit({
    for (j in jobs) tools::pskill(j$pid)
    if (length(jobs)) parallel::mccollect(jobs, wait = FALSE)
  })
  nxt <- 1L
  while (nxt <= length(work) || length(jobs)) {
    while (length(jobs) < workers && nxt <= length(work)) {
      jobs[[length(jobs) + 1L]] <- local({
        w <- work[[nxt]]
        parallel::mcparallel(batch_chunk(w, args), silent = TRUE)
      })
      owner <- c(owner, nxt)
      nxt <- nxt + 1L
    }
    done <- parallel::mccollect(jobs, wait = FALSE, timeout = 0.05)
    if (is.null(done)) next
    pids <- vapply(jobs, function(j) j$pid, 0L)
    for (key in names(done)) {
      at <- match(as.integer(key), pids)
      if (is.na(at)) next
      i <- owner[at]
      r <- done[[key]]
      results[[i]] <- if (is.list(r) && !inherits(r, "try-error")) r
                      else lapply(seq_along(work[[i]]$x), function(...)
                        failed_row(paste("worker process failed:",
                                         if (inherits(r, "try-error")) conditionMessage(attr(r, "condition"))
                                         else "no result")))
      if (!is.null(progress)) progress(amount = length(work[[i]]$x))
    }
    keep <- !(pids %in% as.integer(names(done)))
    jobs <- jobs[keep]
    owner <- owner[keep]
  }
  results
}

# Tests every table of one chunk; returns one row (a list) per table, and
# moves the progress bar (when there is one) by the chunk's size.  Runs in a
# worker: it must not fail, so errors become rows with status "error".
batch_chunk <- function(w, args, progress = NULL)
{
  rows <- lapply(seq_along(w$x), function(i) batch_one(w$x[[i]], w$p[[i]], args))
  if (!is.null(progress)) progress(amount = length(w$x))
  rows
}

batch_one <- function(xi, pi, args)
{
  message <- NA_character_
  started <- proc.time()[["elapsed"]]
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

# The relative error figure: 0 for an exact enumeration; for a series the
# larger of its truncation and extrapolation estimates.
error_figure <- function(d)
{
  if (is.null(d) || identical(d$method, 0L)) return(if (is.null(d) || !is.na(d$pval)) 0 else NA_real_)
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
