# Case-control scans, gwas(family = "binomial"): fits against glm, the score test and Firth's
# penalised likelihood written out in R, separation, calibration under the null, the file route,
# several phenotypes, futures, and plink2 --glm firth-fallback.

# n individuals, m markers (allele counts 0/1/2 at frequencies `frequencies`), two covariates
# and a 0/1 phenotype with about `cases` of them cases; marker 1 has an effect when `effect` is set.
case_control_data <- function(n, m, cases = 0.1, effect = 0.6, seed = 1, frequencies = runif(m, 0.05, 0.5)) {
  set.seed(seed)
  X <- matrix(rbinom(n * m, 2, rep(frequencies, each = n)), n, m)
  storage.mode(X) <- "double"
  colnames(X) <- paste0("m", seq_len(m))
  covariates <- cbind(age = rnorm(n, 50, 10), sex = rbinom(n, 1, 0.5))
  eta <- qlogis(cases) + 0.03 * (covariates[, 1] - 50) + 0.4 * covariates[, 2] + effect * (X[, 1] - 1)
  list(X = X, covariates = covariates, y = rbinom(n, 1, plogis(eta)))
}

glm_fit <- function(y, design) {
  glm.fit(design, y, family = binomial(), control = glm.control(epsilon = 1e-15, maxit = 100))
}

relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

test_that("logistic refits equal glm in estimate, se and the likelihood-ratio p", {
  d <- case_control_data(600, 12, cases = 0.15)
  cases <- list(
    list(name = "intercept only", fixed = NULL, design = function(F) matrix(1, nrow(F), 1)),
    list(name = "two covariates", fixed = d$covariates, design = function(F) cbind(1, F)),
    list(name = "covariates on a large scale", fixed = d$covariates * 1e4, design = function(F) cbind(1, F)),
    list(name = "formula with a factor", fixed = ~ age + factor(sex), design = function(F) cbind(1, F)))
  for (k in cases) {
    scan <- gwas(d$y, d$X, fixed = k$fixed, data = if (inherits(k$fixed, "formula")) as.data.frame(d$covariates),
                 family = "binomial", refit_p = 1, firth_mac = 0)
    base <- k$design(if (is.null(k$fixed) || inherits(k$fixed, "formula")) d$covariates else k$fixed)
    null <- glm_fit(d$y, base)
    for (j in seq_len(ncol(d$X))) {
      design <- cbind(base, d$X[, j])
      fit <- glm(d$y ~ 0 + design, family = binomial(), control = glm.control(epsilon = 1e-15, maxit = 100))
      info <- summary(fit)$coefficients
      last <- nrow(info)
      expect_identical(as.character(scan$test[j]), "logistic", label = paste(k$name, j))
      expect_lt(relative(scan$estimate[j], info[last, 1]), 1e-8)
      expect_lt(relative(scan$se[j], info[last, 2]), 1e-8)
      expect_lt(relative(scan$p_wald[j], info[last, 4]), 1e-8)
      expect_lt(relative(scan$p[j], pchisq(null$deviance - fit$deviance, 1, lower.tail = FALSE)), 1e-8)
      expect_lt(relative(scan$statistic[j]^2, null$deviance - fit$deviance), 1e-8)
    }
    expect_equal(attr(scan, "null_model")$loglik, -null$deviance / 2, tolerance = 1e-10)
  }
})

test_that("the score test equals its formula written out, and case and control frequencies are counted", {
  d <- case_control_data(500, 30, cases = 0.08)
  d$X[sample(500, 40), 5] <- NA
  scan <- gwas(d$y, d$X, fixed = d$covariates, family = "binomial", refit_p = 0)
  expect_true(all(scan$test == "score"))
  X <- apply(d$X, 2, function(x) replace(x, is.na(x), mean(x, na.rm = TRUE)))
  F <- cbind(1, d$covariates)
  mu <- glm_fit(d$y, F)$fitted.values
  w <- mu * (1 - mu)
  U <- colSums(X * (d$y - mu))
  WF <- F * w
  V <- colSums(X^2 * w) - colSums(X * (WF %*% solve(crossprod(F, WF), crossprod(WF, X))))
  expect_lt(relative(scan$statistic, U / sqrt(V)), 1e-8)
  expect_lt(relative(scan$estimate, U / V), 1e-8)
  expect_lt(relative(scan$se, 1 / sqrt(V)), 1e-8)
  expect_equal(scan$p, unname(2 * pnorm(-abs(U / sqrt(V)))), tolerance = 1e-8)
  expect_equal(scan$case_frequency, unname(colMeans(X[d$y == 1, ])) / 2, tolerance = 1e-12)
  expect_equal(scan$control_frequency, unname(colMeans(X[d$y == 0, ])) / 2, tolerance = 1e-12)
  expect_true(all(is.na(scan$p_wald)))
})

# Firth's penalised log-likelihood of y on the design, maximised by optim from the glm start;
# with `fixed_last` the last coefficient is held at 0.
firth_by_optim <- function(y, design, fixed_last = FALSE) {
  penalised <- function(beta) {
    if (fixed_last) beta <- c(beta, 0)
    eta <- drop(design %*% beta)
    mu <- plogis(eta)
    sum(y * eta - log1p(exp(eta))) + 0.5 * as.numeric(determinant(crossprod(design * sqrt(mu * (1 - mu))))$modulus)
  }
  k <- ncol(design) - fixed_last
  gradient <- function(beta) {
    full <- if (fixed_last) c(beta, 0) else beta
    mu <- plogis(drop(design %*% full))
    W <- mu * (1 - mu)
    h <- rowSums((design * sqrt(W)) %*% solve(crossprod(design * sqrt(W))) * (design * sqrt(W)))
    drop(crossprod(design, y - mu + h * (0.5 - mu)))[seq_len(k)]
  }
  fit <- optim(rep(0, k), penalised, gradient, method = "BFGS",
               control = list(fnscale = -1, reltol = 1e-15, maxit = 1000))
  # A maximum found from function values is about sqrt(reltol) from the optimum; scoring steps
  # on the gradient (Fisher information as its slope) take it the rest of the way.
  beta <- fit$par
  for (step in 1:20) {
    full <- if (fixed_last) c(beta, 0) else beta
    mu <- plogis(drop(design %*% full))
    information <- crossprod(design * sqrt(mu * (1 - mu)))[seq_len(k), seq_len(k), drop = FALSE]
    beta <- beta + solve(information, gradient(beta))
  }
  list(beta = beta, value = penalised(beta))
}

test_that("Firth fits equal the penalised likelihood maximised by optim, and logistf where installed", {
  d <- case_control_data(300, 6, cases = 0.1, frequencies = c(0.3, 0.02, 0.01, 0.05, 0.2, 0.03), seed = 4)
  scan <- gwas(d$y, d$X, fixed = d$covariates[, 2, drop = FALSE], family = "binomial", refit_p = 1,
               firth_mac = Inf)
  expect_true(all(scan$test[!is.na(scan$test)] == "firth"))
  for (j in which(!is.na(scan$test))) {
    design <- cbind(1, d$covariates[, 2], d$X[, j])
    full <- firth_by_optim(d$y, design)
    restricted <- firth_by_optim(d$y, design, fixed_last = TRUE)
    mu <- plogis(drop(design %*% full$beta))
    se <- sqrt(solve(crossprod(design * sqrt(mu * (1 - mu))))[3, 3])
    expect_equal(scan$estimate[j], full$beta[3], tolerance = 1e-6)
    expect_equal(scan$se[j], se, tolerance = 1e-6)
    expect_equal(scan$p[j], pchisq(2 * (full$value - restricted$value), 1, lower.tail = FALSE),
                 tolerance = 1e-6)
  }
  skip_if_not_installed("logistf")
  for (j in which(!is.na(scan$test))) {
    peer <- logistf::logistf(y ~ sex + g, data = data.frame(y = d$y, sex = d$covariates[, 2], g = d$X[, j]),
                             control = logistf::logistf.control(xconv = 1e-12, gconv = 1e-12, maxit = 500),
                             plcontrol = logistf::logistpl.control(xconv = 1e-12, maxit = 500))
    expect_equal(scan$estimate[j], unname(coef(peer)[3]), tolerance = 1e-6)
    expect_equal(scan$p[j], unname(peer$prob[3]), tolerance = 1e-6)
  }
})

test_that("a separated marker gets a finite Firth estimate and p, never NaN or a silent 0", {
  set.seed(8)
  n <- 400
  y <- rbinom(n, 1, 0.1)
  carriers <- sample(which(y == 1), 6)
  X <- cbind(separated = replace(numeric(n), carriers, 1), common = rbinom(n, 2, 0.3))
  for (firth_mac in c(0, 10)) {
    scan <- gwas(y, X, family = "binomial", refit_p = 1, firth_mac = firth_mac, coding = "counts")
    expect_identical(as.character(scan$test[1]), "firth")
    expect_true(all(is.finite(c(scan$estimate[1], scan$se[1], scan$p[1], scan$p_wald[1]))))
    expect_gt(scan$estimate[1], 1)
    expect_gt(scan$p_wald[1], 0)
    expect_lt(scan$p[1], 1e-3)
  }
  glm_says <- suppressWarnings(glm_fit(y, cbind(1, X[, 1])))
  expect_gt(abs(glm_says$coefficients[2]), 10)
})

test_that("under the null with 5 % cases the p-values are calibrated", {
  n <- 2000
  m <- 20000
  set.seed(26)
  frequencies <- runif(m, 0.01, 0.5)
  X <- matrix(rbinom(n * m, 2, rep(frequencies, each = n)), n, m)
  storage.mode(X) <- "double"
  covariates <- cbind(rnorm(n), rbinom(n, 1, 0.5))
  y <- rbinom(n, 1, plogis(-3.1 + 0.3 * covariates[, 1] + 0.3 * covariates[, 2]))
  scan <- gwas(y, X, fixed = covariates, family = "binomial", coding = "counts", threads = 2)
  expect_lt(abs(attr(scan, "lambda") - 1), 0.05)
  tested <- sum(!is.na(scan$p))
  for (tail in c(1e-2, 1e-3, 1e-4))
    expect_lte(sum(scan$p < tail, na.rm = TRUE), qpois(0.999, tail * tested))
})

test_that("a .bed file, several phenotypes, threads and futures give the in-memory scan's rows", {
  d <- case_control_data(300, 40, cases = 0.2)
  X <- d$X
  X[sample(length(X), 300)] <- NA
  dimnames(X) <- list(paste0("i", 1:300), paste0("m", 1:40))
  prefix <- tempfile("cc")
  write_plink(prefix, X - 1)
  file <- bed_genotypes(prefix)
  y2 <- replace(rbinom(300, 1, 0.3), 1:7, NA)
  Y <- cbind(status = d$y, other = y2)
  rownames(Y) <- rownames(X)
  args <- list(fixed = d$covariates, family = "binomial", refit_p = 0.3, firth_mac = 15, coding = "counts",
               min_maf = 0.1, ids = "position")
  memory <- do.call(gwas, c(list(Y, X), args))
  expect_s3_class(memory, "lumbra_gwas_list")
  expect_true(all(c("score", "logistic", "firth") %in% memory$status$test))
  single <- do.call(gwas, c(list(y2, X), args))
  expect_equal(unclass(memory$other)[names(single)], unclass(single)[names(single)], ignore_attr = TRUE)
  expect_identical(attr(memory$other, "n"), 293L)
  on_file <- do.call(gwas, c(list(Y, file), args))
  progress <- capture.output(threaded <- do.call(gwas, c(list(Y, file), args, threads = 3, verbose = TRUE)))
  expect_match(paste(progress, collapse = ""), "100%  38/38 markers", fixed = TRUE)
  for (j in names(memory)) {
    columns <- setdiff(names(memory[[j]]), "marker")
    expect_equal(as.list(on_file[[j]])[columns], as.list(memory[[j]])[columns], tolerance = 1e-12)
    expect_identical(threaded[[j]], on_file[[j]])
    expect_identical(attr(on_file[[j]], "markers"), attr(memory[[j]], "markers"))
  }
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(do.call(gwas, c(list(Y, file), args, future = TRUE, chunk_size = 7)), on_file)
  expect_identical(do.call(gwas, c(list(Y, X), args, future = TRUE, chunk_size = 11)), memory)
})

test_that("a long compiled scan stops at an interrupt and R carries on", {
  skip_if_not(.Platform$OS.type == "unix")
  lines <- interrupt_in_child(
    c("set.seed(3); n <- 2000; X <- matrix(sample(c(-1, 0, 1), n * 10000, TRUE), n, 10000)",
      "y <- rbinom(n, 1, 0.2); F <- cbind(1, matrix(rnorm(4 * n), n))",
      "scan <- function(X) .Call('clogistic_scan', X, NULL, as.double(y), F, rep(mean(y), n),",
      "                          c(qlogis(mean(y)), 0, 0, 0, 0), c(0, 0, 1), 1L, PACKAGE = 'lumbra')"),
    "for (k in 1:10) scan(X)",
    "cat('alive', scan(X[, 1:3])$test, '\\n')")
  expect_identical(lines, c("interrupted", "alive 2 2 2"))
})

test_that("phenotypes are 0/1, logical or two-level factors, and unsupported options say what is supported", {
  d <- case_control_data(200, 5, cases = 0.3)
  base <- gwas(d$y, d$X, family = "binomial", coding = "counts")
  expect_identical(gwas(d$y == 1, d$X, family = "binomial", coding = "counts")$p, base$p)
  expect_identical(gwas(factor(c("no", "yes")[d$y + 1]), d$X, family = "binomial", coding = "counts")$p, base$p)
  expect_identical(attr(base, "family"), "binomial")
  with_pcs <- gwas(d$y, d$X, family = "binomial", coding = "counts", n_pcs = 2, refit_p = 1, firth_mac = 0)
  expect_length(attr(with_pcs, "covariates"), 3)
  pcs <- unname(principal_components(d$X - 1, 2, coding = "centered"))
  fit <- glm(d$y ~ pcs + d$X[, 2], family = binomial(), control = glm.control(epsilon = 1e-15, maxit = 100))
  expect_equal(with_pcs$estimate[2], unname(coef(fit)[4]), tolerance = 1e-8)
  expect_output(print(summary(base)), "Null model (logistic)", fixed = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(base))
  cases <- list(
    list(y = d$y + 1, msg = "must be coded 0 (control) and 1 (case)"),
    list(y = factor(sample(letters[1:3], 200, TRUE)), msg = "is a factor with 3 levels"),
    list(y = rep(0, 200), msg = "has 0 cases and 200 controls"),
    list(y = d$y, kinship = diag(200), msg = "`kinship` is not supported with family = \"binomial\""),
    list(y = d$y, dominance = TRUE, msg = "`dominance` is not supported with family = \"binomial\""),
    list(y = d$y, refit_p = 2, msg = "`refit_p` must lie in [0, 1]"),
    list(y = d$y, family = "poisson", msg = "`family` must be one of"),
    list(y = d$y, fixed = cbind(x = d$y), msg = "the covariates separate cases from controls"))
  for (k in cases) {
    args <- modifyList(list(y = k$y, genotypes = d$X, family = "binomial", coding = "counts"),
                       k[setdiff(names(k), c("y", "msg"))])
    expect_error(do.call(gwas, args), k$msg, fixed = TRUE)
  }
})

test_that("p-values agree with plink2 --glm firth-fallback where both use the same test", {
  skip_if_not(file.exists("/usr/bin/plink2"), "plink2 is not installed")
  d <- case_control_data(1500, 60, cases = 0.08, frequencies = c(0.3, runif(59, 0.003, 0.5)), seed = 9)
  dir <- tempfile("glm")
  dir.create(dir)
  prefix <- file.path(dir, "cc")
  X <- d$X
  dimnames(X) <- list(paste0("i", 1:1500), paste0("m", 1:60))
  write_plink(prefix, X - 1)
  fam <- read.table(paste0(prefix, ".fam"))
  write.table(data.frame(FID = fam$V1, IID = fam$V2, status = d$y + 1), file.path(dir, "pheno"),
              quote = FALSE, row.names = FALSE)
  write.table(data.frame(FID = fam$V1, IID = fam$V2, d$covariates), file.path(dir, "covar"),
              quote = FALSE, row.names = FALSE)
  status <- system2("/usr/bin/plink2", c("--bfile", prefix, "--pheno", file.path(dir, "pheno"),
                                         "--pheno-name", "status", "--covar", file.path(dir, "covar"),
                                         "--glm", "firth-fallback", "hide-covar", "--threads", 1,
                                         "--out", prefix), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  peer <- read.table(paste0(prefix, ".status.glm.logistic.hybrid"), header = TRUE, comment.char = "")
  ours <- gwas(d$y, bed_genotypes(prefix), fixed = d$covariates, family = "binomial", refit_p = 1, ids = "position",
               firth_mac = 0)
  at <- match(peer$ID, ours$marker)
  # plink2 counts its A1 allele; which allele that is per variant is in its output.
  bim <- read.table(paste0(prefix, ".bim"))
  sign <- ifelse(peer$A1 == bim$V5[at], 1, -1)
  same <- peer$FIRTH. == "N" & ours$test[at] == "logistic"
  expect_gt(sum(same), 40)
  expect_equal(ours$p_wald[at][same], peer$P[same], tolerance = 1e-5)
  expect_equal(sign[same] * ours$estimate[at][same], log(peer$OR[same]), tolerance = 1e-5)
  firth <- peer$FIRTH. == "Y" & ours$test[at] == "firth"
  if (any(firth)) expect_equal(ours$p_wald[at][firth], peer$P[firth], tolerance = 1e-4)
})
