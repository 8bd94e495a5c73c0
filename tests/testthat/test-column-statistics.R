test_that("allele frequencies are sum(x + 1) / 2n, unfolded", {
  G <- cbind(rep(1, 4), rep(-1, 4), c(-1, 1, -1, 1), c(1, 1, 0, -1), c(0, 1, 1, 1))
  expect_identical(entry("cmaf", G), matrix(colSums(G + 1) / (2 * nrow(G)), 1))
  expect_identical(entry("cmaf", G)[c(1, 2, 3, 5)], c(1, 0, 0.5, 0.875))
  expect_identical(entry("cmaf", c(-1, 0, 1)), matrix(0.5, 1, 1))
})

test_that("column means and variances agree with colMeans and var", {
  set.seed(1)
  X <- matrix(rnorm(37 * 11, mean = 5), 37)
  expect_equal(entry("ccolmv", X, FALSE), matrix(colMeans(X), 1), tolerance = 1e-14)
  expect_equal(entry("ccolmv", X, TRUE), matrix(apply(X, 2, var), 1), tolerance = 1e-13)
  expect_identical(entry("ccolmv", matrix(c(1, 3, 2, 6), 2), FALSE), matrix(c(2, 4), 1))
  expect_identical(entry("ccolmv", matrix(c(1, 3, 2, 6), 2), TRUE), matrix(c(2, 8), 1))
})

test_that("degenerate shapes and missing values give NaN, never a failure", {
  expect_identical(entry("ccolmv", matrix(c(1, 2), 1), TRUE), matrix(NaN, 1, 2))
  expect_identical(entry("ccolmv", matrix(0, 0, 2), FALSE), matrix(NaN, 1, 2))
  expect_identical(entry("cmaf", matrix(0, 0, 2)), matrix(NaN, 1, 2))
  with_na <- cbind(c(1, NA, 0), c(1, 0, -1))
  expect_identical(is.na(entry("cmaf", with_na)), matrix(c(TRUE, FALSE), 1))
  expect_identical(is.na(entry("ccolmv", with_na, TRUE)), matrix(c(TRUE, FALSE), 1))
})

test_that("the trace sums the leading diagonal of any shape", {
  cases <- list(
    list(arg = matrix(as.double(1:6), 2), want = 1 + 4),
    list(arg = matrix(as.double(1:6), 3), want = 1 + 5),
    list(arg = matrix(0, 0, 0),           want = 0),
    list(arg = matrix(0, 0, 3),           want = 0),
    list(arg = c(4, 5, 6),                want = 4),
    list(arg = diag(c(1, NA, 3)),         want = NA_real_))
  for (k in cases) expect_identical(entry("ctrace", k$arg), k$want)
})
