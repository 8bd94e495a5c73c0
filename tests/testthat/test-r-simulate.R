# The data simulator: frequencies, linkage between neighbours, heritability,
# missing phenotypes and seeding that leaves the caller's stream alone.

test_that("simulated genotypes have their frequencies and linkage between neighbours", {
  frequencies <- rep(c(0.1, 0.3, 0.5), length.out = 60)
  sim <- simulate_genotypes(3000, 60, frequencies = frequencies, ld = 0.8, chromosomes = 2, seed = 1)
  X <- sim$genotypes
  expect_identical(dim(X), c(3000L, 60L))
  expect_true(all(X %in% c(-1, 0, 1)))
  expect_equal(unname(colMeans(X + 1) / 2), frequencies, tolerance = 0.03, ignore_attr = TRUE)
  r <- cor(X)
  neighbours <- r[cbind(1:29, 2:30)]
  distant <- r[cbind(1:20, 21:40)]
  expect_gt(mean(neighbours), 0.3)
  expect_lt(abs(mean(distant)), 0.05)
  # Linkage does not cross the chromosome boundary between markers 30 and 31.
  expect_lt(abs(r[30, 31]), 0.1)
  expect_identical(sim$map$chromosome, rep(1:2, each = 30))
  expect_identical(sim$map$position, rep(1:30, 2) * 10000)
  independent <- cor(simulate_genotypes(3000, 10, ld = 0, seed = 2)$genotypes)
  expect_lt(max(abs(independent[upper.tri(independent)])), 0.08)
  counts <- simulate_genotypes(10, 5, coding = "counts", seed = 3)$genotypes
  expect_identical(counts, simulate_genotypes(10, 5, seed = 3)$genotypes + 1)
})

test_that("simulated phenotypes have the heritability and missing share asked for", {
  X <- simulate_genotypes(2000, 100, seed = 4)$genotypes
  ph <- simulate_phenotypes(X, n_causal = 10, h2 = 0.3, missing = 0.25, mean = 5, seed = 5)
  expect_length(ph$causal, 10)
  expect_equal(var(ph$genetic_value), 0.3, tolerance = 1e-8)
  expect_equal(ph$genetic_value, drop(X[, ph$causal] %*% ph$effects) -
                 mean(X[, ph$causal] %*% ph$effects))
  expect_identical(sum(is.na(ph$y)), 500L)
  expect_identical(unname(which(is.na(ph$y))), ph$missing)
  observed <- !is.na(ph$y)
  expect_equal(var(ph$y[observed] - ph$genetic_value[observed]), 0.7, tolerance = 0.1)
  expect_equal(mean(ph$y, na.rm = TRUE), 5, tolerance = 0.02)
  none <- simulate_phenotypes(X, n_causal = 0, h2 = 0.5, seed = 1)
  expect_true(all(none$genetic_value == 0))
  expect_identical(simulate_phenotypes(X, n_causal = 5, h2 = 1, seed = 1)$y,
                   simulate_phenotypes(X, n_causal = 5, h2 = 1, seed = 1)$genetic_value)
})

test_that("a seed reproduces the data and leaves R's random stream as it was", {
  set.seed(99)
  before <- .Random.seed
  a <- simulate_data(n = 50, m = 40, n_causal = 4, missing = 0.1, seed = 8)
  expect_identical(.Random.seed, before)
  b <- simulate_data(n = 50, m = 40, n_causal = 4, missing = 0.1, seed = 8)
  expect_identical(a, b)
  expect_s3_class(a, "lumbra_sim")
  expect_identical(names(a), c("genotypes", "map", "frequencies", "y", "genetic_value", "causal",
                               "effects", "h2", "missing"))
  expect_output(print(a), "50 individuals, 40 markers on 5 chromosomes")
  expect_false(identical(simulate_data(n = 50, m = 40, seed = 9)$y, a$y))
})

test_that("the effective sample size follows the autocorrelation of the chain", {
  set.seed(12)
  expect_equal(effective_size(rnorm(4000)), 4000, tolerance = 0.15)
  phi <- 0.8
  chain <- as.numeric(stats::filter(rnorm(20000), phi, method = "recursive"))
  expect_equal(effective_size(chain), 20000 * (1 - phi) / (1 + phi), tolerance = 0.25)
  expect_identical(effective_size(rep(2, 10)), 10)
  expect_identical(effective_size(1:3), NA_real_)
  expect_lt(effective_size(cumsum(rnorm(1000))), 50)
})
