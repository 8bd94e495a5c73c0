# The products run on the widest micro-kernel the CPU has unless
# LUMBRA_PORTABLE_KERNELS forces the portable one (with_portable_kernels); both must
# give the same numbers up to rounding, and the portable one must be the one used when
# forced.

test_that("portable and vector kernels agree up to rounding on every blocked product", {
  set.seed(21)
  G <- random_genotypes(61, 530)
  A <- matrix(rnorm(45 * 300), 45)
  B <- matrix(rnorm(300 * 37), 300)
  Y <- matrix(rnorm(400 * 29), 400)
  w <- rep(1 / 400, 400)
  d <- runif(300)
  runs <- list(
    function() lumbra_call("ccp_dense_dense", A, B, 2L),
    function() lumbra_call("ccross", A, d, 2L),
    function() lumbra_call("cgrm", G, NULL, FALSE, 0.1, 2L),
    function() lumbra_call("camat", G, 0, 1L, 2L),
    function() lumbra_call("cdmat", G, 0, 2L),
    function() lumbra_call("ccov", Y, 0, w, 0L, 2L))
  for (k in seq_along(runs)) expect_equal(with_portable_kernels(runs[[k]]()), runs[[k]](), tolerance = 1e-13, info = k)
  # Each path is right on its own, against R.
  expect_equal(with_portable_kernels(lumbra_call("ccp_dense_dense", A, B, 1L)), A %*% B, tolerance = 1e-12)
  expect_equal(lumbra_call("ccp_dense_dense", A, B, 1L), A %*% B, tolerance = 1e-12)
})

test_that("the switch really selects another kernel where the CPU has AVX2 and FMA", {
  flags <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else character(0)
  skip_if_not(any(grepl("\\bavx2\\b", flags)) && any(grepl("\\bfma\\b", flags)), "no AVX2 and FMA")
  set.seed(22)
  A <- matrix(rnorm(40 * 500), 40)
  B <- matrix(rnorm(500 * 30), 500)
  # Fused multiply-adds round differently from separate ones somewhere among 1200
  # sums of 500 products.
  expect_false(identical(with_portable_kernels(lumbra_call("ccp_dense_dense", A, B, 1L)),
                         lumbra_call("ccp_dense_dense", A, B, 1L)))
})
