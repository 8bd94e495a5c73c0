not_compatible <- "not compatible with requested type"
wrong_type <- "Wrong R type for mapped vector"
single_value <- "expecting a single value"

test_that("dense matrix arguments are refused by storage type with the exact texts", {
  cases <- list(
    list(arg = matrix(1:4, 2),               msg = wrong_type,     type = "std::invalid_argument"),
    list(arg = matrix(c(TRUE, FALSE), 1),    msg = wrong_type,     type = "std::invalid_argument"),
    list(arg = matrix(as.raw(1:4), 2),       msg = wrong_type,     type = "std::invalid_argument"),
    list(arg = matrix(1i, 2, 2),             msg = wrong_type,     type = "std::invalid_argument"),
    list(arg = matrix("a", 2, 2),            msg = not_compatible, type = "Rcpp::not_compatible"),
    list(arg = list(1, 2),                   msg = not_compatible, type = "Rcpp::not_compatible"),
    list(arg = NULL,                         msg = not_compatible, type = "Rcpp::not_compatible"),
    list(arg = Matrix::Matrix(diag(2), sparse = TRUE), msg = not_compatible, type = "Rcpp::not_compatible"))
  for (k in cases) {
    for (name in c("cmaf", "ctrace")) expect_failure_text(entry(name, k$arg), k$msg, k$type)
    expect_failure_text(entry("ccolmv", k$arg, FALSE), k$msg, k$type)
  }
})

test_that("a plain double vector is one column and double storage is accepted as it is", {
  expect_identical(entry("ccolmv", c(1, 2, 6), FALSE), matrix(3, 1, 1))
  expect_identical(entry("ccolmv", matrix(as.double(1:4), 2), FALSE), matrix(c(1.5, 3.5), 1))
  expect_identical(entry("ctrace", c(7, 8, 9)), 7)
})

test_that("scalar flags follow R's coercion, NA is true, and bad scalars get the exact texts", {
  X <- matrix(c(1, 3, 2, 6), 2)
  means <- matrix(c(2, 4), 1)
  variances <- matrix(c(2, 8), 1)
  flags <- list(
    list(arg = FALSE, want = means), list(arg = TRUE, want = variances),
    list(arg = NA, want = variances), list(arg = 0L, want = means), list(arg = 2L, want = variances),
    list(arg = 0.0, want = means), list(arg = 0.5, want = variances), list(arg = NaN, want = variances),
    list(arg = as.raw(0), want = means), list(arg = 1i, want = variances))
  for (k in flags) expect_identical(entry("ccolmv", X, k$arg), k$want, info = deparse(k$arg))

  bad <- list(
    list(arg = c(TRUE, FALSE), msg = single_value),
    list(arg = logical(0),     msg = single_value),
    list(arg = NULL,           msg = single_value),
    list(arg = "yes",          msg = not_compatible),
    list(arg = list(TRUE),     msg = not_compatible))
  for (k in bad) expect_failure_text(entry("ccolmv", X, k$arg), k$msg, "Rcpp::not_compatible")
})

test_that("R keeps running after failures and the arguments are unchanged", {
  X <- matrix(c(1, 3, 2, 6), 2)
  copy <- X + 0
  for (i in 1:50) condition_of(entry("ccolmv", X, "no"))
  expect_identical(X, copy)
  expect_identical(entry("ccolmv", X, FALSE), matrix(c(2, 4), 1))
})

test_that("results of one row stay matrices", {
  r <- entry("cmaf", matrix(0, 4, 3))
  expect_true(is.matrix(r))
  expect_identical(dim(r), c(1L, 3L))
  expect_identical(dim(entry("ccolmv", matrix(0, 3, 0), FALSE)), c(1L, 0L))
})

test_that("the library reports OpenMP and its thread default", {
  expect_identical(entry("check_openmp"), 1L)
  threads <- entry("get_max_threads")
  expect_true(is.integer(threads) && length(threads) == 1 && threads >= 1)
})
