# The mixed-model scan against the P3D method written out in R: REML by
# optimising the restricted likelihood directly, then generalised least
# squares per marker with solve().

mixed_data <- function(n = 80, m = 30, seed = 4, scale = 1) {
  sim <- simulate_data(n = n, m = m, n_causal = 3, h2 = 0.6, seed = seed)
  list(X = sim$genotypes, y = sim$y * scale, map = sim$map, K = genomic_relationship(sim$genotypes))
}

# Restricted log-likelihood of y ~ N(F b, s2 (K + delta I)) with s2 profiled.
reference_reml <- function(y, F, K) {
  n <- length(y)
  nu <- n - ncol(F)
  restricted <- function(log_delta) {
    H <- K + exp(log_delta) * diag(n)
    Hi <- solve(H)
    A <- t(F) %*% Hi %*% F
    r <- y - F %*% solve(A, t(F) %*% Hi %*% y)
    R <- drop(t(r) %*% Hi %*% r)
    log_det <- function(M) as.numeric(determinant(M)$modulus)
    -0.5 * (nu * log(2 * pi * R / nu) + nu + log_det(H) + log_det(A) - log_det(crossprod(F)))
  }
  best <- optimize(restricted, c(-15, 15), maximum = TRUE, tol = 1e-12)
  delta <- exp(best$maximum)
  Hi <- solve(K + delta * diag(n))
  A <- t(F) %*% Hi %*% F
  r <- y - F %*% solve(A, t(F) %*% Hi %*% y)
  sigma_g2 <- drop(t(r) %*% Hi %*% r) / nu
  list(sigma_g2 = sigma_g2, sigma_e2 = delta * sigma_g2, loglik = best$objective, Hi = Hi)
}

reference_scan <- function(y, F, X, Hi) {
  n <- length(y)
  sapply(seq_len(ncol(X)), function(j) {
    Z <- cbind(F, X[, j])
    A <- t(Z) %*% Hi %*% Z
    b <- solve(A, t(Z) %*% Hi %*% y)
    r <- y - Z %*% b
    s2 <- drop(t(r) %*% Hi %*% r) / (n - ncol(Z))
    t <- b[ncol(Z)] / sqrt(s2 * solve(A)[ncol(Z), ncol(Z)])
    -log10(2 * pt(-abs(t), n - ncol(Z)))
  })
}

test_that("variance components and -log10 p are those of REML and GLS written out", {
  d <- mixed_data()
  set.seed(2)
  covariate <- stats::setNames(rnorm(nrow(d$X)), rownames(d$X))
  cases <- list(
    list(label = "intercept", y = d$y, K = d$K, fixed = NULL),
    list(label = "large scale", y = d$y * 1e4, K = d$K, fixed = NULL),
    list(label = "small scale, scaled kinship", y = d$y * 1e-3, K = d$K * 50, fixed = NULL),
    list(label = "covariate", y = d$y + covariate, K = d$K, fixed = cbind(age = covariate)))
  for (case in cases) {
    F <- cbind(rep(1, length(case$y)), case$fixed)
    ref <- reference_reml(case$y, F, case$K)
    scan <- gwas(case$y, d$X, fixed = case$fixed, kinship = case$K)
    model <- attr(scan, "null_model")
    expect_equal(model$sigma_g2, ref$sigma_g2, tolerance = 1e-4, label = case$label)
    expect_equal(model$sigma_e2, ref$sigma_e2, tolerance = 1e-4, label = case$label)
    expect_equal(model$h2, ref$sigma_g2 / (ref$sigma_g2 + ref$sigma_e2), tolerance = 1e-4)
    expect_equal(model$loglik, ref$loglik, tolerance = 1e-8, label = case$label)
    expect_equal(scan$log10_p, reference_scan(case$y, F, d$X, ref$Hi), tolerance = 1e-6,
                 label = case$label)
    expect_equal(attr(scan, "lambda"), genomic_inflation(scan$p), tolerance = 1e-10)
  }
})

test_that("the eigen rotation equals the inverse Cholesky transform", {
  d <- mixed_data()
  for (dominance in c(FALSE, TRUE)) {
    scan <- gwas(d$y, d$X, kinship = d$K, dominance = dominance)
    model <- attr(scan, "null_model")
    V <- model$sigma_g2 * d$K + model$sigma_e2 * diag(nrow(d$K))
    by_chol <- gwas(d$y, d$X, transform = backsolve(chol(V), diag(nrow(V)), transpose = TRUE),
                    dominance = dominance)
    columns <- c("estimate", "se", "t", "log10_p", if (dominance) c("dominance_estimate", "dominance_log10_p"))
    for (column in columns) expect_equal(scan[[column]], by_chol[[column]], tolerance = 1e-10)
  }
})

test_that("rrBLUP's mixed.solve and GWAS(P3D = TRUE) agree", {
  skip_if_not_installed("rrBLUP")
  d <- mixed_data(n = 100, m = 40)
  scan <- gwas(d$y, d$X, kinship = d$K)
  model <- attr(scan, "null_model")
  peer <- rrBLUP::mixed.solve(d$y, K = d$K)
  expect_equal(c(model$sigma_g2, model$sigma_e2), c(peer$Vu, peer$Ve), tolerance = 1e-4)
  expect_equal(model$loglik, peer$LL, tolerance = 1e-6)
  geno <- data.frame(marker = colnames(d$X), chrom = d$map$chromosome, pos = d$map$position,
                     t(d$X), check.names = FALSE)
  capture.output(peer_scan <- rrBLUP::GWAS(data.frame(gid = rownames(d$X), y = d$y), geno, K = d$K,
                                           min.MAF = 0, P3D = TRUE, plot = FALSE))
  expect_equal(scan$log10_p[match(peer_scan$marker, scan$marker)], peer_scan$y, tolerance = 1e-4)
})

test_that("missing phenotypes drop their rows and columns of kinship and fixed", {
  d <- mixed_data()
  y <- d$y
  y[c(3, 10, 41)] <- NA
  keep <- !is.na(y)
  age <- stats::setNames(seq_along(y) / 10, names(y))
  scan <- gwas(y, d$X, fixed = cbind(age = age), kinship = d$K)
  alone <- gwas(y[keep], d$X[keep, ], fixed = cbind(age = age[keep]), kinship = d$K[keep, keep])
  expect_equal(scan$log10_p, alone$log10_p, tolerance = 1e-10)
  expect_equal(attr(scan, "null_model"), attr(alone, "null_model"), tolerance = 1e-10)
  expect_identical(attr(scan, "n"), sum(keep))
})

test_that("several phenotypes give one scan each, alone or sharing the rotation", {
  d <- mixed_data()
  Y <- cbind(first = d$y, second = rev(d$y) * 3, third = d$y^2)
  Y[5, "third"] <- NA
  scans <- gwas(Y, d$X, kinship = d$K)
  expect_s3_class(scans, "lumbra_gwas_list")
  expect_identical(names(scans), colnames(Y))
  for (name in colnames(Y)) {
    alone <- gwas(Y[, name], d$X, kinship = d$K)
    expect_equal(scans[[name]]$log10_p, alone$log10_p, tolerance = 1e-10)
    expect_equal(attr(scans[[name]], "null_model"), attr(alone, "null_model"), tolerance = 1e-10)
  }
  expect_identical(gwas(as.data.frame(Y), d$X)$second$p, gwas(Y[, 2], d$X)$p)
  expect_output(print(scans), "== second ==")
  expect_output(print(summary(scans)), "Null model (REML)", fixed = TRUE)
  with_null_device({
    expect_invisible(plot(scans))
    expect_invisible(plot(scans, phenotypes = 2, type = "qq"))
  })
  expect_error(plot(scans, phenotypes = "fourth"), "`phenotypes` must name phenotypes")
})

test_that("leave one chromosome out: a chromosome's own markers stay out of its kinship", {
  sim <- simulate_data(n = 70, m = 60, n_causal = 3, chromosomes = 3, seed = 9)
  scan <- gwas(sim$y, sim$genotypes, map = sim$map, kinship = "loco")
  models <- attr(scan, "null_model")
  expect_identical(nrow(models), 3L)
  on_first <- sim$map$chromosome == sim$map$chromosome[1]
  by_hand <- gwas(sim$y, sim$genotypes[, on_first],
                  kinship = genomic_relationship(sim$genotypes[, !on_first]))
  expect_equal(scan$log10_p[on_first], by_hand$log10_p, tolerance = 1e-6)
  expect_equal(models[1, c("sigma_g2", "sigma_e2")], attr(by_hand, "null_model")[, c("sigma_g2", "sigma_e2")],
               tolerance = 1e-6, ignore_attr = TRUE)
  expect_error(gwas(sim$y, sim$genotypes, kinship = "loco"), "needs a `map`")
  # Covariates are settled once, not once per chromosome.
  messages <- character(0)
  withCallingHandlers(gwas(sim$y, sim$genotypes, map = sim$map, kinship = "loco", fixed = cbind(a = 1:70, b = 2 * (1:70)),
                           ids = "position"),
                      warning = function(w) { messages <<- c(messages, conditionMessage(w)); invokeRestart("muffleWarning") })
  expect_identical(length(messages), 1L)
})

test_that("a kinship that is no relationship matrix is refused by name", {
  d <- mixed_data(n = 30, m = 40)
  K <- d$K
  asymmetric <- K
  asymmetric[1, 2] <- asymmetric[1, 2] + 0.5
  with_na <- K
  with_na[2, 2] <- NA
  indefinite <- K - 0.5 * diag(30)
  with_inf <- K
  with_inf[3, 1] <- Inf
  cases <- list(
    list(K = asymmetric, msg = "`kinship` is not symmetric"),
    list(K = unname(K[-1, -1]), msg = "`kinship` has 29 rows and columns, `y` has 30 entries"),
    list(K = K[, -1], msg = "`kinship` must be square"),
    list(K = with_na, msg = "`kinship` has 1 missing values"),
    list(K = with_inf, msg = "`kinship` has a non-finite value (Inf) at row 3, column 1"),
    list(K = indefinite, msg = "`kinship` is not positive semi-definite"),
    list(K = matrix(0, 30, 30), msg = "`kinship` is all zero"),
    list(K = "all", msg = "`kinship` must be a numeric matrix"))
  expect_equal(gwas(d$y, d$X, kinship = Matrix::Matrix(K))$log10_p, gwas(d$y, d$X, kinship = K)$log10_p)
  for (case in cases) expect_error(gwas(d$y, d$X, kinship = case$K), case$msg, fixed = TRUE)
  expect_error(gwas(d$y, d$X, kinship = K, transform = diag(30)), "either `transform` or `kinship`")
  # The genomic matrix of centred markers is singular (rank n - 1) and works.
  expect_lt(min(eigen(K, symmetric = TRUE, only.values = TRUE)$values), 1e-10)
  expect_true(all(is.finite(gwas(d$y, d$X, kinship = K)$log10_p)))
})

test_that("with an incidence the kinship of the genotyped rows is spread to the observations", {
  d <- mixed_data(n = 40, m = 10)
  ids <- rep(rownames(d$X), each = 2)
  set.seed(5)
  y <- as.vector(d$X[ids, 1] + rnorm(80))
  by_incidence <- gwas(y, d$X, incidence = ids, kinship = d$K)
  expanded <- gwas(y, unname(d$X[ids, ]), kinship = unname(d$K[ids, ids]))
  expect_equal(by_incidence$log10_p, expanded$log10_p, tolerance = 1e-8)
  expect_equal(attr(by_incidence, "null_model"), attr(expanded, "null_model"), tolerance = 1e-8)
})

test_that("kinship rows follow the individuals' names", {
  d <- mixed_data(n = 40, m = 10)
  reference <- gwas(d$y, d$X, kinship = d$K)
  shuffled <- sample(40)
  expect_equal(gwas(d$y, d$X, kinship = d$K[shuffled, shuffled])$log10_p, reference$log10_p,
               tolerance = 1e-10)
  renamed <- d$K
  dimnames(renamed) <- list(paste0("other", 1:40), paste0("other", 1:40))
  expect_error(gwas(d$y, d$X, kinship = renamed),
               "`genotypes`, `y` and `kinship` have no individuals in common (`genotypes`: \"ID1\"", fixed = TRUE)
})

test_that("principal components are the leading scores of the centred genotypes", {
  X <- small_genotypes(40, 60)
  pcs <- principal_components(X, 3)
  reference <- prcomp(X, center = TRUE, scale. = FALSE)
  expect_identical(colnames(pcs), c("PC1", "PC2", "PC3"))
  expect_equal(abs(unname(pcs)), abs(unname(reference$x[, 1:3])), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(attr(pcs, "variance"), reference$sdev[1:3]^2, tolerance = 1e-8)
  y <- stats::setNames(X[, 1] + rnorm(40), rownames(X))
  expect_equal(gwas(y, X, n_pcs = 2)$p, gwas(y, X, fixed = pcs[, 1:2])$p, tolerance = 1e-8)
  expect_error(principal_components(X, 0), "`k` must be at least 1")
})

test_that("observations with a missing covariate are left out with their y and kinship rows", {
  d <- mixed_data()
  n <- nrow(d$X)
  set.seed(8)
  age <- rnorm(n)
  group <- factor(sample(c("a", "b", "c"), n, TRUE))
  age[c(4, 17)] <- NA
  group[c(17, 30)] <- NA
  y <- d$y
  y[50] <- NA
  frame <- data.frame(age = age, group = group, row.names = rownames(d$X))
  numeric_fixed <- cbind(age = age, weight = seq_len(n) / n)
  rownames(numeric_fixed) <- rownames(d$X)
  by_age <- !is.na(age) & !is.na(y)
  by_both <- by_age & !is.na(group)
  complete_frame <- frame[by_both, ]
  cases <- list(
    list(label = "matrix", fixed = numeric_fixed, keep = by_age, alone = numeric_fixed[by_age, ]),
    list(label = "data frame", fixed = as.data.frame(numeric_fixed), keep = by_age, alone = numeric_fixed[by_age, ]),
    list(label = "formula", fixed = ~ age + group, data = frame, keep = by_both, alone = ~ age + group,
         alone_data = complete_frame))
  for (case in cases) for (kinship in list(NULL, d$K)) {
    keep <- case$keep
    label <- paste(case$label, if (is.null(kinship)) "plain" else "kinship")
    scan <- gwas(y, d$X, fixed = case$fixed, data = case$data, kinship = kinship)
    alone <- gwas(y[keep], d$X[keep, ], fixed = case$alone, data = case$alone_data,
                  kinship = if (is.null(kinship)) NULL else kinship[keep, keep])
    expect_equal(scan$log10_p, alone$log10_p, tolerance = 1e-10, label = label)
    expect_equal(attr(scan, "null_model"), attr(alone, "null_model"), tolerance = 1e-10, label = label)
    expect_identical(attr(scan, "n"), sum(keep), label = label)
  }
  expect_error(gwas(d$y, d$X, fixed = numeric_fixed, transform = diag(n)),
               "`fixed` has 2 rows with missing values; with a `transform` they cannot be left out", fixed = TRUE)
})

test_that("the progress line covers the pass that builds the leave-one-out matrices", {
  sim <- simulate_data(n = 40, m = 30, n_causal = 2, chromosomes = 3, seed = 2)
  text <- paste(capture.output(invisible(gwas(sim$y, sim$genotypes, map = sim$map, kinship = "loco",
                                              verbose = TRUE))), collapse = "\n")
  expect_match(text, "| 100%  30/30 markers into the relationship matrices", fixed = TRUE)
  expect_match(text, "| 100%  30/30 markers  elapsed", fixed = TRUE)
  expect_identical(lengths(regmatches(text, gregexpr("\n", text))), 1L)
})

test_that("principal components of a .bed file equal those of its genotypes up to sign", {
  X <- genotypes_with_missing(40, 70, missing = 0)
  imputed <- genotypes_with_missing(40, 70, missing = 0.1, seed = 3)
  imputed[, 5] <- 1
  cases <- list(list(label = "complete", X = X, in_memory = X),
                list(label = "missing calls", X = imputed, in_memory = impute_column_means(imputed)))
  for (case in cases) {
    bed <- bed_genotypes(write_plink(tempfile("pcs"), case$X))
    from_file <- principal_components(bed, 4, threads = 2)
    reference <- principal_components(case$in_memory, 4)
    signs <- sign(colSums(from_file * reference))
    expect_equal(from_file, reference * rep(signs, each = nrow(reference)), tolerance = 1e-8, label = case$label)
    expect_identical(rownames(from_file), rownames(case$X))
  }
  bed <- bed_genotypes(write_plink(tempfile("pcs"), X))
  y <- stats::setNames(X[, 3] + rnorm(40), rownames(X))
  expect_equal(gwas(y, bed, n_pcs = 2)$log10_p, gwas(y, X, n_pcs = 2)$log10_p, tolerance = 1e-8)
  expect_error(principal_components(bed, 40), "`k` must be at least 1 and at most 39, not 40", fixed = TRUE)
})

# The exact test written out: for every marker the restricted likelihood of
# y ~ N(F b + x g, s2 (K + delta I)) maximised over log delta by a fine grid and
# optimize() between the best point's neighbours, then the t-test at that delta.
reference_exact <- function(y, F, X, K) {
  n <- length(y)
  log_det <- function(M) as.numeric(determinant(M)$modulus)
  fit_at <- function(log_delta, Z) {
    Hi <- solve(K + exp(log_delta) * diag(n))
    A <- t(Z) %*% Hi %*% Z
    b <- solve(A, t(Z) %*% Hi %*% y)
    r <- y - Z %*% b
    nu <- n - ncol(Z)
    R <- drop(t(r) %*% Hi %*% r)
    list(loglik = -0.5 * (nu * log(2 * pi * R / nu) + nu - log_det(Hi) + log_det(A)),
         t = b[ncol(Z)] / sqrt(R / nu * solve(A)[ncol(Z), ncol(Z)]), nu = nu)
  }
  centre <- log(mean(eigen(K, symmetric = TRUE, only.values = TRUE)$values))
  grid <- centre + seq(-12, 12, by = 0.25)
  t(sapply(seq_len(ncol(X)), function(j) {
    Z <- cbind(F, X[, j])
    objective <- function(ld) fit_at(ld, Z)$loglik
    values <- vapply(grid, objective, 0)
    best <- which.max(values)
    found <- optimize(objective, grid[c(max(best - 1, 1), min(best + 1, length(grid)))], maximum = TRUE,
                      tol = 1e-12)
    log_delta <- if (found$objective >= values[best]) found$maximum else grid[best]
    fit <- fit_at(log_delta, Z)
    c(log10_p = -(pt(-abs(fit$t), fit$nu, log.p = TRUE) + log(2)) / log(10), h2 = 1 / (1 + exp(log_delta)))
  }))
}

test_that("test = \"exact\" re-estimates delta per marker as REML written out does", {
  d <- mixed_data(n = 70, m = 12)
  set.seed(5)
  covariate <- stats::setNames(rnorm(nrow(d$X)), rownames(d$X))
  large <- d$y + 1.5 * d$X[, 4]
  cases <- list(
    list(label = "intercept", y = d$y, K = d$K, fixed = NULL),
    list(label = "large effect", y = large, K = d$K, fixed = NULL),
    list(label = "large scale", y = d$y * 1e4, K = d$K * 50, fixed = NULL),
    list(label = "covariate", y = d$y + covariate, K = d$K, fixed = cbind(age = covariate)))
  for (case in cases) {
    F <- cbind(rep(1, length(case$y)), case$fixed)
    ref <- reference_exact(case$y, F, d$X, case$K)
    scan <- gwas(case$y, d$X, fixed = case$fixed, kinship = case$K, test = "exact")
    expect_lt(max(abs(scan$log10_p - ref[, "log10_p"])), 1e-5, label = case$label)
    expect_lt(max(abs(scan$h2 - ref[, "h2"])), 1e-5, label = case$label)
    expect_equal(-log10(scan$p), scan$log10_p, tolerance = 1e-10, label = case$label)
  }
  # The large-effect marker takes variance from the polygenic term: P3D keeps the
  # null ratio and understates it.
  p3d <- gwas(large, d$X, kinship = d$K)
  exact <- gwas(large, d$X, kinship = d$K, test = "exact")
  expect_gt(exact$log10_p[4], p3d$log10_p[4])
  expect_lt(exact$h2[4], attr(exact, "null_model")$h2)
  expect_equal(attr(exact, "null_model"), attr(p3d, "null_model"))
})

test_that("the exact test is the same on any thread count, from a file, per chromosome and with gaps", {
  d <- mixed_data(n = 60, m = 40)
  X <- d$X
  X[, 7] <- 0
  y <- d$y
  y[c(3, 9)] <- NA
  one <- gwas(y, X, kinship = d$K, test = "exact", threads = 1)
  expect_identical(gwas(y, X, kinship = d$K, test = "exact", threads = 3), one)
  expect_true(is.na(one$log10_p[7]) && is.na(one$h2[7]))
  keep <- !is.na(y)
  ref <- reference_exact(y[keep], matrix(1, sum(keep)), X[keep, -7], d$K[keep, keep])
  expect_lt(max(abs(one$log10_p[-7] - ref[, "log10_p"])), 1e-5)
  bed <- bed_genotypes(write_plink(tempfile("exact"), d$X))
  expect_equal(gwas(d$y, bed, kinship = "loco", map = d$map, test = "exact", threads = 2)$log10_p,
               gwas(d$y, d$X, kinship = "loco", map = d$map, test = "exact")$log10_p, tolerance = 1e-10)
})

test_that("test = \"exact\" agrees with GEMMA -lmm 1", {
  skip_if(!nzchar(Sys.which("gemma")), "GEMMA is not installed")
  sim <- simulate_data(n = 150, m = 60, n_causal = 3, h2 = 0.6, seed = 8)
  dir <- tempfile("gemma")
  dir.create(dir)
  prefix <- write_plink(file.path(dir, "d"), sim$genotypes)
  fam <- utils::read.table(paste0(prefix, ".fam"))
  fam[, 6] <- sim$y
  utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  K <- genomic_relationship(sim$genotypes)
  utils::write.table(K, file.path(dir, "K.txt"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  old <- setwd(dir)
  on.exit(setwd(old))
  system2("gemma", c("-bfile", "d", "-k", "K.txt", "-lmm", "1", "-maf", "0", "-miss", "1", "-o", "out"),
          stdout = FALSE, stderr = FALSE)
  theirs <- utils::read.table(file.path(dir, "output", "out.assoc.txt"), header = TRUE)
  ours <- gwas(sim$y, sim$genotypes, kinship = K, test = "exact")
  at <- match(theirs$rs, ours$marker)
  expect_lt(max(abs(-log10(theirs$p_wald) - ours$log10_p[at])), 1e-4)
  expect_equal(theirs$l_remle, ours$h2[at] / (1 - ours$h2[at]), tolerance = 1e-4)
})

test_that("test = \"exact\" needs a kinship and no dominance", {
  d <- mixed_data(n = 30, m = 5)
  message <- "`test` \"exact\" re-estimates the variance ratio of the mixed model per marker: it needs a `kinship` and no `dominance`"
  expect_error(gwas(d$y, d$X, test = "exact"), message, fixed = TRUE)
  expect_error(gwas(d$y, d$X, kinship = d$K, dominance = TRUE, test = "exact"), message, fixed = TRUE)
  expect_error(gwas(d$y, d$X, kinship = d$K, test = "wald"),
               "`test` must be one of \"p3d\", \"exact\", not wald", fixed = TRUE)
})
