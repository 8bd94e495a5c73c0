# Genotype matrices whose entries are all -1, 0, 1 or 2 take the exact integer route:
# the results are the same bits for every thread count and for the vector and the
# portable kernel, and agree with the double formulas to rounding. Anything else
# takes the double route.

relationship_calls <- list(
  cgrm = function(X, threads, lambda = 0) lumbra_call("cgrm", X, NULL, FALSE, lambda, threads),
  camat = function(X, threads, lambda = 0) lumbra_call("camat", X, lambda, 0L, threads),
  cdmat = function(X, threads, lambda = 0) lumbra_call("cdmat", X, lambda, threads))
relationship_references <- list(
  cgrm = function(X, lambda = 0) grm_reference(X, lambda = lambda),
  camat = function(X, lambda = 0) amat_reference(X, lambda),
  cdmat = function(X, lambda = 0) dmat_reference(X, lambda))

# The exact rational forms, evaluated in R where every integer below 2^53 is held
# exactly, so the one division is the only rounding.
exact_quotients <- function(X) {
  n <- nrow(X)
  m <- ncol(X)
  c <- colSums(X)
  S <- tcrossprod(X)
  a <- rowSums(S)
  q <- sum(c^2)
  N <- n^2 * S - n * outer(a, a, "+") + q
  H <- 1 - abs(X)
  e <- n^2 - c^2
  b <- drop(H %*% e)
  D <- 2 * n^2
  list(cgrm = N * (n - 1) / (n * (n * sum(X^2) - q)),
       camat = 2 * N / (m * n^2 - q),
       cdmat = (D^2 * tcrossprod(H) - D * outer(b, b, "+") + sum(e^2)) / (D * sum(e) - sum(e^2)))
}

test_that("the integer route gives the same bits on 1, 2, 3, 7 and 16 threads and on either kernel", {
  # Large enough that the codes pass and the tiles of the product use the team.
  set.seed(41)
  codings <- list(minus_one_to_one = random_genotypes(300, 3500),
                  zero_to_two = random_genotypes(300, 3500) + 1)
  for (coding in names(codings)) {
    X <- codings[[coding]]
    for (name in names(relationship_calls)) {
      one <- relationship_calls[[name]](X, 1L, 0.1)
      expect_equal(one, relationship_references[[name]](X, 0.1), tolerance = 1e-13, info = paste(coding, name))
      expect_identical(one, t(one), info = paste(coding, name))
      for (threads in c(2L, 3L, 7L, 16L))
        expect_identical(relationship_calls[[name]](X, threads, 0.1), one, info = paste(coding, name, threads))
      expect_identical(with_portable_kernels(relationship_calls[[name]](X, 7L, 0.1)), one, info = paste(coding, name))
    }
  }
})

test_that("each entry is the correctly rounded quotient of the exact integer forms", {
  set.seed(42)
  X <- matrix(sample(c(-1, 0, 1, 2), 23 * 57, replace = TRUE), 23, 57)
  exact <- exact_quotients(X)
  for (name in names(relationship_calls)) {
    expect_identical(relationship_calls[[name]](X, 2L), exact[[name]], info = name)
    expect_identical(with_portable_kernels(relationship_calls[[name]](X, 1L)), exact[[name]], info = name)
  }
})

test_that("shapes around the register block, the tile and the slice follow the formulas", {
  # Register blocks are 3 x 3 individuals by 32 markers, tiles 96 individuals, slices
  # 2048 markers; rows of an even number of 64-byte lines (128, 2048, 4096 markers)
  # are padded with one line of zeros.
  set.seed(43)
  shapes <- list(c(1, 5), c(2, 1), c(3, 31), c(4, 32), c(5, 33), c(7, 64), c(6, 128), c(95, 65),
                 c(96, 2048), c(97, 2049), c(193, 100), c(9, 4096))
  for (shape in shapes) {
    X <- random_genotypes(shape[1], shape[2])
    X[1, 1] <- 2
    for (name in names(relationship_calls)) {
      info <- paste(name, shape[1], "x", shape[2])
      one <- relationship_calls[[name]](X, 1L)
      expected <- relationship_references[[name]](X)
      # One individual: the sample variances divide by 0 (cgrm only).
      if (shape[1] == 1 && name == "cgrm") expect_true(all(is.nan(one)), info = info)
      else expect_equal(one, expected, tolerance = 1e-13, info = info)
      expect_identical(relationship_calls[[name]](X, 3L), one, info = info)
      expect_identical(with_portable_kernels(relationship_calls[[name]](X, 3L)), one, info = info)
    }
  }
})

test_that("the 512-bit panel kernel, the AVX2 kernel and the portable one give the same bits", {
  # Panels are 48 individuals against blocks of 8, tiles 192 x 384 individuals, slices
  # 2048 markers; 385 x 2049 and 193 x 4097 are large enough for a team of threads.
  set.seed(46)
  shapes <- list(c(1, 1), c(8, 63), c(47, 65), c(48, 64), c(49, 2047), c(191, 130), c(200, 2049),
                 c(385, 2049), c(193, 4097))
  for (shape in shapes) {
    X <- matrix(sample(c(-1, 0, 1, 2), shape[1] * shape[2], replace = TRUE), shape[1], shape[2])
    for (name in names(relationship_calls)) {
      info <- paste(name, shape[1], "x", shape[2])
      one <- relationship_calls[[name]](X, 1L)
      if (shape[1] > 1 || name != "cgrm")
        expect_equal(one, relationship_references[[name]](X), tolerance = 1e-13, info = info)
      for (threads in c(1L, 3L)) {
        expect_identical(relationship_calls[[name]](X, threads), one, info = paste(info, threads))
        expect_identical(with_avx2_kernels(relationship_calls[[name]](X, threads)), one, info = paste(info, threads))
        expect_identical(with_portable_kernels(relationship_calls[[name]](X, threads)), one,
                         info = paste(info, threads))
      }
    }
  }
})

test_that("the 512-bit panel kernel sums long runs of large codes past any 16-bit range", {
  # 385 individuals coded 2 at 9000 markers, then random: products of up to 36000.
  set.seed(47)
  X <- cbind(matrix(2, 385, 9000), random_genotypes(385, 100))
  X[1, ] <- -1
  for (name in names(relationship_calls)) {
    one <- relationship_calls[[name]](X, 2L)
    expect_equal(one, relationship_references[[name]](X), tolerance = 1e-12, info = name)
    expect_identical(with_avx2_kernels(relationship_calls[[name]](X, 1L)), one, info = name)
  }
})

test_that("long runs of large codes are summed past the 16-bit range", {
  # Two individuals with 40000 markers coded 2: their own product is 160000, far past
  # what a 16-bit sum holds.
  set.seed(44)
  m <- 40000
  X <- rbind(rep(2, m), rep(2, m), sample(c(-1, 0, 1), m, replace = TRUE), sample(c(-1, 0, 1), m, replace = TRUE))
  for (name in names(relationship_calls)) {
    one <- relationship_calls[[name]](X, 1L)
    expect_equal(one, relationship_references[[name]](X), tolerance = 1e-13, info = name)
    expect_identical(with_portable_kernels(relationship_calls[[name]](X, 2L)), one, info = name)
  }
})

test_that("other entries take the double route: fractions, codes outside -1..2, missing values", {
  # 42 rows: rows 41 and 42 fall past the last whole vector of four.
  set.seed(45)
  base <- random_genotypes(42, 120)
  cases <- list(fraction = list(at = c(3, 7), value = 0.5),
                large = list(at = c(42, 120), value = 3),
                small = list(at = c(1, 1), value = -2),
                near_integer = list(at = c(20, 60), value = 1 + 2^-20),
                int_min = list(at = c(41, 5), value = -2^31),
                huge = list(at = c(9, 11), value = 1e10))
  for (case in names(cases)) {
    X <- base
    X[cases[[case]]$at[1], cases[[case]]$at[2]] <- cases[[case]]$value
    for (name in names(relationship_calls)) {
      expected <- relationship_references[[name]](X)
      expect_equal(relationship_calls[[name]](X, 2L), expected, tolerance = 1e-12, info = paste(case, name))
      expect_equal(with_portable_kernels(relationship_calls[[name]](X, 2L)), expected, tolerance = 1e-12,
                   info = paste(case, name, "portable"))
    }
  }
  # A missing or infinite genotype spreads through its marker's centre into every entry.
  missing <- list(list(at = c(5, 9), value = NA), list(at = c(42, 9), value = NaN),
                  list(at = c(12, 100), value = Inf), list(at = c(41, 100), value = -Inf))
  for (k in seq_along(missing)) {
    X <- base
    X[missing[[k]]$at[1], missing[[k]]$at[2]] <- missing[[k]]$value
    for (name in names(relationship_calls))
      expect_true(all(is.na(relationship_calls[[name]](X, 2L))), info = paste(k, name))
  }
})

test_that("degenerate integer data give NaN as the double formulas do", {
  cases <- list(list(X = matrix(c(1, 0, -1), 1), names = "cgrm"),
                list(X = matrix(0, 4, 0), names = names(relationship_calls)),
                list(X = matrix(c(1, 1, 1, -1, -1, -1), 3), names = names(relationship_calls)))
  for (k in seq_along(cases))
    for (name in cases[[k]]$names)
      expect_true(all(is.nan(relationship_calls[[name]](cases[[k]]$X, 1L, 0.2))), info = paste(k, name))
})
