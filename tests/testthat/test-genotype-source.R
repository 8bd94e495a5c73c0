# Missing calls, marker filters and genotypes read from a .bed file in blocks, for
# the relationship matrices and the allele frequencies. Expected values are the
# formulas written out in R on the mean-imputed matrix.

bare <- function(M) {
  attributes(M) <- list(dim = dim(M))
  M
}

imputed_by_hand <- function(X) {
  for (j in seq_len(ncol(X))) X[is.na(X[, j]), j] <- mean(X[, j], na.rm = TRUE)
  X
}

relationships_by_hand <- function(X, weights = NULL, lambda = 0) {
  Xi <- imputed_by_hand(X)
  C <- sweep(Xi, 2, colMeans(Xi))
  v <- apply(Xi, 2, var)
  G <- if (is.null(weights)) tcrossprod(C) / sum(v) else C %*% diag(weights / v) %*% t(C) / sum(weights)
  p <- colMeans(Xi + 1) / 2
  Z <- sweep(Xi + 1, 2, 2 * p)
  pq2 <- 2 * p * (1 - p)
  A <- tcrossprod(Z) / sum(pq2)
  Y <- Z %*% diag(1 / pq2) %*% t(Z) / ncol(X)
  a <- Xi + 1
  diag(Y) <- 1 + rowMeans(sweep(a^2 - sweep(a, 2, 1 + 2 * p, "*"), 2, 2 * p^2, "+") %*% diag(1 / pq2))
  H <- sweep(1 - abs(Xi), 2, pq2)
  D <- tcrossprod(H) / sum(pq2 * (1 - pq2))
  blend <- function(M) (1 - lambda) * M + lambda * diag(nrow(M))
  list(genomic = blend(G), vanraden = blend(A), yang = Y, dominance = blend(D))
}

ours <- function(genotypes, ...) {
  list(genomic = genomic_relationship(genotypes, ...),
       vanraden = additive_relationship(genotypes, ...),
       yang = additive_relationship(genotypes, scaling = "yang", ...),
       dominance = dominance_relationship(genotypes, ...))
}

test_that("missing calls are replaced by their marker's mean over the observed calls", {
  X <- genotypes_with_missing(25, 30, missing = 0.15)
  want <- relationships_by_hand(X)
  got <- ours(X)
  for (form in names(want)) {
    expect_equal(bare(got[[form]]), bare(want[[form]]), tolerance = 1e-12, info = form)
    expect_equal(attr(got[[form]], "imputed"), sum(is.na(X)), info = form)
    expect_identical(attr(got[[form]], "markers"), setNames(1:30, colnames(X)), info = form)
  }
  expect_equal(bare(genomic_relationship(X + 1)), bare(want$genomic), tolerance = 1e-12)
  w <- stats::setNames(seq(0.5, 2, length.out = 30), colnames(X))
  expect_equal(bare(genomic_relationship(X, weights = w, lambda = 0.1)),
               bare(relationships_by_hand(X, w, lambda = 0.1)$genomic), tolerance = 1e-12)
  expect_error(genomic_relationship(X, impute = "none"),
               sprintf("`genotypes` has %d missing values", sum(is.na(X))), fixed = TRUE)
  expect_error(allele_frequencies(X, impute = "none"), "missing values", fixed = TRUE)
  expect_error(genomic_relationship(X, impute = "zero"), "`impute` must be one of", fixed = TRUE)
  expect_null(attr(genomic_relationship(imputed_by_hand(X)), "markers"))
})

test_that("frequencies come from the observed calls", {
  X <- genotypes_with_missing(20, 12, missing = 0.2)
  X[, 5] <- NA
  f <- allele_frequencies(X)
  expect_equal(as.vector(f), as.vector(colMeans(X, na.rm = TRUE) + 1) / 2, tolerance = 1e-15)
  expect_equal(attr(f, "missing"), sum(is.na(X)))
  expect_true(is.nan(f[["m5"]]))
})

test_that("marker filters drop markers before the computation and are recorded", {
  X <- genotypes_with_missing(40, 24, missing = 0)
  X[3:40, 1:4] <- 1                      # rare: only two calls differ
  X[sample(3:40, 20), 5:6] <- NA         # half missing
  X[3:40, 7] <- NA                       # observed only twice
  maf <- pmin(colMeans(X + 1, na.rm = TRUE) / 2, 1 - colMeans(X + 1, na.rm = TRUE) / 2)
  miss <- colMeans(is.na(X))
  cases <- list(list(min_maf = 0.05, max_missing = 1), list(min_maf = 0, max_missing = 0.3),
                list(min_maf = 0.1, max_missing = 0.9))
  for (k in cases) {
    keep <- maf >= k$min_maf & miss <= k$max_missing
    G <- genomic_relationship(X, min_maf = k$min_maf, max_missing = k$max_missing)
    expect_identical(attr(G, "markers"), setNames(which(keep), colnames(X)[keep]), info = deparse(k))
    expect_equal(attr(G, "imputed"), sum(is.na(X[, keep])), info = deparse(k))
    expect_equal(bare(G), bare(relationships_by_hand(X[, keep])$genomic), tolerance = 1e-12)
    f <- allele_frequencies(X, min_maf = k$min_maf, max_missing = k$max_missing)
    expect_identical(names(f), colnames(X)[keep], info = deparse(k))
  }
  expect_error(genomic_relationship(X, min_maf = 0.6), "`min_maf` must lie in [0, 0.5]", fixed = TRUE)
  expect_error(genomic_relationship(X, max_missing = -1), "`max_missing` must lie in [0, 1]", fixed = TRUE)
  expect_error(genomic_relationship(X[, 5:7], max_missing = 0), "no marker left after the filters", fixed = TRUE)
})

test_that("genotypes from a .bed file in blocks give the in-memory results", {
  X <- genotypes_with_missing(29, 61, missing = 0.1, seed = 5)
  X[, 9] <- 1                            # monomorphic
  prefix <- write_plink(tempfile("blocks"), X)
  g <- bed_genotypes(prefix)
  d <- read_plink(prefix)$genotypes
  w <- stats::setNames(seq(1, 3, length.out = 61), colnames(X))
  old <- options(lumbra.block_markers = 7L)
  on.exit(options(old))
  for (threads in c(1L, 4L)) {
    got <- c(ours(g, threads = threads), list(weighted = genomic_relationship(g, w, lambda = 0.2, threads = threads)))
    want <- c(ours(d), list(weighted = genomic_relationship(d, w, lambda = 0.2)))
    for (form in names(want)) {
      expect_equal(got[[form]], want[[form]], tolerance = 1e-12, info = paste(form, threads))
      expect_false(9L %in% attr(got[[form]], "markers"))
    }
  }
  filtered <- genomic_relationship(g, min_maf = 0.2, max_missing = 0.12)
  expect_equal(filtered, genomic_relationship(d, min_maf = 0.2, max_missing = 0.12), tolerance = 1e-12)
  expect_lt(length(attr(filtered, "markers")), 60)
  expect_equal(allele_frequencies(g), allele_frequencies(d), tolerance = 1e-15)
  expect_equal(allele_frequencies(bed_genotypes(prefix, counted = "A2")), 1 - allele_frequencies(d),
               tolerance = 1e-15)
  expect_error(genomic_relationship(g, impute = "none"), "missing values", fixed = TRUE)
  expect_error(genomic_relationship(g, weights = 1:3), "`weights` has 3 entries, `genotypes` has 61 columns",
               fixed = TRUE)
})
