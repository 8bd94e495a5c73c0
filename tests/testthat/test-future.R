# Scale-out through the future framework: every function gives the plain call's
# bits under the sequential plan, two multisession workers and batchtools_local,
# with chunk sizes that do not divide the number of markers. Workers start once
# per plan (seconds each), so the results of each plan are gathered in one pass.

skip_if_not_installed("future")
skip_if_not_installed("future.apply")

future_genotypes <- function() {
  X <- simulate_genotypes(30, 1000, ld = 0.3, seed = 11)$genotypes
  X[, 17] <- 0      # monomorphic, all heterozygous: dropped, and it would move p
  X[, 602] <- -1    # monomorphic homozygous
  X
}

# Imputed means: not codes, so the chunks are summed in double.
imputed_genotypes <- function() {
  X <- future_genotypes()
  X[cbind(c(2, 5, 9), c(3, 450, 999))] <- c(0.25, -0.5, 0.125)
  X
}

# The same genotypes as PLINK files, complete and with missing calls.
bed_prefix <- file.path(tempdir(), "future-complete")
write_plink(bed_prefix, future_genotypes())
gapped <- future_genotypes()
gapped[cbind(c(1, 4, 30, 7), c(2, 2, 500, 1000))] <- NA
gapped_prefix <- file.path(tempdir(), "future-gapped")
write_plink(gapped_prefix, gapped)

scan_data <- function() {
  sim <- simulate_data(n = 60, m = 700, n_causal = 5, chromosomes = 2, seed = 3)
  sim$y <- cbind(a = sim$y, b = replace(sim$y * 100, 1:5, NA))
  sim
}
scan_prefix <- file.path(tempdir(), "future-scan")
write_plink(scan_prefix, scan_data()$genotypes)

exact_cases <- function(chunk) {
  X <- future_genotypes()
  counts <- X + 1
  bed <- bed_genotypes(bed_prefix)
  gapped <- bed_genotypes(gapped_prefix)
  sim <- scan_data()
  K <- genomic_relationship(sim$genotypes, lambda = 0.05)
  scan <- function(f, ...) gwas(sim$y, sim$genotypes, future = f, chunk_size = chunk, ...)
  list(
    scan = function(f) scan(f),
    scan_kinship = function(f) scan(f, kinship = K, dominance = TRUE),
    scan_loco = function(f) scan(f, kinship = "loco", map = sim$map),
    scan_exact = function(f) scan(f, kinship = K, test = "exact"),
    scan_exact_file = function(f) gwas(sim$y, bed_genotypes(scan_prefix), kinship = "loco", map = sim$map,
                                       test = "exact", future = f, chunk_size = chunk),
    scan_file = function(f) gwas(sim$y, bed_genotypes(scan_prefix), kinship = K, future = f, chunk_size = chunk),
    # Without a kinship the file's chunks take the fused compiled scan on the workers.
    scan_file_fused = function(f) gwas(sim$y, bed_genotypes(scan_prefix), dominance = TRUE, future = f,
                                       chunk_size = chunk),
    bed_genomic = function(f) genomic_relationship(bed, future = f, chunk_size = chunk),
    # Missing calls imputed by the marker means take the integer route too.
    bed_gapped = function(f) genomic_relationship(gapped, future = f, chunk_size = chunk),
    bed_gapped_dominance = function(f) dominance_relationship(gapped, lambda = 0.01, future = f, chunk_size = chunk),
    gapped_additive = function(f) additive_relationship(as.matrix(gapped), lambda = 0.1, future = f,
                                                        chunk_size = chunk),
    bed_frequencies = function(f) allele_frequencies(gapped, future = f, chunk_size = chunk),
    bed_frequencies_filtered = function(f) allele_frequencies(gapped, min_maf = 0.2, future = f,
                                                              chunk_size = chunk),
    genomic = function(f) genomic_relationship(X, lambda = 0.05, future = f, chunk_size = chunk),
    genomic_counts = function(f) genomic_relationship(counts, future = f, chunk_size = chunk),
    additive = function(f) additive_relationship(X, lambda = 0.1, future = f, chunk_size = chunk),
    dominance = function(f) dominance_relationship(X, lambda = 0.01, future = f, chunk_size = chunk),
    frequencies = function(f) allele_frequencies(X, future = f, chunk_size = chunk),
    frequencies_imputed = function(f) allele_frequencies(imputed_genotypes(), future = f, chunk_size = chunk))
}

rounded_cases <- function(chunk) {
  X <- future_genotypes()
  w <- seq(0.5, 2, length.out = ncol(X))
  bed <- bed_genotypes(bed_prefix)
  gapped <- bed_genotypes(gapped_prefix)
  list(
    bed_gapped = function(f) genomic_relationship(gapped, future = f, chunk_size = chunk),
    bed_gapped_dominance = function(f) dominance_relationship(gapped, future = f, chunk_size = chunk),
    bed_yang = function(f) additive_relationship(bed, scaling = "yang", future = f, chunk_size = chunk),
    weighted = function(f) genomic_relationship(X, weights = w, lambda = 0.2, future = f, chunk_size = chunk,
                                                ids = "position"),
    yang = function(f) additive_relationship(X, scaling = "yang", future = f, chunk_size = chunk),
    imputed_genomic = function(f) genomic_relationship(imputed_genotypes(), future = f, chunk_size = chunk),
    imputed_additive = function(f) additive_relationship(imputed_genotypes(), future = f, chunk_size = chunk),
    imputed_dominance = function(f) dominance_relationship(imputed_genotypes(), lambda = 0.1, future = f,
                                                           chunk_size = chunk))
}

run_cases <- function(cases, future) lapply(cases, function(case) case(future))

plain <- run_cases(exact_cases(300), FALSE)
plain_rounded <- run_cases(rounded_cases(300), FALSE)

old_plan <- future::plan(future::sequential)
sequential <- lapply(c(300, 1000, 1e6), function(chunk) run_cases(exact_cases(chunk), TRUE))
sequential_rounded <- run_cases(rounded_cases(300), TRUE)
sequential_rounded_one <- run_cases(rounded_cases(1e6), TRUE)
future::plan(future::multisession, workers = 2)
multisession <- run_cases(exact_cases(300), TRUE)
# 998 used markers in chunks of 200: two groups of 2 and 3 chunks, the second
# launched first.
uneven <- c("genomic", "dominance", "bed_genomic", "bed_gapped", "scan_file_fused")
multisession_uneven <- run_cases(exact_cases(200)[uneven], TRUE)
launch_order <- lumbra:::worker_groups(lumbra:::marker_chunks(998, 200))
multisession_rounded <- run_cases(rounded_cases(300), TRUE)

test_that("on codes every plan and chunk size gives the plain call's bits", {
  # A complete file travels as codes: the bits of the plain call on the matrix,
  # and the plain call on the file up to its rounding.
  bed <- bed_genotypes(bed_prefix)
  from_file <- c(sequential[[1]]["bed_genomic"], multisession["bed_genomic"])
  for (result in from_file) {
    expect_identical(as.vector(result), as.vector(genomic_relationship(future_genotypes())))
    expect_equal(result, genomic_relationship(bed), tolerance = 1e-13)
  }
  # A scan of the file is the scan of the matrix.
  sim <- scan_data()
  # (A scan of a file also records the markers it used and the calls it imputed,
  # carries the file's map and gives the alleles of its .bim.)
  unrecorded <- lapply(plain$scan_file, function(x) {
    x <- structure(x, markers = NULL, imputed = NULL)
    x$chromosome <- NULL
    x$position <- NULL
    x[c("allele_counted", "allele_other")] <- NULL
    x
  })
  expect_identical(unrecorded, unclass(gwas(sim$y, sim$genotypes,
                                            kinship = genomic_relationship(sim$genotypes, lambda = 0.05))))
  gapped_scan <- bed_genotypes(gapped_prefix)
  expect_error(gwas(rnorm(30), gapped_scan, future = TRUE, impute = "none", ids = "position"),
               "`genotypes` has 4 missing values (NA or NaN)", fixed = TRUE)
  # Missing calls are imputed by the marker means on the workers as on the calling process.
  y30 <- stats::setNames(rnorm(30), rownames(gapped_scan))
  expect_identical(gwas(y30, gapped_scan, future = TRUE, chunk_size = 7),
                   gwas(y30, gapped_scan))
  expect_identical(multisession_uneven$bed_genomic, multisession$bed_genomic)
  plain$bed_genomic <- NULL
  expect_identical(launch_order, list(3:5, 1:2))
  for (name in names(plain)) {
    for (result in c(lapply(sequential, `[[`, name), list(multisession[[name]]), multisession_uneven[name]))
      if (!is.null(result)) expect_identical(result, plain[[name]], label = name)
  }
  # The monomorphic markers were left out: the chunks are cut after that.
  X <- future_genotypes()
  C <- scale(X[, -c(17, 602)], scale = FALSE)
  expect_equal(plain$genomic, 0.95 * tcrossprod(C) / sum(apply(C, 2, var)) + diag(0.05, 30),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("imputed genotypes, weights and the Yang form give the same bits under every plan", {
  expect_identical(attr(sequential_rounded$bed_gapped, "imputed"), 4)
  for (name in names(plain_rounded)) {
    expect_identical(multisession_rounded[[name]], sequential_rounded[[name]], label = name)
    expect_equal(sequential_rounded[[name]], plain_rounded[[name]], tolerance = 1e-13, label = name)
    # One chunk: the chunk's own product scaled back, equal up to rounding.
    expect_equal(sequential_rounded_one[[name]], plain_rounded[[name]], tolerance = 1e-13, label = name)
  }
  X <- imputed_genotypes()[, -c(17, 602)]
  C <- scale(X, scale = FALSE)
  expect_equal(sequential_rounded$imputed_genomic, tcrossprod(C) / sum(apply(C, 2, var)),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(dimnames(sequential_rounded$weighted), dimnames(plain_rounded$weighted))
})

test_that("several phenotypes of very different scales give the plain call's chains", {
  sim <- simulate_data(n = 60, m = 40, n_causal = 4, seed = 5)
  y <- cbind(tiny = sim$y * 1e-4, huge = sim$y * 1e5 + 3e6, masked = replace(sim$y, 1:10, NA),
             other = rev(sim$y))
  fit <- function(y, ...) {
    fits <- without_ess_warning(lmm(y, random = list(markers = lmm_term(sim$genotypes, "BayesA")),
                                    control = lmm_control(niter = 120, burnin = 20, seed = 7), threads = 2, ...))
    if (inherits(fits, "lumbra_lmm")) fits$call <- NULL else for (k in seq_along(fits)) fits[[k]]$call <- NULL
    fits
  }
  single <- fit(y)
  expect_identical(fit(y, future = TRUE, chunk_size = 3), single)
  expect_identical(fit(y, future = TRUE, chunk_size = 1), single)
  expect_identical(fit(y[, "huge"], future = TRUE), fit(y[, "huge"]))
  # Each phenotype's variances are on its own scale.
  share <- vapply(colnames(y), function(k) single[[k]]$residual$variance / var(y[, k], na.rm = TRUE), 0)
  expect_true(all(share > 0.05 & share < 1.5))
})

test_that("chunks travel packed four genotypes per byte, genotype + 1 in two bits", {
  # 7 individuals: the last byte of each column holds three calls.
  X <- matrix(c(-1, 0, 1, 2, 0, 0, 1,
                 2, 2, -1, 0, 1, -1, 0,
                 0.5, 0, 0, 0, 0, 0, 0), 7)
  expected <- function(x) {
    calls <- c(x + 1, rep(0, 4 * ceiling(length(x) / 4) - length(x)))
    as.raw(colSums(matrix(calls, 4) * 4^(0:3)))
  }
  bytes <- .Call("cpack_codes", X, c(2, 1), 1L, PACKAGE = "lumbra")
  expect_identical(bytes, cbind(expected(X[, 2]), expected(X[, 1])))
  expect_identical(.Call("cunpack_codes", bytes, 7L, PACKAGE = "lumbra"), X[, 2:1])
  expect_null(.Call("cpack_codes", X, c(1, 3), 1L, PACKAGE = "lumbra"))
  # The statistics of packed chunks are those of the codes, written out.
  stats <- .Call("cchunk_statistics", list(bytes[, 1, drop = FALSE], bytes[, 2, drop = FALSE]), 7L, FALSE,
                 c("a", "b"), 1L, PACKAGE = "lumbra")
  S <- tcrossprod(X[, 2:1])
  # The cross product comes back as its lower triangle, column by column.
  expect_identical(stats$cross, as.integer(S[lower.tri(S, diag = TRUE)]))
  expect_identical(stats$column_sums, as.integer(colSums(X[, 2:1])))
  expect_identical(stats$column_squares, as.integer(colSums(X[, 2:1]^2)))
  total <- matrix(0.5, 7, 7)
  total <- .Call("cadd_cross", total, stats$cross, PACKAGE = "lumbra")
  expect_identical(total[lower.tri(total, diag = TRUE)], S[lower.tri(S, diag = TRUE)] + 0.5)
  expect_identical(total[upper.tri(total)], rep(0.5, 21))
  total <- .Call("cmirror_lower", total, PACKAGE = "lumbra")
  expect_identical(total, S + 0.5)
  total <- .Call("cadd_cross", total, -S, PACKAGE = "lumbra")
  expect_identical(total, matrix(0.5, 7, 7))
})

test_that("a failing chunk is an error naming it, and nothing partial comes back", {
  n <- 30
  good <- .Call("cpack_codes", future_genotypes(), as.double(1:2), 1L, PACKAGE = "lumbra")
  file <- function(prefix) list(bed = paste0(prefix, ".bed"), n = n, m = 1000, count_a2 = FALSE)
  labels <- sprintf("chunk %d of 3 (markers %d to %d)", 1:3, c(1, 3, 5), c(2, 4, 6))
  group <- function(data) c(data, list(labels = labels))
  cases <- list(
    list(data = group(list(chunks = list(good, good[-1, ], good), n = n)),
         msg = "chunk 2 of 3 (markers 3 to 4) failed: the chunk is not a raw matrix of 8 rows"),
    # Marker 2 of the gapped file is missing a call; markers 3 to 6 are complete.
    list(data = group(c(file(gapped_prefix), list(columns = c(3, 4, 1, 2, 5, 6), sizes = c(2, 2, 2)))),
         msg = "chunk 2 of 3 (markers 3 to 4) failed: the chunk has missing calls"),
    list(data = group(c(file(gapped_prefix), list(columns = c(1, 2, 5), sizes = c(2, 1, 0)))),
         msg = "chunk 1 of 3 (markers 1 to 2) failed: the chunk has missing calls"),
    list(data = group(c(file(file.path(tempdir(), "no-such-file")), list(columns = 1:6, sizes = c(2, 2, 2)))),
         msg = "chunk 1 of 3 (markers 1 to 2) failed: "))
  for (case in cases) {
    consumed <- 0
    expect_error(lumbra:::future_stream(2, function(g) if (g == 1) group(list(chunks = list(good), n = n))
                                                       else case$data,
                                        lumbra:::group_statistics, list(dominance = FALSE),
                                        consume = function(value, g) consumed <<- consumed + 1,
                                        label = function(g) NULL, what = "the relationship matrix"),
                 case$msg, fixed = TRUE)
    expect_identical(consumed, 1)
  }
  # A chunk of a per-chunk task is named by the stream's label.
  expect_error(lumbra:::future_stream(3, function(k) list(bed = "no-such.bed", n = n, m = 10, columns = 1:2),
                                      lumbra:::chunk_counts, consume = function(value, k) NULL,
                                      label = function(k) labels[k], what = "the allele frequencies"),
               "chunk 1 of 3 (markers 1 to 2) failed: ", fixed = TRUE)
})

test_that("values taken as they come back are each consumed once, a slow one last", {
  # Two workers: chunk 1 is still running when chunks 2 and 3 are done.
  wait <- c(3, 0, 0)
  task <- local(function(data) { Sys.sleep(data$wait); data$k }, baseenv())
  seen <- integer(0)
  expect_true(lumbra:::future_stream(3, function(k) list(k = k, wait = wait[k]), task,
                                     consume = function(value, k) seen <<- c(seen, 10L * k + value),
                                     label = function(k) NULL, what = "the test", ordered = FALSE))
  expect_identical(seen, c(22L, 33L, 11L))
})

future::plan(old_plan)

test_that("batchtools_local gives the plain call's bits", {
  skip_if_not_installed("future.batchtools")
  cache <- tempfile("future")
  options <- options(future.cache.path = cache)
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit({ future::plan(old); options(options); unlink(cache, recursive = TRUE) })
  X <- future_genotypes()
  expect_identical(genomic_relationship(X, lambda = 0.05, future = TRUE, chunk_size = 300), plain$genomic)
})

test_that("the future arguments are checked and the packages asked for", {
  X <- future_genotypes()
  cases <- list(
    list(call = quote(genomic_relationship(X, future = NA)), msg = "`future` must be TRUE or FALSE"),
    list(call = quote(genomic_relationship(X, future = TRUE, chunk_size = 0)),
         msg = "`chunk_size` must be at least 1"),
    list(call = quote(allele_frequencies(X, future = TRUE, chunk_size = 2.5)),
         msg = "`chunk_size` must be a single whole number"),
    list(call = quote(lmm(rnorm(30), future = "yes")), msg = "`future` must be TRUE or FALSE"))
  for (case in cases) expect_error(eval(case$call), case$msg, fixed = TRUE)

  # A library without future and future.apply, in a fresh R process.
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  installed <- list.dirs(unique(c(dirname(find.package("lumbra")), .libPaths())), recursive = FALSE)
  installed <- installed[!duplicated(basename(installed))]
  keep <- !basename(installed) %in% c("future", "future.apply", "future.batchtools")
  file.symlink(installed[keep], file.path(lib, basename(installed[keep])))
  script <- tempfile(fileext = ".R")
  writeLines(c("library(lumbra)",
               "X <- simulate_genotypes(10, 20, seed = 1)$genotypes",
               "stopifnot(identical(dim(genomic_relationship(X)), c(10L, 10L)))",
               "cat(tryCatch(genomic_relationship(X, future = TRUE), error = conditionMessage))"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE, stderr = TRUE,
                 env = c(paste0("R_LIBS=", lib), paste0("R_LIBS_USER=", lib), paste0("R_LIBS_SITE=", lib)))
  expect_identical(out[length(out)], paste0(
    "`future = TRUE` needs the packages future and future.apply, which are not installed; ",
    "install them with install.packages(c(\"future\", \"future.apply\"))"))
})

test_that("the vignette's scale-out example runs and gives the plain call's bits", {
  path <- c(file.path("..", "..", "vignettes", "lumbra.Rmd"), system.file("doc", "lumbra.Rmd", package = "lumbra"))
  path <- path[nzchar(path) & file.exists(path)]
  skip_if(length(path) == 0, "vignette source not found")
  lines <- readLines(path[1])
  first <- grep("^## Scale-out", lines)
  last <- c(grep("^## ", lines), length(lines) + 1)
  section <- lines[first:(last[last > first][1] - 1)]
  starts <- grep("^```\\{r(\\}|, eval = requireNamespace)", section)
  ends <- grep("^```\\s*$", section)
  code <- unlist(lapply(starts, function(s) section[(s + 1):(ends[ends > s][1] - 1)]))
  expect_true(any(grepl("multisession", code)))
  env <- new.env(parent = globalenv())
  capture.output(eval(parse(text = code), envir = env))
  expect_true(env$same_bits)
  expect_true(env$same_scan)
})
