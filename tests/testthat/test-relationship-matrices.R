test_that("cgrm, camat and cdmat follow their formulas, exactly symmetric, on 1, 3 and 6 threads", {
  set.seed(31)
  X <- random_genotypes(70, 450)
  weights <- runif(450)
  cases <- list(
    list(call = function(t) lumbra_call("cgrm", X, NULL, FALSE, 0, t), expected = grm_reference(X)),
    list(call = function(t) lumbra_call("cgrm", X, "never read", FALSE, 0.3, t), expected = grm_reference(X, lambda = 0.3)),
    list(call = function(t) lumbra_call("cgrm", X, weights, TRUE, 0.2, t), expected = grm_reference(X, weights, 0.2)),
    list(call = function(t) lumbra_call("camat", X, 0.25, 0L, t), expected = amat_reference(X, 0.25)),
    list(call = function(t) lumbra_call("camat", X, 0, 1L, t), expected = amat_reference(X, scaling = 1)),
    list(call = function(t) lumbra_call("cdmat", X, 0.1, t), expected = dmat_reference(X, 0.1)))
  for (k in seq_along(cases)) {
    one <- cases[[k]]$call(1L)
    expect_equal(dim(one), c(70L, 70L))
    expect_equal(one, cases[[k]]$expected, tolerance = 1e-12, info = k)
    expect_identical(one, t(one), info = k)
    for (threads in c(3L, 6L)) expect_equal(cases[[k]]$call(threads), one, tolerance = 1e-13, info = k)
  }
})

test_that("lambda blends with the identity; camat with scaling ignores it", {
  set.seed(32)
  X <- random_genotypes(12, 40)
  expect_equal(lumbra_call("cgrm", X, NULL, FALSE, 1, 1L), diag(12))
  expect_equal(lumbra_call("cdmat", X, 1, 1L), diag(12))
  expect_identical(lumbra_call("camat", X, 0.5, 2L, 1L), lumbra_call("camat", X, 0, 2L, 1L))
})

test_that("small worked examples", {
  # One marker, genotypes -1 and 1: p = 0.5, z = -1 and 1, s = 0.5.
  expect_equal(lumbra_call("camat", matrix(c(-1, 1), 2, 1), 0, 0L, 1L), matrix(c(2, -2, -2, 2), 2))
  # Every individual heterozygous: h = 0.5 for everyone, s = 0.25.
  expect_equal(lumbra_call("cdmat", matrix(0, 3, 1), 0, 1L), matrix(1, 3, 3))
  # The result has one row per individual whatever the number of markers.
  expect_equal(dim(lumbra_call("cgrm", random_genotypes(5, 1000), NULL, FALSE, 0, 1L)), c(5L, 5L))
})

test_that("degenerate data give non-finite results rather than errors", {
  expect_false(any(is.finite(lumbra_call("cgrm", matrix(c(1, 0, -1), 1), NULL, FALSE, 0, 1L))))
  constant <- cbind(c(1, 0, -1, 1), c(0, 0, 0, 0))
  expect_false(any(is.finite(lumbra_call("cgrm", constant, c(1, 1), TRUE, 0, 1L))))
  expect_true(all(is.nan(diag(lumbra_call("camat", matrix(0, 3, 0), 0, 1L, 1L)))))
})

test_that("cgrm reads its weights only when asked, after X, and checks their length", {
  X <- random_genotypes(6, 5)
  expect_error(lumbra_call("cgrm", X, c(1, 2, 3), TRUE, 0, 1L), "`weights` has 3 entries, `X` has 5 columns",
               fixed = TRUE)
  expect_error(lumbra_call("cgrm", X, "a", TRUE, 0, 1L), "not compatible with requested type", fixed = TRUE)
  expect_error(lumbra_call("cgrm", matrix(1L, 2, 2), "a", TRUE, 0, 1L), "Wrong R type for mapped vector",
               fixed = TRUE)
  expect_error(lumbra_call("camat", X, c(0, 1), 0L, 1L), "expecting a single value", fixed = TRUE)
})

test_that("the per-marker passes give the same numbers when shared over threads", {
  # Over 2^20 genotypes, so that column statistics and the camat diagonal use the team.
  set.seed(33)
  X <- random_genotypes(300, 3500)
  one <- lumbra_call("camat", X, 0, 1L, 1L)
  four <- lumbra_call("camat", X, 0, 1L, 4L)
  expect_identical(diag(four), diag(one))
  expect_equal(four, one, tolerance = 1e-13)
  expect_equal(one, amat_reference(X, scaling = 1), tolerance = 1e-12)
  expect_equal(lumbra_call("cgrm", X, NULL, FALSE, 0, 4L), grm_reference(X), tolerance = 1e-12)
})
