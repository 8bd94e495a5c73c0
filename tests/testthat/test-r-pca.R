# Principal components by both methods against the eigendecomposition of the
# centred genotypes' cross-product written out in R.

# Sine of the largest principal angle between the column spaces of A and B.
largest_angle_sine <- function(A, B) {
  qa <- qr.Q(qr(A))
  qb <- qr.Q(qr(B))
  max(svd(qb - qa %*% crossprod(qa, qb))$d)
}

# Structured genotypes: three subpopulations drifted apart, so that the leading
# components stand out from the rest.
structured_genotypes <- function(n = 300, m = 600, seed = 2) {
  set.seed(seed)
  base <- runif(m, 0.1, 0.5)
  group <- rep(1:3, length.out = n)
  X <- matrix(0, n, m)
  for (g in 1:3) {
    p <- rbeta(m, base * 9, (1 - base) * 9)
    X[group == g, ] <- rbinom(sum(group == g) * m, 2, rep(p, each = sum(group == g))) - 1
  }
  dimnames(X) <- list(paste0("i", 1:n), paste0("m", 1:m))
  X
}

test_that("both methods span the leading eigenvectors of CC', with the sign rule and loadings", {
  X <- structured_genotypes()
  C <- sweep(X, 2, colMeans(X))
  e <- eigen(tcrossprod(C), symmetric = TRUE)
  bed <- bed_genotypes(write_plink(tempfile("pca"), X))
  cases <- list(list(label = "eigen", genotypes = X, method = "eigen", k = 4),
                list(label = "randomized", genotypes = X, method = "randomized", k = 4),
                list(label = "randomized, one", genotypes = X, method = "randomized", k = 1),
                list(label = "randomized, many", genotypes = X, method = "randomized", k = 12),
                list(label = "file, randomized", genotypes = bed, method = "randomized", k = 4),
                list(label = "file, eigen", genotypes = bed, method = "eigen", k = 4))
  for (case in cases) {
    k <- case$k
    pcs <- principal_components(case$genotypes, k, method = case$method, threads = 2)
    expect_lt(largest_angle_sine(pcs, e$vectors[, seq_len(k)]), 1e-6, label = case$label)
    expect_equal(attr(pcs, "variance"), e$values[seq_len(k)] / (nrow(X) - 1), tolerance = 1e-9,
                 label = case$label)
    expect_equal(attr(pcs, "share"), e$values[seq_len(k)] / sum(C^2), tolerance = 1e-9, label = case$label)
    expect_identical(attr(pcs, "method"), case$method)
    largest <- apply(pcs, 2, function(u) u[which.max(abs(u))])
    expect_true(all(largest > 0), label = case$label)
    loadings <- attr(pcs, "loadings")
    expect_identical(dim(loadings), c(ncol(X), as.integer(k)))
    expect_equal(unname(C %*% loadings), unname(pcs[, seq_len(k)]), tolerance = 1e-7, ignore_attr = TRUE,
                 label = case$label)
    expect_equal(unname(crossprod(loadings)), diag(k), tolerance = 1e-7, label = case$label)
    expect_identical(rownames(pcs), rownames(X))
  }
  exact <- principal_components(X, 4, method = "eigen")
  expect_equal(principal_components(bed, 4, method = "randomized"), exact, tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("the randomized method leaves the session's random numbers alone and warns when it stops early", {
  X <- structured_genotypes(60, 200)
  set.seed(7)
  before <- .Random.seed
  first <- principal_components(X, 3, method = "randomized")
  expect_identical(.Random.seed, before)
  expect_identical(principal_components(X, 3, method = "randomized"), first)
  expect_warning(principal_components(X, 3, method = "randomized", max_passes = 1),
                 "the randomized method stopped after 1 passes")
  expect_error(principal_components(X, 3, method = "lanczos"),
               "`method` must be one of \"auto\", \"eigen\", \"randomized\", not lanczos", fixed = TRUE)
})

test_that("principal_components treats missing calls alike for a matrix and a file and takes the marker filters", {
  set.seed(17)
  X <- matrix(sample(-1:1, 60 * 80, TRUE), 60, 80, dimnames = list(paste0("i", 1:60), paste0("m", 1:80)))
  X[sample(length(X), 200)] <- NA
  prefix <- tempfile("pcs")
  write_plink(prefix, X)
  bed <- bed_genotypes(prefix)
  imputed <- X
  for (j in seq_len(ncol(X))) imputed[is.na(X[, j]), j] <- mean(X[, j], na.rm = TRUE)
  # The components written out: the leading eigenvectors of the centred, imputed codes' CC'.
  written <- function(Z, k) {
    C <- sweep(Z, 2, colMeans(Z))
    e <- eigen(tcrossprod(C), symmetric = TRUE)
    abs(e$vectors[, seq_len(k)])
  }
  scaled <- function(p) {
    p <- matrix(as.vector(p), nrow(p))
    abs(sweep(p, 2, sqrt(colSums(p^2)), "/"))
  }
  for (genotypes in list(X, bed))
    expect_equal(unname(scaled(principal_components(genotypes, 3))), written(imputed, 3), tolerance = 1e-6)
  frequency <- (colMeans(X, na.rm = TRUE) + 1) / 2
  keep <- pmin(frequency, 1 - frequency) >= 0.3
  for (genotypes in list(X, bed)) {
    pcs <- principal_components(genotypes, 2, min_maf = 0.3)
    expect_identical(rownames(attr(pcs, "loadings")), colnames(X)[keep])
    expect_equal(unname(scaled(pcs)), written(imputed[, keep], 2), tolerance = 1e-6)
  }
  expect_equal(principal_components(X, 2, method = "randomized", min_maf = 0.3),
               principal_components(X, 2, method = "eigen", min_maf = 0.3), tolerance = 1e-5, ignore_attr = TRUE)
  # A marker without calls is left out alike, by either method, filters or not.
  X[, 5] <- NA
  write_plink(prefix, X)
  bed <- bed_genotypes(prefix)
  for (method in c("eigen", "randomized"))
    for (genotypes in list(X, bed)) {
      pcs <- principal_components(genotypes, 2, method = method)
      expect_identical(rownames(attr(pcs, "loadings")), colnames(X)[-5])
      expect_equal(unname(scaled(pcs)), written(imputed[, -5], 2), tolerance = 1e-5)
    }
})

test_that("the products with centred genotypes match the formulas for files, matrices, row subsets and missing calls", {
  set.seed(5)
  # 1030 individuals: several tiles of rows and a ragged last one; 300 markers:
  # more than one block.
  n <- 1030
  m <- 300
  X <- matrix(sample(-1:1, n * m, replace = TRUE), n, m, dimnames = list(paste0("i", 1:n), paste0("m", 1:m)))
  X[sample(n * m, 2000)] <- NA
  X[, 7] <- NA
  X[-(1:3), 8] <- NA
  prefix <- write_plink(file.path(withr::local_tempdir(), "d"), X)
  g <- bed_genotypes(prefix)
  product <- function(source, columns, rows, V, kind) lumbra:::centred_product(source, columns, rows, V, kind, 3L)
  cases <- list(
    list(columns = 1:m, rows = 1:n),
    list(columns = c(250:300, 1:20), rows = c(n:500, 3)),
    list(columns = 5:9, rows = 2:1029))
  for (case in cases) {
    # A missing call is its marker's mean over all individuals, then the
    # individuals read are centred.
    filled <- colMeans(X, na.rm = TRUE)
    filled[is.nan(filled)] <- 0
    B <- unname(X[case$rows, case$columns, drop = FALSE])
    B[is.na(B)] <- filled[case$columns][col(B)[is.na(B)]]
    mu <- colMeans(B)
    C <- sweep(B, 2, mu)
    V <- matrix(rnorm(nrow(C) * 3), nrow(C))
    W <- matrix(rnorm(ncol(C) * 2), ncol(C))
    for (source in list(g, X + 0)) {
      cross <- product(source, case$columns, case$rows, V, "cross")
      expect_equal(cross$product, crossprod(C, V), tolerance = 1e-12)
      expect_equal(cross$means, mu, tolerance = 1e-12)
      expect_equal(cross$squares, colSums(C^2), tolerance = 1e-12)
      expect_equal(product(source, case$columns, case$rows, W, "times")$product, C %*% W, tolerance = 1e-12)
      expect_equal(product(source, case$columns, case$rows, V, "square")$product, C %*% crossprod(C, V),
                   tolerance = 1e-12)
    }
  }
  expect_error(product(g, 1:3, 1:n, matrix(0, n - 1, 2), "square"), "does not conform")
  expect_error(product(g, 1:3, 1:n, matrix(0, n, 2), "times"), "does not conform")
})

test_that("the leave-one-out products sum each segment's C_s C_s' V over the segments a column keeps", {
  set.seed(6)
  n <- 1030
  m <- 300
  X <- matrix(sample(-1:1, n * m, replace = TRUE), n, m, dimnames = list(paste0("i", 1:n), paste0("m", 1:m)))
  X[sample(n * m, 1500)] <- NA
  g <- bed_genotypes(write_plink(file.path(withr::local_tempdir(), "d"), X))
  filled <- colMeans(X, na.rm = TRUE)
  # Segments of 140, 0, 100 and 60 markers (an empty one too); a column keeps all (0) or leaves one out.
  columns <- c(161:300, 1:100, 101:160)
  sizes <- c(140L, 0L, 100L, 60L)
  segment <- rep(seq_along(sizes), sizes)
  cases <- list(list(rows = 1:n, left_out = c(0L, 1L, 3L, 4L, 2L)),
                list(rows = c(n:400, 7), left_out = c(3L, 3L)),
                list(rows = 2:1029, left_out = c(1L, 1L, 1L)))
  for (case in cases) {
    B <- unname(X[case$rows, columns])
    B[is.na(B)] <- filled[columns][col(B)[is.na(B)]]
    C <- sweep(B, 2, colMeans(B))
    V <- matrix(rnorm(nrow(C) * length(case$left_out)), nrow(C))
    expected <- sapply(seq_along(case$left_out), function(j) {
      kept <- segment != case$left_out[j]
      C[, kept, drop = FALSE] %*% crossprod(C[, kept, drop = FALSE], V[, j])
    })
    # Squares of a segment that every column leaves out are not read.
    unread <- segment %in% setdiff(seq_along(sizes), unlist(lapply(case$left_out, function(s) setdiff(seq_along(sizes), s))))
    squares <- ifelse(unread, NA, colSums(C^2))
    reads <- list(list(source = g, rows = case$rows), list(source = X + 0, rows = case$rows))
    if (identical(case$rows, 1:n)) reads <- c(reads, list(list(source = g, rows = NULL)))
    for (read in reads) {
      found <- lumbra:::left_out_product(read$source, columns, read$rows, V, sizes, case$left_out, 3L)
      expect_equal(found$product, expected, tolerance = 1e-12)
      expect_equal(found$squares, squares, tolerance = 1e-12)
    }
  }
  V <- matrix(0, n, 2)
  for (source in list(g, X + 0)) {
    expect_error(lumbra:::left_out_product(source, columns, 1:n, V, c(140L, 100L), c(0L, 1L), 1L),
                 "segment sizes do not add up to the markers read")
    expect_error(lumbra:::left_out_product(source, columns, 1:n, V, sizes, c(0L, 5L), 1L),
                 "a segment left out is not one of the segments")
    expect_error(lumbra:::left_out_product(source, columns, 1:n, V, sizes, 0L, 1L),
                 "one segment left out per column is needed")
    expect_error(lumbra:::left_out_product(source, columns, 1:n, V[-1, ], sizes, c(0L, 1L), 1L), "does not conform")
  }
})
