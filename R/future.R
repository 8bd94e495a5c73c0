# Scale-out through the future framework. Work is cut into pieces whose
# boundaries depend only on the data and `chunk_size` (never on the plan or the
# number of workers), every piece is computed by future.apply::future_lapply
# under the plan the user has set, and the pieces are combined here, on the
# calling process, in their order. Each future carries only its own pieces: the
# chunk of an in-memory matrix is cut out before it is handed over as an
# element of future_lapply's `X`, never reached through a global.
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
#' plan and the number of workers; each chunk is computed by a future of
#' [future.apply::future_lapply()] and the pieces are combined on the calling
#' process in chunk order ([lmm()] splits its phenotypes instead). A future
#' carries only its own chunks of the genotypes; from a [bed_genotypes()] file
#' it carries the path and the marker positions, and the worker reads them. Workers use the cores they have ([parallelly::availableCores()]);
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

# A worker's threads: the cores it has been given.
worker_threads <- function() check_threads(parallelly::availableCores())

# Runs `task(item$data, ...)` for every item of every piece, one piece per
# element of future_lapply's X. With `combine` a piece's results are folded into
# one on its worker, in item order; without, they come back one per item. A
# failing item comes back as a record naming it, and the call fails here, so
# nothing partial is returned.
future_map <- function(pieces, task, arguments = list(), combine = NULL, what = "the work") {
  results <- tryCatch(
    future.apply::future_lapply(pieces, run_piece, task = task, arguments = arguments, combine = combine,
                                future.packages = "lumbra", future.seed = FALSE),
    error = function(e) fail("the futures computing %s failed: %s", what, conditionMessage(e)))
  for (result in results)
    if (inherits(result, "lumbra_piece_failure")) fail("%s failed: %s", result$label, result$message)
  if (is.null(combine)) unlist(results, recursive = FALSE) else results
}

run_piece <- function(piece, task, arguments, combine) {
  result <- if (is.null(combine)) vector("list", length(piece)) else NULL
  for (k in seq_along(piece)) {
    item <- piece[[k]]
    value <- tryCatch(do.call(task, c(list(item$data), arguments)), error = function(e) e)
    if (inherits(value, "error"))
      return(structure(list(label = item$label, message = conditionMessage(value)),
                       class = "lumbra_piece_failure"))
    if (is.null(combine)) result[k] <- list(value)
    else result <- if (k == 1) value else combine(result, value)
  }
  result
}

# The relationship matrix `form` ("genomic", "additive_vanraden",
# "additive_yang" or "dominance") of prepared genotypes (see
# prepare_genotypes(): an in-memory matrix `X` coded -1/0/1, or a file
# `source` with the markers `keep`) from chunks of `chunk_size` of the markers
# used, named and labelled as the plain call labels it. `threads` is the
# caller's share: packing the chunks and finishing the matrix.
future_relationship <- function(prepared, form, weights, lambda, threads, chunk_size, labels) {
  source <- prepared$source
  if (is.null(source)) {
    X <- prepared$X
    chunks <- marker_chunks(ncol(X), chunk_size)
    packed <- function(k) .Call("cpack_codes", X, as.double(chunks[[k]]), threads, PACKAGE = "lumbra")
    sliced <- function(k) list(x = X[, chunks[[k]], drop = FALSE])
    R <- chunked_relationship(chunks, packed, sliced, form, weights, lambda, threads)
    return(record_markers(with_individual_names(R, X), prepared, labels))
  }
  used <- which(prepared$keep)
  file <- list(bed = source$bed, n = nrow(source$samples), m = nrow(source$map),
               count_a2 = source$counted == "A2")
  chunks <- marker_chunks(length(used), chunk_size)
  read <- function(k) c(file, list(columns = used[chunks[[k]]]))
  complete <- if (prepared$imputed == 0) read else function(k) NULL
  R <- chunked_relationship(chunks, complete, read, form, weights, lambda, threads)
  ids <- source$samples$individual
  dimnames(R) <- list(ids, ids)
  names(used) <- source$map$marker[used]
  attr(R, "markers") <- used
  attr(R, "imputed") <- prepared$imputed
  R
}

# `exact(k)` gives chunk k as code bytes (or a file and its columns), NULL when
# it is not codes; `rounded(k)` gives it as doubles (or a file and columns).
chunked_relationship <- function(chunks, exact, rounded, form, weights, lambda, threads) {
  if (length(weights) == 0 && form != "additive_yang") {
    R <- exact_chunks(chunks, exact, form, lambda, threads)
    if (!is.null(R)) return(R)
  }
  rounded_chunks(chunks, rounded, form, weights, lambda)
}

# Codes chunk by chunk: exact statistics back, summed and finished by the
# plain call's own arithmetic. NULL when some chunk is not codes.
exact_chunks <- function(chunks, exact, form, lambda, threads) {
  if (is.null(.Call("crelationship_chunk", matrix(as.raw(1), 1, 1), FALSE, 1L, PACKAGE = "lumbra")))
    return(NULL)
  items <- vector("list", length(chunks))
  for (k in seq_along(chunks)) {
    data <- exact(k)
    if (is.null(data)) return(NULL)
    items[[k]] <- list(data = data, label = chunk_label(k, chunks))
  }
  groups <- consecutive_groups(length(items), future_width(length(items)))
  parts <- future_map(lapply(groups, function(g) items[g]), chunk_statistics,
                      list(dominance = form == "dominance"), combine = add_statistics,
                      what = "the relationship matrix")
  rm(items)
  total <- Reduce(add_statistics, parts)
  cross <- total$cross
  storage.mode(cross) <- "double"
  kind <- switch(form, genomic = 0L, additive_vanraden = 1L, dominance = 2L)
  with_thread_default(.Call("crelationship_finish", cross, total$column_sums, total$column_squares,
                            total$dominance_rows, kind, lambda, threads, PACKAGE = "lumbra"))
}

# Runs on a worker: code bytes as they came, or read from the file.
chunk_statistics <- function(data, dominance) {
  bytes <- if (is.raw(data)) data else {
    .Call("cbed_code_bytes", data$bed, as.integer(data$n), as.integer(data$m), as.integer(data$columns),
          data$count_a2, PACKAGE = "lumbra")
  }
  if (is.null(bytes)) stop("the chunk has missing calls", call. = FALSE)
  with_thread_default(.Call("crelationship_chunk", bytes, dominance, worker_threads(), PACKAGE = "lumbra"))
}

# Statistics of two disjoint sets of markers: the cross products add, the
# per-marker vectors follow each other. Integer cross products stay integer
# while no entry can pass the integer range (|entry| <= 4 markers).
add_statistics <- function(a, b) {
  markers <- length(a$column_sums) + length(b$column_sums)
  cross <- a$cross
  if (is.integer(cross) && 4 * markers > .Machine$integer.max) storage.mode(cross) <- "double"
  list(cross = cross + b$cross, column_sums = c(a$column_sums, b$column_sums),
       column_squares = c(a$column_squares, b$column_squares),
       dominance_rows = if (is.null(a$dominance_rows)) NULL else a$dominance_rows + b$dominance_rows)
}

# Genotypes that are not codes (imputed means), weighted matrices and the Yang
# form: each chunk's numerator and denominator in double, summed in chunk
# order, a wave of one chunk per worker at a time so that the caller holds at
# most one chunk result per worker.
rounded_chunks <- function(chunks, rounded, form, weights, lambda) {
  waves <- split(seq_along(chunks), ceiling(seq_along(chunks) / future_width(length(chunks))))
  total <- NULL
  denominator <- 0
  for (wave in waves) {
    pieces <- lapply(wave, function(k) {
      data <- rounded(k)
      data$weights <- if (length(weights)) weights[chunks[[k]]] else numeric(0)
      list(list(data = data, label = chunk_label(k, chunks)))
    })
    parts <- future_map(pieces, chunk_products, list(form = form), what = "the relationship matrix")
    for (part in parts) {
      total <- if (is.null(total)) part$cross else total + part$cross
      denominator <- denominator + part$denominator
    }
  }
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
      G <- .Call("cgrm", x, w, length(w) > 0, 0, threads, PACKAGE = "lumbra")
      list(cross = G * s, denominator = s)
    },
    additive_vanraden = {
      p <- .Call("cmaf", x, PACKAGE = "lumbra")
      s <- 2 * sum(p * (1 - p))
      list(cross = .Call("camat", x, 0, 0L, threads, PACKAGE = "lumbra") * s, denominator = s)
    },
    additive_yang = {
      G <- .Call("camat", x, 0, 1L, threads, PACKAGE = "lumbra") * ncol(x)
      diag(G) <- diag(G) - ncol(x)
      list(cross = G, denominator = ncol(x))
    },
    dominance = {
      p <- .Call("cmaf", x, PACKAGE = "lumbra")
      h <- 2 * p * (1 - p)
      s <- sum(h * (1 - h))
      list(cross = .Call("cdmat", x, 0, threads, PACKAGE = "lumbra") * s, denominator = s)
    }))
}

# Allele frequencies chunk by chunk, concatenated: each marker's frequency is
# its own column's (or, for a file, its own call counts'), so the result is the
# plain call's. In-memory genotypes with missing calls or filters take the
# plain route, one pass of column means on the caller.
future_frequencies <- function(genotypes, coding, impute, min_maf, max_missing, chunk_size) {
  if (is_bed(genotypes)) return(future_bed_frequencies(genotypes, impute, min_maf, max_missing, chunk_size))
  if (!identical(c(min_maf, max_missing), c(0, 1)) || anyNA(genotypes))
    return(allele_frequencies(genotypes, coding, impute, min_maf, max_missing))
  X <- as_genotypes(genotypes, coding = coding)
  if (nrow(X) == 0) fail("`genotypes` has no rows")
  chunks <- marker_chunks(ncol(X), chunk_size)
  threads <- default_threads()
  pieces <- lapply(seq_along(chunks), function(k) {
    bytes <- .Call("cpack_codes", X, as.double(chunks[[k]]), threads, PACKAGE = "lumbra")
    list(list(data = if (is.null(bytes)) X[, chunks[[k]], drop = FALSE] else bytes,
              label = chunk_label(k, chunks)))
  })
  out <- unlist(future_map(pieces, chunk_frequencies, what = "the allele frequencies"), use.names = FALSE)
  stats::setNames(out, colnames(X))
}

# Runs on a worker.
chunk_frequencies <- function(x) {
  if (is.raw(x)) {
    codes <- as.double(as.integer(x) - 1L)
    dim(codes) <- dim(x)
    x <- codes
  }
  as.vector(.Call("cmaf", x, PACKAGE = "lumbra"))
}

# The call counts of a file chunk by chunk, then what observed_frequencies()
# makes of them.
future_bed_frequencies <- function(genotypes, impute, min_maf, max_missing, chunk_size) {
  impute <- check_impute(impute)
  filters <- check_filters(min_maf, max_missing)
  n <- nrow(genotypes$samples)
  m <- nrow(genotypes$map)
  labels <- genotypes$map$marker
  chunks <- marker_chunks(m, chunk_size)
  pieces <- lapply(seq_along(chunks), function(k) {
    list(list(data = list(bed = genotypes$bed, n = n, m = m, columns = chunks[[k]]),
              label = chunk_label(k, chunks)))
  })
  counts <- do.call(cbind, future_map(pieces, chunk_counts, what = "the allele frequencies"))
  observed <- n - counts[2, ]
  first <- if (genotypes$counted == "A1") counts[1, ] else counts[4, ]
  summary <- list(observed = observed, missing = counts[2, ], frequency = (2 * first + counts[3, ]) / (2 * observed))
  if (n == 0) fail("`genotypes` has no rows")
  if (impute == "none" && any(summary$missing > 0))
    fail("`genotypes` has %.0f missing values (NA or NaN)", sum(summary$missing))
  keep <- if (filters$min_maf > 0 || filters$max_missing < 1) filtered_markers(summary, filters, n)
          else rep(TRUE, m)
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

# The association scan of the markers `columns` in chunks of `chunk_size`, a
# wave of one chunk per worker at a time (a file's chunk is read by its worker);
# each worker scans its chunk in the
# plain call's blocks through scan_block() for every group of phenotypes, and
# the fits are stored here in marker order.
future_scan <- function(genotypes, source, columns, setups, results, dominance, block_columns, chunk_size) {
  chunks <- marker_chunks(length(columns), chunk_size)
  file <- if (is_bed(genotypes)) list(bed = genotypes$bed, n = nrow(genotypes$samples),
                                      m = nrow(genotypes$map), count_a2 = genotypes$counted == "A2")
  waves <- split(seq_along(chunks), ceiling(seq_along(chunks) / future_width(length(chunks))))
  for (wave in waves) {
    pieces <- lapply(wave, function(k) {
      part <- columns[chunks[[k]]]
      block <- if (is_bed(genotypes)) NULL else marker_block(genotypes, part)
      list(list(data = list(block = block, file = file, columns = part),
                label = sprintf("chunk %d of %d (markers %d to %d)", k, length(chunks), part[1],
                                part[length(part)])))
    })
    parts <- future_map(pieces, scan_chunk, list(setups = setups, dominance = dominance,
                                                 block_columns = block_columns), what = "the scan")
    for (records in parts) for (record in records) {
      fits <- untested_markers(record$fits, source, record$columns)
      for (j in names(fits)) results[[as.integer(j)]] <- store_fit(results[[as.integer(j)]], record$columns, fits[[j]])
    }
  }
  results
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
# single phenotype gets the caller's threads.
future_chains <- function(values, X, terms, priors, control, seed, threads, chunk_size) {
  m <- length(values)
  same <- c(TRUE, !vapply(seq_len(m)[-1], function(k) identical(priors[[k]], priors[[k - 1]]), NA))
  runs <- split(seq_len(m), cumsum(same))
  groups <- unlist(lapply(runs, function(g) split(g, ceiling(seq_along(g) / chunk_size))),
                   recursive = FALSE, use.names = FALSE)
  control$verbose <- FALSE
  control$progress <- FALSE
  pieces <- lapply(groups, function(g) {
    list(list(data = list(values = values[g], priors = priors[g], seed = (seed + g[1] - 1) %% 2^32,
                          threads = if (m == 1) threads else if (length(g) == 1) 1L else NULL),
              label = sprintf("phenotypes %d to %d of %d", g[1], g[length(g)], m)))
  })
  unlist(future_map(pieces, chain_group, list(X = X, terms = terms, control = control), what = "the chains"),
         recursive = FALSE)
}

# Runs on a worker.
chain_group <- function(group, X, terms, control) {
  threads <- if (is.null(group$threads)) worker_threads() else group$threads
  with_thread_default(run_chains(group$values, X, terms, group$priors, control, group$seed, threads))
}
