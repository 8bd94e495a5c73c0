# Relationship matrices of genotypes with missing calls imputed by their marker's
# mean: the integer route, against the formulas written out on the imputed matrix.

# -1/0/1 genotypes with the missing calls of `pattern`; every marker varies among
# the observed calls.
missing_pattern <- function(pattern, n = 37, m = 70, seed = 3) {
  set.seed(seed)
  X <- matrix(sample(-1:1, n * m, replace = TRUE, prob = c(0.3, 0.45, 0.25)), n, m)
  X[1, ] <- -1
  X[2, ] <- 1
  switch(pattern,
    none = NULL,
    scattered = X[3:n, ][runif((n - 2) * m) < 0.04] <- NA,
    column = X[, 5] <- NA,
    row = X[7, ] <- NA,
    all_but_one_in_column = X[-2, 9] <- NA,
    all_but_one_in_row = X[11, -4] <- NA,
    dense = X[3:n, ][runif((n - 2) * m) < 0.3] <- NA)
  dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", seq_len(m)))
  X
}
imputed <- function(X) {
  X <- X[, colSums(!is.na(X)) > 0, drop = FALSE]
  means <- colMeans(X, na.rm = TRUE)
  for (j in seq_len(ncol(X))) X[is.na(X[, j]), j] <- means[j]
  X[, apply(X, 2, function(x) any(x != x[1])), drop = FALSE]
}
patterns <- c("none", "scattered", "column", "row", "all_but_one_in_column", "all_but_one_in_row", "dense")
forms <- list(
  genomic = list(ours = function(g, ...) genomic_relationship(g, ...), reference = grm_reference),
  additive = list(ours = function(g, ...) additive_relationship(g, ...), reference = amat_reference),
  dominance = list(ours = function(g, ...) dominance_relationship(g, ...), reference = dmat_reference))
relative_error <- function(a, b) max(abs(a - b)) / max(abs(b))
strip <- function(R) {
  attributes(R) <- list(dim = dim(R))
  R
}

test_that("matrices with missing calls follow the formulas on the imputed matrix, the same bits on 1 and 4 threads", {
  for (pattern in patterns) for (form in names(forms)) {
    X <- missing_pattern(pattern)
    reference <- forms[[form]]$reference(imputed(X), lambda = 0.05)
    one <- forms[[form]]$ours(X, lambda = 0.05, threads = 1)
    label <- paste(pattern, form)
    expect_lt(relative_error(strip(one), reference), 1e-12, label = label)
    expect_identical(one, forms[[form]]$ours(X, lambda = 0.05, threads = 4), label = label)
    expect_identical(strip(one), t(strip(one)), label = label)
  }
})

test_that(".bed files with missing calls follow the same formulas, the same bits for every block size and thread count", {
  for (pattern in patterns) {
    X <- missing_pattern(pattern)
    prefix <- tempfile("missing")
    write_plink(prefix, X)
    g <- bed_genotypes(prefix)
    for (form in names(forms)) {
      label <- paste(pattern, form)
      reference <- forms[[form]]$reference(imputed(X), lambda = 0.05)
      one <- forms[[form]]$ours(g, lambda = 0.05, threads = 1)
      expect_lt(relative_error(strip(one), reference), 1e-12, label = label)
      expect_identical(one, forms[[form]]$ours(g, lambda = 0.05, threads = 3), label = label)
      withr::local_options(lumbra.block_markers = 3L)
      expect_identical(one, forms[[form]]$ours(g, lambda = 0.05, threads = 2), label = label)
      withr::local_options(lumbra.block_markers = 1024L)
    }
  }
})

test_that("the portable and the vector kernels give the same bits with missing calls", {
  X <- missing_pattern("scattered", n = 70, m = 90)
  prefix <- tempfile("missing")
  write_plink(prefix, X)
  vector <- list(genomic_relationship(X, threads = 2), dominance_relationship(bed_genotypes(prefix), threads = 2))
  withr::local_envvar(LUMBRA_PORTABLE_KERNELS = "1")
  portable <- list(genomic_relationship(X, threads = 2), dominance_relationship(bed_genotypes(prefix), threads = 2))
  expect_identical(portable, vector)
})

test_that("imputed matrices whose columns hold other non-code values keep the double formulas", {
  X <- imputed(missing_pattern("scattered"))
  X[3, 2] <- X[3, 2] + 0.25  # a second non-code value in a column with an imputed one
  X[4, 6] <- 0.5
  expect_lt(relative_error(genomic_relationship(X, threads = 1), grm_reference(X)), 1e-12)
  expect_lt(relative_error(dominance_relationship(X, threads = 1), dmat_reference(X)), 1e-12)
})

# The prepared genotypes written out in R: coded -1/0/1, the markers without
# observed calls or variation left out, each missing call replaced by colMeans().
prepared_reference <- function(x, shift) {
  X <- x - shift
  X <- X[, colSums(!is.na(X)) > 0, drop = FALSE]
  means <- colMeans(X, na.rm = TRUE)
  observed_constant <- apply(X, 2, function(v) all(v[!is.na(v)] == v[!is.na(v)][1]))
  for (j in seq_len(ncol(X))) X[is.na(X[, j]), j] <- means[j]
  X[, !observed_constant, drop = FALSE]
}

test_that("in-memory genotypes of every storage and coding are prepared as colMeans imputes them, on any thread count", {
  counts <- missing_pattern("scattered", n = 640, m = 430) + 1L
  dosages <- counts + round(runif(length(counts), 0, 0.3), 2)  # sums that a double would round
  dosages[is.na(counts)] <- NA
  cases <- list(
    list(label = "double counts", x = counts + 0, coding = "auto", shift = 1),
    list(label = "integer counts", x = counts, coding = "counts", shift = 1),
    list(label = "integer -1/0/1", x = counts - 1L, coding = "auto", shift = 0),
    list(label = "dosages", x = dosages / 1.3, coding = "counts", shift = 1),
    list(label = "data frame", x = as.data.frame(counts - 1), coding = "centered", shift = 0),
    list(label = "NaN for NA", x = replace(counts + 0, is.na(counts), NaN), coding = "auto", shift = 1))
  for (k in cases) {
    reference <- prepared_reference(as.matrix(k$x) + 0, k$shift)
    for (threads in c(1L, 4L)) {
      prepared <- lumbra:::prepare_genotypes(k$x, k$coding, TRUE, "mean", lumbra:::check_filters(), threads)
      X <- prepared$X
      expect_identical(unname(X), unname(reference), label = paste(k$label, threads))
      expect_identical(colnames(X), colnames(reference), label = k$label)
      expect_equal(prepared$imputed, sum(is.na(as.matrix(k$x)[, prepared$keep])), label = k$label)
    }
  }
  # The integer route on integer storage is the route on the same genotypes as doubles.
  expect_identical(genomic_relationship(counts, threads = 3), genomic_relationship(counts + 0, threads = 1))
  vector <- dominance_relationship(counts - 1L, threads = 4)
  expect_identical(vector, dominance_relationship(counts - 1, threads = 2))
  withr::local_envvar(LUMBRA_PORTABLE_KERNELS = "1")
  expect_identical(dominance_relationship(counts, threads = 2), vector)
})

test_that("the prepared markers obey the filters and drop_monomorphic on the observed calls", {
  x <- missing_pattern("scattered", n = 40, m = 12)
  x[, 3] <- NA
  x[, 4] <- c(NA, NA, rep(1, 38))  # constant among the observed calls
  x[, 5] <- 0  # constant, no call missing
  x[1:30, 6] <- NA  # 75 % missing
  cases <- list(
    list(args = list(), keep = setdiff(1:12, 3:5)),
    list(args = list(drop_monomorphic = FALSE), keep = setdiff(1:12, 3)),
    list(args = list(max_missing = 0.5), keep = setdiff(1:12, 3:6)),
    list(args = list(min_call_rate = 0.5, drop_monomorphic = FALSE), keep = setdiff(1:12, c(3, 6))))
  for (k in cases) {
    G <- do.call(genomic_relationship, c(list(x, threads = 2), k$args))
    expect_identical(unname(attr(G, "markers")), k$keep, label = deparse(k$args))
    expect_equal(attr(G, "imputed"), sum(is.na(x[, k$keep])), label = deparse(k$args))
  }
})

test_that("bad in-memory genotypes give the same errors with and without missing calls", {
  base <- missing_pattern("none", n = 6, m = 4) + 1
  gaps <- replace(base, 2, NA)
  cases <- list(
    list(x = gaps, args = list(impute = "none"), msg = "`genotypes` has 1 missing values (NA or NaN)"),
    list(x = gaps, args = list(impute = "none", min_maf = 0.1), msg = "`genotypes` has 1 missing values (NA or NaN)"),
    list(x = replace(gaps, 3, 5), args = list(), msg = "allele counts must lie in [0, 2]; found values from 0 to 5"),
    list(x = replace(base, 3, -0.5), args = list(), msg = "holds both negative values and values above 1"),
    list(x = replace(gaps, 3, -0.5), args = list(coding = "centered"), msg = "coded as -1/0/1 must lie in [-1, 1]"),
    list(x = gaps - 1, args = list(coding = "nope"), msg = "`coding` must be one of"),
    list(x = matrix(c(NA, 1), 1), args = list(coding = "counts"), msg = "needs at least 2 individuals (rows), it has 1"),
    list(x = matrix(NA_real_, 3, 2), args = list(), msg = "which fit both codings"),
    list(x = matrix(NA_real_, 3, 2), args = list(coding = "counts"), msg = "no marker left after the filters"),
    list(x = matrix(1, 3, 2), args = list(), msg = "which fit both codings"),
    list(x = matrix(2, 3, 2), args = list(), msg = "`genotypes` has no polymorphic marker"),
    list(x = gaps, args = list(drop_monomorphic = NA), msg = "`drop_monomorphic` must be TRUE or FALSE"),
    list(x = matrix(letters[1:6], 3), args = list(), msg = "`genotypes` must be a numeric matrix, not a character matrix"),
    list(x = matrix(letters[1:6], 3), args = list(coding = "nope"), msg = "`coding` must be one of"))
  for (k in cases)
    expect_error(do.call(genomic_relationship, c(list(k$x), k$args)), k$msg, fixed = TRUE, label = k$msg)
})
