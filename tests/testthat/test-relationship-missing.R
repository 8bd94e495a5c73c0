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
