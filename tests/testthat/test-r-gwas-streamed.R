# The streamed mixed-model scan against the exact leave-one-chromosome-out scan
# of the eigen route and against REML written out.

# A structured, related sample: ten subpopulations drifted apart, families of
# four sharing half their genomes, ten chromosomes, a polygenic phenotype from
# 150 causal markers plus subpopulation means, and one planted marker.
streamed_data <- function(n = 600, m = 2000, seed = 11, planted = 0.35) {
  set.seed(seed)
  base <- runif(m, 0.05, 0.5)
  population <- rep(1:10, length.out = n / 2)
  parents <- matrix(0, n / 2, m)
  for (g in 1:10) {
    p <- rbeta(m, base * 9, (1 - base) * 9)
    rows <- which(population == g)
    parents[rows, ] <- rbinom(length(rows) * m, 2, rep(p, each = length(rows)))
  }
  # Each pair of parents (rows 2i - 1, 2i) has two children, each taking one
  # allele of every marker from each parent.
  allele <- function(x) rbinom(length(x), 1, x / 2)
  children <- do.call(rbind, lapply(seq_len(n / 4), function(i) {
    a <- parents[2 * i - 1, ]
    b <- parents[2 * i, ]
    rbind(allele(a) + allele(b), allele(a) + allele(b))
  }))
  X <- rbind(parents[seq_len(n / 2), ], children)[seq_len(n), ] - 1
  dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", seq_len(m)))
  groups <- c(population, rep(population[seq(1, n / 2, by = 2)], each = 2))[seq_len(n)]
  causal <- sample(m, 150)
  genetic <- as.vector(scale(X[, causal] %*% rnorm(150)))
  y <- sqrt(0.5) * genetic + 0.4 * rnorm(10)[groups] + sqrt(0.5) * rnorm(n)
  marker <- as.integer(min(777, m))
  y <- stats::setNames(y + planted * as.vector(scale(X[, marker])), rownames(X))
  list(X = X, y = y, causal = causal, marker = marker,
       map = data.frame(chromosome = rep(1:10, each = m / 10), position = rep(seq_len(m / 10), 10)))
}

# REML heritability and its standard error (from the curvature of the profile
# restricted likelihood in h2) for K = C C' / S, written out on the rotated data.
reml_h2 <- function(y, X) {
  C <- sweep(X, 2, colMeans(X))
  K <- tcrossprod(C) / (sum(C^2) / nrow(X))
  e <- eigen(K, symmetric = TRUE)
  ys <- drop(crossprod(e$vectors, y))
  Fs <- colSums(e$vectors)
  n <- length(y)
  restricted <- function(h2) {
    v <- h2 * e$values + (1 - h2)
    w <- 1 / v
    a <- sum(Fs^2 * w)
    r <- ys - Fs * sum(Fs * ys * w) / a
    R <- sum(w * r^2)
    -0.5 * ((n - 1) * log(R / (n - 1)) + sum(log(v)) + log(a))
  }
  best <- optimize(restricted, c(0.001, 0.999), maximum = TRUE, tol = 1e-8)$maximum
  step <- 1e-3
  curvature <- (restricted(best + step) - 2 * restricted(best) + restricted(best - step)) / step^2
  c(h2 = best, se = 1 / sqrt(-curvature))
}

test_that("multi-shift conjugate gradients solve every wanted shift, each column as if alone", {
  set.seed(8)
  n <- 60
  # Positive semi-definite of rank 20 (a relationship matrix of fewer markers than individuals).
  G <- matrix(rnorm(n * 20), n)
  A <- tcrossprod(G) / 20
  B <- matrix(rnorm(n * 3), n)
  shifts <- c(2, 0.05, 10, 0.3)
  cases <- list(all = matrix(TRUE, 4, 3),
                mixed = cbind(c(TRUE, TRUE, TRUE, TRUE), c(FALSE, FALSE, TRUE, FALSE), c(TRUE, FALSE, FALSE, TRUE)))
  for (wanted in cases) {
    solved <- lumbra:::shifted_gradients(function(D, columns) A %*% D, B, shifts, wanted, function(line) NULL,
                                         tolerance = 1e-10)
    for (s in seq_along(shifts)) {
      columns <- which(wanted[s, ])
      exact <- solve(A + diag(shifts[s], n), B[, columns, drop = FALSE])
      expect_identical(solved$members[[s]], columns)
      expect_equal(lumbra:::shifted_columns(solved, s, columns), exact, tolerance = 1e-8)
      expect_equal(lumbra:::shifted_columns(solved, s, columns, "product"), A %*% exact, tolerance = 1e-8)
    }
  }
  # Column by column without BLAS, whose blocking could depend on the number of columns.
  by_column <- function(D, columns) apply(D, 2, function(v) colSums(A * v))
  alone <- lumbra:::shifted_gradients(by_column, B[, 3, drop = FALSE], shifts, cases$mixed[, 3], function(line) NULL,
                                      tolerance = 1e-6)
  beside <- lumbra:::shifted_gradients(by_column, B, shifts, cases$mixed, function(line) NULL, tolerance = 1e-6)
  for (s in c(1, 4)) expect_identical(lumbra:::shifted_columns(beside, s, 3), lumbra:::shifted_columns(alone, s, 1))
  expect_warning(lumbra:::shifted_gradients(function(D, columns) A %*% D, B, shifts, cases$all, function(line) NULL,
                                            tolerance = 1e-14, most = 3L),
                 "stopped after 3 passes")
})

d <- streamed_data()
streamed <- gwas(d$y, d$X, kinship = "loco", map = d$map, route = "streamed", threads = 2)

test_that("the streamed scan agrees with the exact leave-one-chromosome-out scan and is calibrated", {
  exact <- gwas(d$y, d$X, kinship = "loco", map = d$map, threads = 2)
  expect_identical(attr(streamed, "route"), "streamed")
  expect_identical(attr(exact, "route"), "eigen")
  expect_identical(names(streamed), names(exact))
  expect_identical(names(attr(streamed, "null_model")), names(attr(exact, "null_model")))
  expect_gt(cor(streamed$log10_p, exact$log10_p), 0.99)
  expect_identical(which.max(streamed$log10_p), d$marker)
  expect_identical(which.max(exact$log10_p), d$marker)
  null <- setdiff(seq_len(ncol(d$X)), c(d$causal, d$marker))
  expect_lt(abs(genomic_inflation(streamed$p[null]) - 1), 0.05)
  reference <- reml_h2(d$y, d$X)
  expect_lt(abs(attr(streamed, "null_model")$h2[1] - reference[["h2"]]), reference[["se"]])
  expect_equal(streamed$log10_p, -log10(streamed$p), tolerance = 1e-10)
})

test_that("the streamed scan takes several phenotypes, missing values, covariates and a file", {
  set.seed(3)
  age <- stats::setNames(rnorm(nrow(d$X)), rownames(d$X))
  second <- d$y + age
  second[c(5, 40)] <- NA
  Y <- cbind(first = d$y, second = second)
  both <- gwas(Y, d$X, kinship = "loco", map = d$map, fixed = cbind(age = age), route = "streamed")
  alone <- gwas(second, d$X, kinship = "loco", map = d$map, fixed = cbind(age = age), route = "streamed")
  expect_identical(attr(both$second, "n"), nrow(d$X) - 2L)
  expect_equal(both$second$log10_p, alone$log10_p, tolerance = 1e-3)
  exact <- gwas(second, d$X, kinship = "loco", map = d$map, fixed = cbind(age = age))
  expect_gt(cor(alone$log10_p, exact$log10_p), 0.99)
  bed <- bed_genotypes(write_plink(tempfile("streamed"), d$X))
  expect_equal(gwas(d$y, bed, kinship = "loco", map = d$map, route = "streamed", threads = 3)$log10_p,
               streamed$log10_p, tolerance = 1e-6)
})

test_that("the streamed route reports its passes and refuses what it cannot fit", {
  small <- streamed_data(n = 120, m = 400, seed = 2)
  expect_output(gwas(small$y, small$X, kinship = "loco", map = small$map, route = "streamed", verbose = TRUE),
                "streamed scan, pass 1: Haseman-Elston heritability")
  needs <- "`route` \"streamed\" needs `kinship` \"loco\" (a given kinship matrix keeps the eigen route), no `dominance`, no `incidence` and `test` \"p3d\""
  expect_error(gwas(small$y, small$X, kinship = genomic_relationship(small$X), route = "streamed"), needs,
               fixed = TRUE)
  expect_error(gwas(small$y, small$X, kinship = "loco", map = small$map, route = "streamed", dominance = TRUE),
               needs, fixed = TRUE)
  one <- transform(small$map, chromosome = 1)
  expect_error(gwas(small$y, small$X, kinship = "loco", map = one, route = "streamed"),
               "needs markers on at least two chromosomes; the markers used lie on chromosome 1 only", fixed = TRUE)
  lopsided <- transform(small$map, chromosome = c(rep(1, 300), rep(2, 100)))
  expect_warning(gwas(small$y, small$X, kinship = "loco", map = lopsided, route = "streamed"),
                 "chromosome 1 holds 300 of the 400 markers used")
  set.seed(4)
  expect_warning(gwas(stats::setNames(rnorm(nrow(small$X)), rownames(small$X)), small$X, kinship = "loco", map = small$map, route = "streamed"),
                 "the heritability estimate lies at the boundary 0")
  expect_error(gwas(small$y, small$X, kinship = "loco", map = small$map, route = "fast"),
               "`route` must be one of \"auto\", \"eigen\", \"streamed\"", fixed = TRUE)
})

test_that("the streamed scan agrees with BOLT-LMM's infinitesimal model", {
  skip_if(!nzchar(Sys.which("bolt")), "BOLT-LMM is not installed")
  dir <- tempfile("bolt")
  dir.create(dir)
  prefix <- write_plink(file.path(dir, "d"), d$X, map = transform(d$map, marker = colnames(d$X)))
  fam <- utils::read.table(paste0(prefix, ".fam"))
  fam[, 6] <- d$y
  utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  stats <- file.path(dir, "stats.txt")
  system2("bolt", c(paste0("--bfile=", prefix), "--phenoUseFam", "--lmmInfOnly", "--LDscoresUseChip",
                    "--numThreads=2", paste0("--statsFile=", stats)), stdout = FALSE, stderr = FALSE)
  theirs <- utils::read.table(stats, header = TRUE)
  # Their p-values are printed to two digits; the statistic from BETA / SE keeps more.
  their_score <- -stats::pchisq((theirs$BETA / theirs$SE)^2, 1, lower.tail = FALSE, log.p = TRUE) / log(10)
  ours <- streamed$log10_p[match(theirs$SNP, streamed$marker)]
  expect_gt(cor(their_score, ours), 0.99)
  expect_identical(theirs$SNP[order(-their_score)][1:2], streamed$marker[order(-streamed$log10_p)][1:2])
})

test_that("future = TRUE spreads the streamed tests over the plan with the plain call's bits", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  small <- streamed_data(n = 200, m = 600, seed = 4)
  Y <- cbind(a = small$y, b = rev(small$y))
  rownames(Y) <- names(small$y)
  Y[3, 2] <- NA
  bed <- bed_genotypes(write_plink(tempfile("streamed"), small$X))
  scan <- function(genotypes, future) gwas(Y, genotypes, kinship = "loco", map = small$map, route = "streamed",
                                           future = future, chunk_size = 70, threads = 2)
  plain <- list(matrix = scan(small$X, FALSE), file = scan(bed, FALSE))
  # The null model records its method, whose likelihood is never evaluated.
  model <- attr(plain$file$a, "null_model")
  expect_identical(attr(model, "method"), "monte carlo reml")
  expect_true(all(is.na(model$loglik)))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  spread <- list(matrix = scan(small$X, TRUE), file = scan(bed, TRUE))
  for (source in names(plain)) for (j in colnames(Y)) {
    expect_identical(spread[[source]][[j]]$p_value, plain[[source]][[j]]$p_value)
    expect_identical(spread[[source]][[j]]$beta, plain[[source]][[j]]$beta)
  }
})
