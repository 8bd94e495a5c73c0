# The README demo runs end to end on small sizes, prints its report and writes
# its plots as PNG files.

test_that("the demo prints its report and writes the PNG files", {
  dir <- tempfile("demo")
  on.exit(unlink(dir, recursive = TRUE))
  # The chains are short for speed; their effective-size warning is expected here.
  output <- capture.output(result <- without_ess_warning(
    lumbra_demo(n = 120, m = 200, n_causal = 5, niter = 300, burnin = 50, dir = dir, threads = 2)))
  expect_true(any(grepl("^lumbra demo: 120 individuals, 200 markers", output)))
  expect_true(any(grepl("Genomic relationship matrix: 120 x 120", output)))
  expect_true(any(grepl("Association scan: lambda =", output)))
  expect_true(any(grepl("Predictive correlation on the 24 hidden individuals", output)))
  expect_true(all(file.exists(result$files)))
  for (file in result$files) expect_identical(readBin(file, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  expect_true(all(is.finite(result$accuracy)))
  expect_identical(names(result$seconds), c("simulation", "relationship", "scan", "BayesA", "ridge"))
  expect_length(capture.output(without_ess_warning(
    lumbra_demo(n = 60, m = 50, n_causal = 3, niter = 100, burnin = 10, dir = dir, quiet = TRUE))), 0)
})

test_that("the demo's chain settings apply to both models or to each by name", {
  dir <- tempfile("demo")
  on.exit(unlink(dir, recursive = TRUE))
  result <- without_ess_warning(lumbra_demo(n = 60, m = 50, n_causal = 3, niter = c(ridge = 120, BayesA = 80),
                                            burnin = c(BayesA = 20, ridge = 30), dir = dir, quiet = TRUE))
  expect_identical(c(result$bayesA$niter, result$bayesA$burnin, result$ridge$niter, result$ridge$burnin),
                   c(80L, 20L, 120L, 30L))
  unused <- tempfile("demo")
  for (bad in list(c(BayesA = 100, other = 100), c(100, 200), "100"))
    expect_error(lumbra_demo(niter = bad, dir = unused), "`niter` must be one number or a pair named BayesA and ridge")
  expect_false(dir.exists(unused))
})

test_that("the demo starts from PLINK files", {
  dir <- tempfile("demo")
  on.exit(unlink(dir, recursive = TRUE))
  geno <- simulate_genotypes(80, 150, chromosomes = 3, seed = 4)
  X <- geno$genotypes
  X[cbind(c(3, 9, 20), c(5, 40, 41))] <- NA
  prefix <- file.path(dir, "panel")
  dir.create(dir)
  write_plink(prefix, X, map = geno$map)
  output <- capture.output(result <- without_ess_warning(
    lumbra_demo(n_causal = 4, niter = 100, burnin = 10, dir = dir, plink = prefix, threads = 1)))
  expect_true(any(grepl("^lumbra demo: 80 individuals, 150 markers on 3 chromosomes, 4 causal", output)))
  expect_true(any(grepl("genotypes from .*panel[.]bed", output)))
  expect_identical(dimnames(result$sim$genotypes), dimnames(read_plink(prefix)$genotypes))
  expect_false(anyNA(result$sim$genotypes))
  expect_true(all(file.exists(result$files)))
})
