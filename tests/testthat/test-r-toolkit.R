# The toolkit wrappers: coercions of what R users pass, and numbers checked
# against base R computations.

test_that("genotype codings and containers are coerced to -1/0/1 doubles", {
  counts <- matrix(c(0L, 1L, 2L, 2L, 2L, 1L, 0L, 0L, 1L), 3, dimnames = list(NULL, c("a", "b", "c")))
  want <- c(a = 0.5, b = 5 / 6, c = 1 / 6)
  forms <- list(counts, counts - 1L, counts + 0, counts - 1, as.data.frame(counts),
                as.data.frame(counts - 1L))
  for (form in forms) expect_equal(allele_frequencies(form), want, info = class(form)[1])
  expect_equal(allele_frequencies(counts == 2L, coding = "counts"), c(a = 1 / 6, b = 2 / 6, c = 0))
  # 0/1 only is ambiguous: "auto" refuses to guess, the coding must be given.
  binary <- matrix(c(0, 1, 1, 0), 2)
  expect_error(allele_frequencies(binary), "fit both codings; say which with `coding", fixed = TRUE)
  expect_equal(allele_frequencies(binary, coding = "centered"), c(0.75, 0.75))
  expect_equal(allele_frequencies(binary, coding = "counts"), c(0.25, 0.25))
  expect_equal(allele_frequencies(c(-1, 1, 1)), 2 / 3)
  expect_equal(allele_frequencies(Matrix::Matrix(counts, sparse = TRUE)), want)
})

test_that("column statistics and the trace match base R, whatever the storage", {
  X <- matrix(c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L), 4, dimnames = list(NULL, c("u", "v")))
  expect_equal(column_means(X), colMeans(X))
  expect_equal(column_variances(X), apply(X, 2, var))
  expect_equal(column_means(data.frame(p = c(TRUE, FALSE, TRUE))), c(p = 2 / 3))
  expect_equal(column_means(c(1, 2, 6)), 3)
  expect_identical(matrix_trace(matrix(1:6, 2)), 5)
  expect_identical(matrix_trace(matrix(0, 0, 0)), 0)
})

test_that("relationship matrices follow their formulas and carry the individual names", {
  X <- small_genotypes(25, 60)
  X[, 5] <- 1  # monomorphic marker, dropped by default
  varies <- apply(X, 2, var) > 0
  poly <- X[, varies]
  C <- scale(poly, scale = FALSE)
  v <- apply(poly, 2, var)
  expect_equal(genomic_relationship(X), tcrossprod(C) / sum(v), ignore_attr = TRUE)
  w <- stats::setNames(seq_len(ncol(X)) / 10, colnames(X))
  expect_equal(genomic_relationship(X, weights = w, lambda = 0.2),
               0.8 * (C %*% diag(w[varies] / v) %*% t(C)) / sum(w[varies]) + 0.2 * diag(25),
               ignore_attr = TRUE)
  expect_true(all(!is.finite(genomic_relationship(X, weights = w, drop_monomorphic = FALSE))))

  p <- colMeans(poly + 1) / 2
  Z <- sweep(poly + 1, 2, 2 * p)
  expect_equal(additive_relationship(X), tcrossprod(Z) / (2 * sum(p * (1 - p))), ignore_attr = TRUE)
  expect_equal(additive_relationship(X + 1, lambda = 0.1),
               0.9 * tcrossprod(Z) / (2 * sum(p * (1 - p))) + 0.1 * diag(25), ignore_attr = TRUE)
  w2 <- 2 * p * (1 - p)
  yang <- (Z %*% diag(1 / w2) %*% t(Z)) / ncol(poly)
  a <- poly + 1
  diag(yang) <- 1 + rowSums(sweep(a^2 - sweep(a, 2, 2 * p + 1, `*`), 2, 2 * p^2, `+`) /
                              rep(w2, each = nrow(a))) / ncol(poly)
  expect_equal(additive_relationship(X, scaling = "yang"), yang, ignore_attr = TRUE)

  H <- sweep(1 - abs(poly), 2, 2 * p * (1 - p))
  s <- sum(2 * p * (1 - p) * (1 - 2 * p * (1 - p)))
  expect_equal(dominance_relationship(X, lambda = 0.05), 0.95 * tcrossprod(H) / s + 0.05 * diag(25),
               ignore_attr = TRUE)

  for (R in list(genomic_relationship(X), additive_relationship(X), dominance_relationship(X)))
    expect_identical(dimnames(R), list(rownames(X), rownames(X)))
  expect_equal(genomic_relationship(X, threads = 3), genomic_relationship(X, threads = 1))
})

test_that("matprod gives A %*% B for every mix of dense and sparse operands", {
  set.seed(4)
  A <- matrix(rnorm(12), 3, dimnames = list(letters[1:3], NULL))
  B <- matrix(rnorm(8), 4, dimnames = list(NULL, c("x", "y")))
  want <- A %*% B
  As <- Matrix::Matrix(A * (abs(A) > 0.5), sparse = TRUE)
  Bs <- Matrix::Matrix(B * (abs(B) > 0.5), sparse = TRUE)
  expect_equal(matprod(A, B), want)
  expect_equal(matprod(A, Bs), A %*% as.matrix(Bs), ignore_attr = TRUE)
  expect_equal(matprod(As, B), as.matrix(As) %*% B, ignore_attr = TRUE)
  both <- matprod(As, Bs)
  expect_s4_class(both, "dgCMatrix")
  expect_equal(as.matrix(both), as.matrix(As) %*% as.matrix(Bs), ignore_attr = TRUE)
  expect_equal(matprod(matrix(1:4, 2), diag(2)), matrix(as.double(1:4), 2))
  # A symmetric sparse matrix stores one triangle; the product uses all of it.
  S <- Matrix::forceSymmetric(Matrix::Matrix(crossprod(A), sparse = TRUE))
  expect_true(methods::is(S, "dsCMatrix"))
  expect_equal(matprod(S, diag(4)), as.matrix(crossprod(A)), ignore_attr = TRUE)
  expect_equal(matprod(A, B, threads = 4), want)
})

test_that("weighted outer product, covariance and Cholesky solve match base R", {
  set.seed(5)
  X <- matrix(rnorm(30), 6, dimnames = list(paste0("r", 1:6), paste0("c", 1:5)))
  w <- c(1, 0, 2, 0.5, 3)
  expect_equal(weighted_tcrossprod(X, w), X %*% diag(w) %*% t(X))
  expect_equal(weighted_tcrossprod(X), tcrossprod(X))
  expect_equal(weighted_cov(X), cov(X))
  expect_equal(weighted_cov(X, correlation = TRUE, lambda = 0.1), cor(X) + 0.1 * diag(5))
  expect_equal(unname(weighted_cov(c(0, 4), weights = c(3 / 4, 1 / 4))), matrix(8))
  A <- crossprod(X) + diag(5)
  B <- matrix(rnorm(10), 5)
  expect_equal(chol_solve(A, B), solve(A, B), ignore_attr = TRUE)
  expect_equal(chol_solve(A, B[, 1]), solve(A, B[, 1, drop = FALSE]), ignore_attr = TRUE)
  upper_changed <- A
  upper_changed[upper.tri(A)] <- 99
  expect_equal(chol_solve(upper_changed, B), solve(A, B), ignore_attr = TRUE)
  expect_error(chol_solve(matrix(c(1, 2, 2, 1), 2), c(1, 1)), "`A` is not positive definite", fixed = TRUE)
  expect_error(chol_solve(diag(c(1, -1)), c(1, 1)), "`A` is not positive definite", fixed = TRUE)
})

test_that("read_matrix reads white-space separated numbers and expands the path", {
  path <- tempfile()
  writeLines(c("1 2\t3", "4  5 6"), path)
  expect_identical(read_matrix(path), matrix(c(1, 4, 2, 5, 3, 6), 2))
  expect_error(read_matrix(tempdir()), "`file` is a directory", fixed = TRUE)
})
