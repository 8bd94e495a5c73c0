test_that("ccov equals cov and cor for equal weights, exactly symmetric, on 1 to 6 threads", {
  set.seed(41)
  X <- matrix(rnorm(700 * 61), 700, 61)
  w <- rep(1 / 700, 700)
  covariance <- lumbra_call("ccov", X, 0, w, 0L, 1L)
  expect_equal(covariance, cov(X), tolerance = 1e-12)
  expect_identical(covariance, t(covariance))
  for (threads in c(3L, 6L)) expect_equal(lumbra_call("ccov", X, 0, w, 0L, threads), covariance, tolerance = 1e-13)
  correlation <- lumbra_call("ccov", X, 0, w, TRUE, 2L)
  expect_equal(correlation, cor(X), tolerance = 1e-12)
  expect_identical(correlation, t(correlation))
  shrunk <- lumbra_call("ccov", X, 0.1, w, 1L, 2L)
  expect_equal(diag(shrunk), rep(1.1, 61))
  expect_equal(shrunk[upper.tri(shrunk)], correlation[upper.tri(correlation)])
  expect_equal(lumbra_call("ccov", X, 1, w, 0L, 1L), diag(61))
})

test_that("ccov with unequal weights follows its formula", {
  # X = (0, 4), w = (3/4, 1/4): mu = 1, q = 5/8, S = 3, result 3 / (3/8) = 8.
  expect_equal(lumbra_call("ccov", matrix(c(0, 4), 2, 1), 0, c(0.75, 0.25), 0L, 1L), matrix(8, 1, 1))
  set.seed(42)
  X <- matrix(rnorm(90 * 11), 90, 11)
  w <- runif(90)
  w <- w / sum(w)
  lambda <- 0.2
  mu <- colSums(X * w)
  Z <- sweep(X, 2, mu)
  expected <- crossprod(Z * w, Z) * (1 - lambda) / (1 - sum(w^2)) + diag(lambda, 11)
  expect_equal(lumbra_call("ccov", X, lambda, w, 0L, 2L), expected, tolerance = 1e-12)
  expect_equal(dim(lumbra_call("ccov", matrix(rnorm(5), 5, 1), 0, rep(0.2, 5), 0L, 1L)), c(1L, 1L))
})

test_that("ccov checks the weights against the rows", {
  expect_error(lumbra_call("ccov", matrix(1, 5, 2), 0, c(1, 2, 3), 0L, 1L),
               "`row_weights` has 3 entries, `X` has 5 rows", fixed = TRUE)
  expect_error(lumbra_call("ccov", matrix(1, 5, 2), 0, 1:5, 0L, 1L), "Wrong R type for mapped vector", fixed = TRUE)
})

test_that("csolve solves by Cholesky, reading only the lower triangle", {
  set.seed(43)
  M <- crossprod(matrix(rnorm(60 * 25), 60, 25))
  B <- matrix(rnorm(25 * 4), 25, 4)
  expect_equal(lumbra_call("csolve", M, B), solve(M, B), tolerance = 1e-10)
  expect_equal(lumbra_call("csolve", M, B), chol2inv(chol(M)) %*% B, tolerance = 1e-10)
  garbled <- M
  garbled[upper.tri(garbled)] <- NaN
  expect_identical(lumbra_call("csolve", garbled, B), lumbra_call("csolve", M, B))
  expect_equal(lumbra_call("csolve", diag(3), matrix(1:6 + 0, 3)), matrix(1:6 + 0, 3))
  expect_equal(lumbra_call("csolve", 2 * diag(3), matrix(1:6 + 0, 3)), matrix(1:6 + 0, 3) / 2)
  expect_equal(lumbra_call("csolve", M, B[, 1]), solve(M, B[, 1, drop = FALSE]), tolerance = 1e-10)
})

test_that("csolve refuses a failed decomposition the way chol does", {
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  expect_error(lumbra_call("csolve", indefinite, c(1, 1)),
               conditionMessage(tryCatch(chol(indefinite), error = identity)), fixed = TRUE)
  expect_error(lumbra_call("csolve", matrix(c(0, 0, 0, 1), 2), c(1, 1)),
               "the leading minor of order 1 is not positive definite", fixed = TRUE)
  with_nan <- diag(3)
  with_nan[3, 2] <- NaN
  expect_error(lumbra_call("csolve", with_nan, c(1, 1, 1)),
               "the leading minor of order 3 is not positive definite", fixed = TRUE)
})

test_that("csolve checks the shapes of A and B", {
  expect_error(lumbra_call("csolve", matrix(1, 3, 4), matrix(1, 3, 1)), "`A` must be square: it has 3 rows and 4 columns",
               fixed = TRUE)
  expect_error(lumbra_call("csolve", diag(3), matrix(1, 2, 1)), "`B` has 2 rows, `A` has 3 rows", fixed = TRUE)
})
