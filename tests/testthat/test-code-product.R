# The product of a dense matrix with genotype codes -1/0/1 by tables of signed sums
# (ccode_product): the same numbers as crossprod() in R, for every shape, with both
# kernels and several threads; NULL for anything that is not a code.

code_matrix <- function(n, m, seed) {
  set.seed(seed)
  matrix(sample(c(-1, 0, 1), n * m, TRUE), n, m)
}

test_that("the table product equals crossprod(U, X) for shapes that leave partial groups and blocks", {
  cases <- list(
    list(n = 1, r = 1, m = 1),
    list(n = 3, r = 5, m = 2),
    list(n = 4, r = 8, m = 1),
    list(n = 17, r = 9, m = 7),
    list(n = 33, r = 16, m = 40),
    list(n = 61, r = 23, m = 5),
    list(n = 130, r = 130, m = 300),
    list(n = 7, r = 3, m = 4200))
  for (case in cases) {
    X <- code_matrix(case$n, case$m, case$n)
    U <- matrix(rnorm(case$n * case$r), case$n, case$r) * 10^runif(1, -3, 3)
    X[, 1] <- 0
    expected <- crossprod(U, X)
    label <- sprintf("n %d, r %d, m %d", case$n, case$r, case$m)
    for (threads in c(1L, 3L)) {
      got <- .Call("ccode_product", U, X, NULL, threads, PACKAGE = "lumbra")
      expect_equal(got, expected, tolerance = 1e-13, label = label)
      expect_identical(got[, 1], rep(0, case$r), label = label)
    }
    expect_equal(with_portable_kernels(.Call("ccode_product", U, X, NULL, 2L, PACKAGE = "lumbra")), expected,
                 tolerance = 1e-13, label = label)
  }
})

test_that("the table product gives NULL for values other than -1, 0, 1 and names a size mismatch", {
  X <- code_matrix(9, 4, 1)
  U <- matrix(rnorm(27), 9, 3)
  for (value in list(2, 0.5, NA, NaN, Inf, -2)) {
    Y <- X
    Y[5, 3] <- value
    expect_null(.Call("ccode_product", U, Y, NULL, 1L, PACKAGE = "lumbra"), label = format(value))
  }
  expect_equal(.Call("ccode_product", U, X[, 0, drop = FALSE], NULL, 1L, PACKAGE = "lumbra"), matrix(0, 3, 0))
  expect_error(.Call("ccode_product", U, X[-1, ], NULL, 1L, PACKAGE = "lumbra"), "`U` has 9 rows, `X` has 8 rows",
               fixed = TRUE)
})

test_that("a run of columns is read in place and checked", {
  X <- code_matrix(13, 30, 2)
  U <- matrix(rnorm(13 * 6), 13, 6)
  for (run in list(c(1, 30), c(4, 17), c(30, 30), c(5, 4))) {
    expected <- crossprod(U, X[, seq.int(run[1], length.out = run[2] - run[1] + 1), drop = FALSE])
    expect_equal(.Call("ccode_product", U, X, run, 1L, PACKAGE = "lumbra"), expected, tolerance = 1e-13,
                 label = paste(run, collapse = ":"))
  }
  Y <- X
  Y[2, 20] <- 0.5
  expect_null(.Call("ccode_product", U, Y, c(18, 22), 1L, PACKAGE = "lumbra"))
  expect_equal(.Call("ccode_product", U, Y, c(1, 19), 1L, PACKAGE = "lumbra"), crossprod(U, X[, 1:19]),
               tolerance = 1e-13)
  for (run in list(c(0, 3), c(2, 31), c(4, 2), 3, c(1.5, 3)))
    expect_error(.Call("ccode_product", U, X, run, 1L, PACKAGE = "lumbra"),
                 "columns: must be NULL or the first and last of a run of columns of X", fixed = TRUE)
})
