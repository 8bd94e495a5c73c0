# Scale-out through the future framework. Work is cut into pieces whose
# boundaries depend only on the data and `chunk_size` (never on the plan or the
# number of workers), the pieces are computed by futures under the plan the user
# has set, and their values are combined here, on the calling process, one at a
# time (future_stream): as they come back where the combination does not depend
# on the order, in their order where it does (sums in double). Each future carries only its own pieces:
# the chunk of an in-memory matrix is cut out (packed four genotypes per byte
# where it is codes) just before its future starts, never reached through a
# global.
#
# Relationship matrices on genotype codes travel as exact integer statistics,
# which add up to the same bits in any grouping, and are finished by the same
# function as the plain call; other genotypes travel as per-chunk products in
# double, summed in chunk order, so their result depends on `chunk_size` alone.

#' Computing on a cluster with the future framework
#'
#' [genomic_relationship()], [additive_relationship()],
#' [dominance_relationship()], [allele_frequencies()], [gwas()] and [lmm()] take
#' `future = TRUE` to spread their work over the workers of the plan set with
#' [future::plan()]: `multisession` on one machine, `cluster` over SSH, or a
#' scheduler through future.batchtools (`batchtools_slurm`, `batchtools_sge`,
#' ...). The markers are cut into chunks of `chunk_size` at fixed positions
#' (markers 1 to `chunk_size`, then the next `chunk_size`, ...), whatever the
#' plan and the number of workers; the chunks are computed by futures
#' ([future::future()], one per group of consecutive chunks, one group per
#' worker, for an exact relationship matrix and the scan of a file; one per
#' chunk otherwise) and their values are collected one at a time with
#' [future::value()] and combined on the calling process, each dropped before
#' the next, so the calling process holds the result and one chunk's result.
#' Exact integer statistics and per-marker results are taken as they come back;
#' sums in double are taken in chunk order. ([lmm()] splits its phenotypes
#' instead, through [future.apply::future_lapply()].) A future
#' carries only its own chunks of the genotypes, packed four genotypes per
#' byte; from a [bed_genotypes()] file it carries the path and the marker
#' positions, and the worker reads them. Workers use the cores they have
#' ([parallelly::availableCores()]);
#' `threads` is the calling process's share (preparing the chunks and
#' finishing the result).
#'
#' On genotype codes (every value one of -1, 0, 1 after the coding, or 0, 1, 2
#' as allele counts) the unweighted genomic matrix, the VanRaden additive
#' matrix and the dominance matrix travel as exact integer statistics (cross
#' products, column sums and sums of squares) and are finished by the same
#' arithmetic as the plain call, so the result is [identical()] to the call
#' with `future = FALSE`, under every plan, worker count and chunk size. Other
#' genotypes (imputed means, for example), weights and the Yang scaling are
#' summed over chunks in double, in chunk order: the result is the same bits
#' under every plan and worker count for a given `chunk_size`, and equal to the
#' plain call up to rounding. Allele frequencies and scans are per marker and
#' chains per phenotype, and they are always identical to the plain call. A
#' plain call on a [bed_genotypes()] file sums in double blocks and agrees with
#' the future call up to rounding.
#'
#' What the calling process holds: values are collected one at a time and
#' each is added into the result's own buffer and dropped before the next is
#' collected, so the calling process grows by the result plus one chunk's
#' result (for an exact relationship matrix, the lower triangle of one group's
#' n x n integers): for n = 100,000 individuals, 80 GB plus 20 GB. An in-memory
#' matrix adds its packed codes only while the futures start; a
#' [bed_genotypes()] file sends none. In-memory matrices travel as globals of
#' the futures, so very large ones meet the option `future.globals.maxSize`;
#' keep them in a PLINK file and pass [bed_genotypes()].
#'
#' The packages future and future.apply are needed for `future = TRUE`
#' (future.batchtools for the scheduler plans); without them the package works
#' as before and `future = TRUE` is an error saying what to install. A failure
#' in a chunk is an R error naming the chunk; nothing partial is returned.
#'
#' @param future If `TRUE`, the work is spread over the workers of the current
#'   [future::plan()] (see [lumbra_future]).
#' @param chunk_size Markers per chunk with `future = TRUE`, a whole number of
#'   at least 1; the chunks start at fixed multiples of it.
#' @examples
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   sim <- simulate_genotypes(50, 1000, seed = 1)
#'   old <- future::plan(future::sequential)
#'   G <- genomic_relationship(sim$genotypes, future = TRUE, chunk_size = 300)
#'   print(identical(G, genomic_relationship(sim$genotypes)))
#'   future::plan(old)
#' }
#' @name lumbra_future
NULL

future_packages <- c("future", "future.apply")

# TRUE when the caller asked for the future path and it can run; a clear error
# naming the packages to install otherwise.
use_future <- function(future, chunk_size) {
  check_flag(future, "future")
  check_count(chunk_size, "chunk_size", lower = 1)
  if (future) require_future()
  future
}

require_future <- function() {
  absent <- future_packages[!vapply(future_packages, requireNamespace, NA, quietly = TRUE)]
  if (length(absent))
    fail("`future = TRUE` needs the package%s %s, which %s not installed; install %s with install.packages(c(%s))",
         if (length(absent) > 1) "s" else "", paste(absent, collapse = " and "),
         if (length(absent) > 1) "are" else "is", if (length(absent) > 1) "them" else "it",
         paste0("\"", absent, "\"", collapse = ", "))
  invisible(TRUE)
}

# Consecutive markers 1..m cut at the multiples of `chunk_size`.
marker_chunks <- function(m, chunk_size) {
  if (m == 0) return(list())
  starts <- seq.int(1, by = chunk_size, length.out = ceiling(m / chunk_size))
  lapply(starts, function(s) seq.int(s, min(m, s + chunk_size - 1)))
}

chunk_label <- function(k, chunks) {
  sprintf("chunk %d of %d (markers %d to %d)", k, length(chunks), chunks[[k]][1],
          chunks[[k]][length(chunks[[k]])])
}

# Futures run at once under the current plan, for cutting work into waves and
# groups; it shapes only the schedule, never a result.
future_width <- function(count) {
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) return(count)
  as.integer(max(1, min(count, workers)))
}

# `count` indices in `groups` consecutive runs of near-equal length.
consecutive_groups <- function(count, groups) {
  unname(split(seq_len(count), ceiling(seq_len(count) * groups / count)))
}

# The chunks in groups of consecutive chunks, one group per worker, the group with
# the most markers first: futures start one after another, each once the payload of
# the one before has been sent, so the largest group gets the earliest start. For
# consumers whose result does not depend on the order of the groups.
worker_groups <- function(chunks) {
  groups <- consecutive_groups(length(chunks), future_width(length(chunks)))
  markers <- vapply(groups, function(g) sum(lengths(chunks[g])), 0)
  groups[order(-markers)]
}

# A worker's threads: the cores it has been given.
worker_threads <- function() check_threads(parallelly::availableCores())

# Runs `task(item$data, ...)` for every item of every piece, one piece per
# element of future_lapply's X; the results come back one per item. A failing
# item comes back as a record naming it, and the call fails here, so nothing
# partial is returned.
future_map <- function(pieces, task, arguments = list(), what = "the work") {
  results <- tryCatch(
    future.apply::future_lapply(pieces, run_piece, task = task, arguments = arguments,
                                future.packages = "lumbra", future.seed = FALSE),
    error = function(e) fail("the futures computing %s failed: %s", what, conditionMessage(e)))
  for (result in results)
    if (inherits(result, "lumbra_piece_failure")) fail("%s failed: %s", result$label, result$message)
  unlist(results, recursive = FALSE)
}

run_piece <- function(piece, task, arguments) {
  result <- vector("list", length(piece))
  for (k in seq_along(piece)) {
    item <- piece[[k]]
    value <- tryCatch(do.call(task, c(list(item$data), arguments)), error = function(e) e)
    if (inherits(value, "error"))
      return(structure(list(label = item$label, message = conditionMessage(value)),
                       class = "lumbra_piece_failure"))
    result[k] <- list(value)
  }
  result
}

# Runs `task(payload(k), ...)` for k = 1..count, each in a future of the current
# plan, at most `width` at once, and hands the values to `consume(value, k)` one at
# a time, each dropped before the next is collected: the caller holds one value
# at a time. The values come in order k; with `ordered = FALSE` (for consumers
# whose result does not depend on the order) whichever has come back first, so
# that a slow worker does not hold up the values of the others. A future's
# payload is dropped from it once it has been handed to its worker.
# `started()`, when given, runs once the first futures are under way and before
# the first value is collected (to make the result's buffer while the workers
# compute).
# `payload(k)` may return NULL to stop: the stream then returns FALSE (futures
# already launched are left to the plan). `label(k)` names item k in a failure,
# NULL when the task names its own failures; a failing item is an error here,
# after which nothing else is consumed.
future_stream <- function(count, payload, task, arguments = list(), consume, label, what,
                          width = future_width(count), started = NULL, ordered = TRUE) {
  futures <- vector("list", count)
  launched <- consumed <- 0L
  pending <- integer(0)
  payloads <- values <- 0
  failed <- function(e) fail("the futures computing %s failed: %s", what, conditionMessage(e))
  while (consumed < count) {
    while (launched < min(count, consumed + width)) {
      data <- payload(launched + 1L)
      if (is.null(data)) return(FALSE)
      launched <- launched + 1L
      futures[[launched]] <- launch_future(data, task, arguments, label(launched), what)
      pending <- c(pending, launched)
      payloads <- payloads + as.numeric(utils::object.size(data))
      rm(data)
    }
    # R frees dropped payloads and values only when its heap next fills, with
    # more of them held by then: collect them before the next value arrives. The
    # first time, while the workers compute, this also clears what the
    # preparation left behind. The pages of payloads go back to the system (the
    # values would not reuse them); a value's pages stay for the next value of
    # the same size.
    first <- consumed == 0L
    if (first || payloads + values >= large_garbage) {
      gc()
      if (first || payloads >= large_garbage) .Call("crelease_memory", PACKAGE = "lumbra")
      payloads <- values <- 0
      if (first && !is.null(started)) started()
    }
    k <- if (ordered || length(pending) == 1L) pending[1] else tryCatch(first_resolved(futures, pending), error = failed)
    value <- tryCatch(future::value(futures[[k]]), error = failed)
    futures[k] <- list(NULL)
    pending <- pending[pending != k]
    if (inherits(value, "lumbra_piece_failure"))
      fail("%s", if (is.null(value$label)) value$message else paste(value$label, "failed:", value$message))
    consume(value, k)
    consumed <- consumed + 1L
    values <- values + as.numeric(utils::object.size(value))
    rm(value)
  }
  TRUE
}

# The first of the futures `pending` found resolved, asking them in turn. A
# cluster future's resolved() waits a moment on its connection; the pause
# between rounds keeps other plans from asking without rest. Each question
# leaves tens of KB of R garbage, which a young-generation collection clears in
# a few milliseconds; without it a long wait would grow the heap by megabytes
# a second.
first_resolved <- function(futures, pending) {
  asked <- 0L
  repeat {
    for (k in pending) if (future::resolved(futures[[k]])) return(k)
    asked <- asked + length(pending)
    if (asked >= 10L) {
      gc(full = FALSE)
      asked <- 0L
    }
    Sys.sleep(0.005)
  }
}

# Bytes of dropped payloads and values worth a full collection (which takes a
# tenth of a second or so in a session with the future packages loaded).
large_garbage <- 2^24

launch_future <- function(data, task, arguments, label, what) {
  # One global: every global is one round trip to the worker before it starts.
  job <- list(run = run_task, task = task, data = data, arguments = arguments, label = label)
  f <- tryCatch(
    future::future(quote(job$run(job$task, job$data, job$arguments, job$label)), substitute = FALSE,
                   lazy = FALSE, globals = list(job = job), packages = "lumbra", seed = FALSE),
    error = function(e) fail("the futures computing %s failed: %s", what, conditionMessage(e)))
  # A launched future keeps its globals only for the plan's post-mortem of a lost
  # worker, and this frame as the environment it was made in; without them the
  # caller does not hold every chunk still running.
  if (!identical(f$state, "created")) f$globals <- NULL
  rm(job, data)
  f
}

# Runs on a worker: the task's value, or a record of its failure.
run_task <- function(task, data, arguments, label) {
  tryCatch(do.call(task, c(list(data), arguments)), error = function(e)
    structure(list(label = label, message = conditionMessage(e)), class = "lumbra_piece_failure"))
}

# The relationship matrix `form` ("genomic", "additive_vanraden",
# "additive_yang" or "dominance") of prepared genotypes (see
# prepare_genotypes(): an in-memory matrix `X` coded -1/0/1, or a file
# `source` with the markers `keep`) from chunks of `chunk_size` of the markers
# used, named and labelled as the plain call labels it. `threads` is the
# caller's share: packing the chunks and finishing the matrix.
future_relationship <- function(prepared, form, weights, lambda, threads, chunk_size, labels) {
  source <- prepared$source
  # Imputed calls take the integer route of the plain call when the form has one.
  imputed <- prepared$imputed > 0 && length(weights) == 0 && form != "additive_yang" &&
    .Call("cexact_relationships", PACKAGE = "lumbra")
  if (is.null(source)) {
    X <- prepared$X
    chunks <- marker_chunks(ncol(X), chunk_size)
    R <- if (imputed)
      imputed_chunks(chunks, function(group) list(x = X[, unlist(chunks[group]), drop = FALSE]), form, lambda,
                     threads, nrow(X), ncol(X))
    if (!is.null(R)) return(record_markers(with_individual_names(R, X), prepared, labels))
    # A chunk packed four genotypes per byte; NULL when it is not codes.
    packed <- if (prepared$imputed == 0)
      function(k) .Call("cpack_codes", X, as.double(chunks[[k]]), threads, PACKAGE = "lumbra")
    exact <- function(group) {
      bytes <- lapply(group, packed)
      if (any(vapply(bytes, is.null, NA))) NULL else list(chunks = bytes, n = nrow(X))
    }
    sliced <- function(k) list(x = X[, chunks[[k]], drop = FALSE])
    R <- chunked_relationship(chunks, if (!is.null(packed)) exact, sliced, form, weights, lambda, threads, nrow(X))
    return(record_markers(with_individual_names(R, X), prepared, labels))
  }
  used <- which(prepared$keep)
  file <- list(bed = source$bed, n = nrow(source$samples), m = nrow(source$map),
               count_a2 = source$counted == "A2")
  chunks <- marker_chunks(length(used), chunk_size)
  read <- function(k) c(file, list(columns = used[chunks[[k]]]))
  exact <- function(group) c(file, list(columns = used[unlist(chunks[group])], sizes = lengths(chunks[group])))
  R <- if (imputed) {
    imputed_chunks(chunks, function(group) c(file, list(columns = used[unlist(chunks[group])])), form, lambda,
                   threads, file$n, length(used))
  } else {
    chunked_relationship(chunks, if (prepared$imputed == 0) exact, read, form, weights, lambda, threads, file$n)
  }
  ids <- source$samples$individual
  dimnames(R) <- list(ids, ids)
  names(used) <- source$map$marker[used]
  attr(R, "markers") <- used
  attr(R, "imputed") <- prepared$imputed
  R
}

# `exact(group)` gives the chunks `group` as packed codes (or a file and their
# columns), NULL when they are not codes, and is NULL itself when the genotypes
# are known not to be codes; `rounded(k)` gives chunk k as doubles (or a file and
# its columns).
chunked_relationship <- function(chunks, exact, rounded, form, weights, lambda, threads, n) {
  if (!is.null(exact) && length(weights) == 0 && form != "additive_yang" &&
      .Call("cexact_relationships", PACKAGE = "lumbra")) {
    R <- exact_chunks(chunks, exact, form, lambda, threads, n)
    if (!is.null(R)) return(R)
  }
  rounded_chunks(chunks, rounded, form, weights, lambda, n)
}

# Codes in one future per group of consecutive chunks (one group per worker): each
# worker decodes its chunks into one matrix of codes and takes the exact
# statistics with the plain call's kernel. The integer cross products (lower
# triangles) are added into the result's own buffer as the groups come back
# (exact in double, so the order does not change a bit), and so are the
# per-marker and per-individual sums (exact integers), and the matrix is
# finished there by the plain call's own arithmetic. NULL when some chunk is not
# codes.
exact_chunks <- function(chunks, exact, form, lambda, threads, n) {
  groups <- worker_groups(chunks)
  # The total is made once the payloads of all groups have been handed over and
  # dropped, while the workers compute. It lives in an environment of its own,
  # which hands it over unshared (see take_total()).
  state <- new.env(parent = emptyenv())
  sums <- squares <- vector("list", length(groups))
  dominance_rows <- if (form == "dominance") matrix(0, n, 2)
  consume <- function(part, g) {
    state$total <- .Call("cadd_cross", state$total, part$cross, PACKAGE = "lumbra")
    sums[[g]] <<- part$column_sums
    squares[[g]] <<- part$column_squares
    if (!is.null(dominance_rows)) dominance_rows <<- dominance_rows + part$dominance_rows
  }
  payload <- function(g) {
    data <- exact(groups[[g]])
    if (!is.null(data)) data$labels <- vapply(groups[[g]], chunk_label, "", chunks = chunks)
    data
  }
  complete <- future_stream(length(groups), payload, group_statistics, list(dominance = form == "dominance"),
                            consume, label = function(g) NULL, what = "the relationship matrix",
                            width = length(groups), started = function() state$total <- matrix(0, n, n),
                            ordered = FALSE)
  if (!complete) return(NULL)
  kind <- switch(form, genomic = 0L, additive_vanraden = 1L, dominance = 2L)
  finish_total(take_total(state), unlist(sums), unlist(squares), dominance_rows, kind, lambda, threads)
}

# Genotypes with imputed calls in one future per group of consecutive chunks (one
# group per worker): each worker forms its group's exact numerator and rank-one
# parts by the plain call's integer route (see imputed_part()), which add exactly
# as the groups come back, and the matrix is finished there with the denominator's
# terms in marker order, so it is the plain call's bits. `part(group)` gives a
# group's payload, `markers` is the number of markers of the whole matrix. NULL
# when some in-memory chunk is not of imputed codes.
imputed_chunks <- function(chunks, part, form, lambda, threads, n, markers) {
  groups <- worker_groups(chunks)
  state <- new.env(parent = emptyenv())
  state$codes <- TRUE
  high <- low <- numeric(n)
  constant <- c(0, 0)
  denominators <- vector("list", length(groups))
  kind <- switch(form, genomic = 0L, additive_vanraden = 1L, dominance = 2L)
  consume <- function(result, g) {
    if (is.null(result)) return(state$codes <- FALSE)
    state$total <- .Call("cadd_cross", state$total, result$cross, PACKAGE = "lumbra")
    high <<- high + result$row_high
    low <<- low + result$row_low
    constant <<- constant + result$constant
    denominators[[g]] <<- result$denominator
  }
  payload <- function(g) {
    data <- part(groups[[g]])
    data$markers <- markers
    data$kind <- kind
    data$label <- paste(vapply(groups[[g]], chunk_label, "", chunks = chunks), collapse = ", ")
    data
  }
  future_stream(length(groups), payload, imputed_part, list(), consume, label = function(g) NULL,
                what = "the relationship matrix", width = length(groups),
                started = function() state$total <- matrix(0, n, n), ordered = FALSE)
  if (!state$codes) return(NULL)
  in_order <- order(vapply(groups, function(g) g[1], 0))
  with_thread_default(.Call("cimputed_finish", take_total(state), high, low, constant,
                            unlist(denominators[in_order]), lambda, threads, PACKAGE = "lumbra"))
}

# Runs on a worker: a group's parts (see imputed_chunks()), from its slice of the
# imputed matrix or from the file; a failure is named by the group's chunks.
imputed_part <- function(data) {
  threads <- worker_threads()
  tryCatch(with_thread_default(if (is.null(data$bed)) {
    .Call("cimputed_chunk", data$x, as.double(data$markers), data$kind, threads, PACKAGE = "lumbra")
  } else {
    .Call("cbed_imputed_chunk", data$bed, as.integer(data$n), as.integer(data$m), as.integer(data$columns),
          data$count_a2, as.double(data$markers), data$kind, 8L * block_markers(), threads, PACKAGE = "lumbra")
  }), error = function(e) stop(sprintf("%s failed: %s", data$label, conditionMessage(e)), call. = FALSE))
}

# The total out of `state`, with no binding left to it there: a matrix still bound
# in a frame that closures hold would be copied whole when the caller names it.
take_total <- function(state) {
  total <- state$total
  rm("total", envir = state)
  total
}

finish_total <- function(total, column_sums, column_squares, dominance_rows, kind, lambda, threads) {
  total <- .Call("cmirror_lower", total, PACKAGE = "lumbra")
  with_thread_default(.Call("crelationship_finish", total, column_sums, column_squares, dominance_rows, kind,
                            lambda, threads, PACKAGE = "lumbra"))
}

# Runs on a worker: the statistics of a group of packed chunks, or of a group read
# from the file; a failing chunk is named by its label.
group_statistics <- function(data, dominance) {
  threads <- worker_threads()
  with_thread_default(if (is.null(data$bed)) {
    .Call("cchunk_statistics", data$chunks, as.integer(data$n), dominance, data$labels, threads, PACKAGE = "lumbra")
  } else {
    .Call("cbed_chunk_statistics", data$bed, as.integer(data$n), as.integer(data$m), as.integer(data$columns),
          as.integer(data$sizes), data$count_a2, dominance, data$labels, threads, PACKAGE = "lumbra")
  })
}

# Genotypes that are not codes (imputed means), weighted matrices and the Yang
# form: each chunk's numerator and denominator in double, summed in chunk order
# into the result's buffer, one future per chunk with one chunk per worker
# running at a time; the caller holds the total and one chunk's result.
rounded_chunks <- function(chunks, rounded, form, weights, lambda, n) {
  total <- matrix(0, n, n)
  denominator <- 0
  payload <- function(k) {
    data <- rounded(k)
    data$weights <- if (length(weights)) weights[chunks[[k]]] else numeric(0)
    data
  }
  consume <- function(part, k) {
    total <<- .Call("cadd_cross", total, part$cross, PACKAGE = "lumbra")
    denominator <<- denominator + part$denominator
  }
  future_stream(length(chunks), payload, chunk_products, list(form = form), consume,
                label = function(k) chunk_label(k, chunks), what = "the relationship matrix")
  R <- total / denominator
  if (form == "additive_yang") {
    diag(R) <- diag(R) + 1
  } else {
    R <- R * (1 - lambda)
    diag(R) <- diag(R) + lambda
  }
  R
}

# Runs on a worker: one chunk's numerator (the unnormalised product) and
# denominator, from the plain entry points on the chunk.
chunk_products <- function(chunk, form) {
  x <- if (is.null(chunk$bed)) chunk$x else {
    impute_column_means(bed_read(chunk$bed, chunk$n, chunk$m, chunk$columns, count_a2 = chunk$count_a2))
  }
  w <- chunk$weights
  threads <- worker_threads()
  with_thread_default(switch(form,
    genomic = {
      s <- if (length(w)) sum(w) else sum(.Call("ccolmv", x, TRUE, PACKAGE = "lumbra"))
      if (s == 0) return(list(cross = matrix(0, nrow(x), nrow(x)), denominator = 0))
      G <- with_thread_default(.Call("cgrm", x, w, length(w) > 0, 0, threads, PACKAGE = "lumbra"))
      list(cross = G * s, denominator = s)
    },
    additive_vanraden = {
      p <- .Call("cmaf", x, PACKAGE = "lumbra")
      s <- 2 * sum(p * (1 - p))
      list(cross = with_thread_default(.Call("camat", x, 0, 0L, threads, PACKAGE = "lumbra")) * s, denominator = s)
    },
    additive_yang = {
      G <- with_thread_default(.Call("camat", x, 0, 1L, threads, PACKAGE = "lumbra")) * ncol(x)
      diag(G) <- diag(G) - ncol(x)
      list(cross = G, denominator = ncol(x))
    },
    dominance = {
      p <- .Call("cmaf", x, PACKAGE = "lumbra")
      h <- 2 * p * (1 - p)
      s <- sum(h * (1 - h))
      list(cross = with_thread_default(.Call("cdmat", x, 0, threads, PACKAGE = "lumbra")) * s, denominator = s)
    }))
}

# Allele frequencies chunk by chunk, stored in place: each marker's frequency is
# its own column's (or, for a file, its own call counts'), so the result is the
# plain call's. In-memory genotypes with missing calls or filters take the plain
# route, one pass of column means on the caller.
future_frequencies <- function(genotypes, coding, impute, filters, chunk_size) {
  if (is_bed(genotypes)) return(future_bed_frequencies(genotypes, impute, filters, chunk_size))
  if (filters$active || anyNA(genotypes)) return(observed_frequencies(genotypes, coding, impute, filters))
  X <- as_genotypes(genotypes, coding = coding)
  if (nrow(X) == 0) fail("`genotypes` has no rows")
  chunks <- marker_chunks(ncol(X), chunk_size)
  threads <- default_threads()
  out <- numeric(ncol(X))
  payload <- function(k) {
    bytes <- .Call("cpack_codes", X, as.double(chunks[[k]]), threads, PACKAGE = "lumbra")
    if (is.null(bytes)) X[, chunks[[k]], drop = FALSE] else list(bytes = bytes, n = nrow(X))
  }
  future_stream(length(chunks), payload, chunk_frequencies, consume = function(p, k) out[chunks[[k]]] <<- p,
                label = function(k) chunk_label(k, chunks), what = "the allele frequencies", ordered = FALSE)
  stats::setNames(out, colnames(X))
}

# Runs on a worker.
chunk_frequencies <- function(x) {
  if (!is.matrix(x)) x <- .Call("cunpack_codes", x$bytes, as.integer(x$n), PACKAGE = "lumbra")
  as.vector(.Call("cmaf", x, PACKAGE = "lumbra"))
}

# The call counts of a file chunk by chunk, then what observed_frequencies()
# makes of them.
future_bed_frequencies <- function(genotypes, impute, filters, chunk_size) {
  impute <- check_impute(impute)
  n <- nrow(genotypes$samples)
  m <- nrow(genotypes$map)
  labels <- genotypes$map$marker
  chunks <- marker_chunks(m, chunk_size)
  counts <- matrix(0, 4, m)
  future_stream(length(chunks), function(k) list(bed = genotypes$bed, n = n, m = m, columns = chunks[[k]]),
                chunk_counts, consume = function(part, k) counts[, chunks[[k]]] <<- part,
                label = function(k) chunk_label(k, chunks), what = "the allele frequencies", ordered = FALSE)
  observed <- n - counts[2, ]
  first <- if (genotypes$counted == "A1") counts[1, ] else counts[4, ]
  summary <- list(observed = observed, missing = counts[2, ], frequency = (2 * first + counts[3, ]) / (2 * observed),
                  calls = counts[c(1L, 3L, 4L), , drop = FALSE])
  if (n == 0) fail("`genotypes` has no rows")
  if (impute == "none" && any(summary$missing > 0))
    fail("`genotypes` has %.0f missing values (NA or NaN)", sum(summary$missing))
  keep <- if (filters$active) filtered_markers(summary, filters, n) else rep(TRUE, m)
  used <- which(keep)
  out <- as.vector(summary$frequency)[used]
  names(out) <- labels[used]
  names(used) <- labels[used]
  attr(out, "markers") <- used
  attr(out, "missing") <- sum(summary$missing[keep])
  out
}

# Runs on a worker.
chunk_counts <- function(data) {
  .Call("cbed_counts", data$bed, as.integer(data$n), as.integer(data$m), as.integer(data$columns),
        worker_threads(), PACKAGE = "lumbra")
}

# The association scan of the markers `columns` in chunks of `chunk_size`, one
# future per chunk with one chunk per worker running at a time (a file's chunk is
# read by its worker), and the fits stored here in marker order as they come
# back. Each worker scans its chunk as the plain call would: a file without a
# rotation by the fused compiled scan of the markers the filters keep, anything
# else in the plain call's blocks through scan_block() for every group of
# phenotypes.
future_scan <- function(genotypes, source, columns, setups, results, dominance, block_columns, chunk_size) {
  chunks <- marker_chunks(length(columns), chunk_size)
  file <- if (is_bed(genotypes)) list(bed = genotypes$bed, n = nrow(genotypes$samples),
                                      m = nrow(genotypes$map), count_a2 = genotypes$counted == "A2")
  fused <- fused_file_scan(genotypes, setups)
  payload <- function(k) {
    part <- columns[chunks[[k]]]
    if (fused) return(list(file = file, columns = part[source$keep[part]]))
    list(block = if (is_bed(genotypes)) NULL else marker_block(genotypes, part), file = file, columns = part)
  }
  consume <- function(records, k) {
    for (record in records) {
      if (fused) {
        j <- as.integer(record$phenotype)
        results[[j]] <<- store_fit(results[[j]], record$columns, record$fit)
        next
      }
      fits <- untested_markers(record$fits, source, record$columns)
      for (j in names(fits)) results[[as.integer(j)]] <<- store_fit(results[[as.integer(j)]], record$columns, fits[[j]])
    }
  }
  label <- function(k) {
    part <- columns[chunks[[k]]]
    sprintf("chunk %d of %d (markers %d to %d)", k, length(chunks), part[1], part[length(part)])
  }
  if (fused) {
    # A file's chunks travel as marker positions alone: one future per group of
    # consecutive chunks (one group per worker) saves a round trip per chunk.
    groups <- worker_groups(chunks)
    group_payload <- function(g) list(chunks = lapply(groups[[g]], payload),
                                      labels = vapply(groups[[g]], label, ""))
    future_stream(length(groups), group_payload, scan_file_group, list(setups = setups, dominance = dominance),
                  consume, label = function(g) NULL, what = "the scan", width = length(groups), ordered = FALSE)
    return(results)
  }
  future_stream(length(chunks), payload, scan_chunk,
                list(setups = setups, dominance = dominance, block_columns = block_columns),
                consume, label, what = "the scan", ordered = FALSE)
  results
}

# Runs on a worker: the chunks of a group in order, a failing one named by its
# label, their fits joined into one record per phenotype so that the caller
# stores each phenotype's fits once per group.
scan_file_group <- function(group, setups, dominance) {
  records <- list()
  for (i in seq_along(group$chunks)) {
    more <- tryCatch(scan_file_chunk(group$chunks[[i]], setups, dominance), error = function(e)
      stop(sprintf("%s failed: %s", group$labels[i], conditionMessage(e)), call. = FALSE))
    records <- c(records, Filter(function(r) !is.null(r$fit$beta), more))
  }
  phenotypes <- vapply(records, `[[`, "", "phenotype")
  lapply(unique(phenotypes), function(j) {
    parts <- records[phenotypes == j]
    fits <- lapply(parts, `[[`, "fit")
    joined <- function(name) do.call(rbind, lapply(fits, `[[`, name))
    list(phenotype = j, columns = unlist(lapply(parts, `[[`, "columns")),
         fit = list(beta = joined("beta"), se = joined("se"), p_value = joined("p_value"), log10_p = joined("log10_p"),
                    estimable = unlist(lapply(fits, `[[`, "estimable"))))
  })
}

# Runs on a worker: the fused scan of a file's chunk, one record per phenotype.
scan_file_chunk <- function(chunk, setups, dominance) {
  threads <- worker_threads()
  file <- chunk$file
  records <- list()
  if (!length(chunk$columns)) return(records)
  for (setup in setups) for (j in names(setup$phenotypes)) {
    entry <- setup$phenotypes[[j]]
    if (entry$exact && !is.null(entry$null_model)) next
    fit <- with_thread_default(.Call("cbed_scan", file$bed, as.integer(file$n), as.integer(file$m),
                                     as.integer(chunk$columns), if (is.null(setup$keep)) NULL else which(setup$keep),
                                     file$count_a2, entry$y, entry$transform, setup$fixed, dominance, setup$sparse,
                                     threads, PACKAGE = "lumbra"))
    records[[length(records) + 1L]] <- list(phenotype = j, columns = chunk$columns, fit = fit)
  }
  records
}

# Runs on a worker.
scan_chunk <- function(chunk, setups, dominance, block_columns) {
  threads <- worker_threads()
  block <- chunk$block
  if (is.null(block)) {
    file <- chunk$file
    block <- bed_read(file$bed, file$n, file$m, chunk$columns, count_a2 = file$count_a2, impute = TRUE,
                      threads = threads)
  }
  records <- list()
  for (start in block_starts(ncol(block), block_columns)) {
    sub <- start:min(start + block_columns - 1L, ncol(block))
    part <- block[, sub, drop = FALSE]
    for (setup in setups)
      records[[length(records) + 1L]] <- list(columns = chunk$columns[sub],
                                              fits = with_thread_default(scan_block(part, setup, dominance, threads)))
  }
  records
}

# The chains of several phenotypes in groups of `chunk_size` consecutive
# phenotypes with the same priors, one group per element of future_lapply's X.
# Every group runs through run_chains with the seed its first phenotype has in
# the single call, so every chain is the single call's. Alone, a phenotype out
# of several gets the one-thread chain it would get in the single call; a
# single phenotype gets the caller's threads and block size.
future_chains <- function(values, X, terms, priors, control, seed, threads, chunk_size, block_size = 0L) {
  m <- length(values)
  same <- c(TRUE, !vapply(seq_len(m)[-1], function(k) identical(priors[[k]], priors[[k - 1]]), NA))
  runs <- split(seq_len(m), cumsum(same))
  groups <- unlist(lapply(runs, function(g) split(g, ceiling(seq_along(g) / chunk_size))),
                   recursive = FALSE, use.names = FALSE)
  control$verbose <- FALSE
  control$progress <- FALSE
  pieces <- lapply(groups, function(g) {
    list(list(data = list(values = values[g], priors = priors[g], seed = (seed + g[1] - 1) %% 2^32,
                          threads = if (m == 1) threads else if (length(g) == 1) 1L else NULL,
                          block_size = if (m == 1) block_size else 0L),
              label = sprintf("phenotypes %d to %d of %d", g[1], g[length(g)], m)))
  })
  unlist(future_map(pieces, chain_group, list(X = X, terms = terms, control = control), what = "the chains"),
         recursive = FALSE)
}

# Runs on a worker.
chain_group <- function(group, X, terms, control) {
  threads <- if (is.null(group$threads)) worker_threads() else group$threads
  with_thread_default(run_chains(group$values, X, terms, group$priors, control, group$seed, threads,
                                 if (is.null(group$block_size)) 0L else group$block_size))
}
