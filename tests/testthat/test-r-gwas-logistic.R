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
      "scan <- function(X) .Call('clogistic_scan', X, NULL, as.double(y), numeric(n), F, rep(mean(y), n),",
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
    list(y = d$y, kinship = diag(200), msg = "`kinship` with family = \"binomial\" must be \"loco\""),
    list(y = d$y, kinship = "LOCO", msg = "`kinship` with family = \"binomial\" must be \"loco\""),
    list(y = d$y, kinship = "loco", msg = "`kinship` \"loco\" needs a `map`"),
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

# Families of sibs over three chromosomes: a liability with a polygenic part, a shared family
# part (sd `family_sd`) and a planted marker; the top quarter are cases.
related_case_control <- function(families = 150, sibs = 4, m = 900, planted = 450, seed = 11, family_sd = 0.5) {
  set.seed(seed)
  p <- runif(m, 0.1, 0.5)
  parent <- function() matrix(rbinom(families * m, 1, rep(p, each = families)), families, m)
  mother <- list(parent(), parent())
  father <- list(parent(), parent())
  gamete <- function(h) {
    from_first <- matrix(rbinom(families * m, 1, 0.5), families, m)
    h[[1]] * from_first + h[[2]] * (1 - from_first)
  }
  X <- do.call(rbind, lapply(seq_len(sibs), function(k) gamete(mother) + gamete(father))) - 1
  colnames(X) <- paste0("m", seq_len(m))
  n <- nrow(X)
  family <- rep(seq_len(families), sibs)
  causal <- sample(m, 200)
  polygenic <- as.vector(scale(X[, causal] %*% rnorm(200)))
  liability <- 0.9 * polygenic + rnorm(families, sd = family_sd)[family] + X[, planted] + rnorm(n)
  list(X = X, y = as.integer(liability > quantile(liability, 0.75)), planted = planted,
       map = data.frame(chromosome = rep(1:3, each = m / 3), position = rep(seq_len(m / 3), 3)))
}

test_that("offsets enter the null model and every refit as in glm(offset = )", {
  d <- case_control_data(500, 8, cases = 0.2)
  F <- cbind(1, d$covariates)
  set.seed(4)
  offsets <- list(zero = rep(0, 500), structured = 0.8 * sin(seq_len(500) / 7) + rnorm(500, sd = 0.3))
  plain <- gwas(d$y, d$X, fixed = d$covariates, family = "binomial", refit_p = 1, firth_mac = 0, coding = "counts")
  for (name in names(offsets)) {
    o <- offsets[[name]]
    setup <- lumbra:::logistic_setup(as.double(d$y), F, "y", 1, 0, offset = o)
    fit <- lumbra:::logistic_native(d$X - 1, NULL, setup, 1L)
    if (name == "zero") {
      expect_identical(fit$estimate, plain$estimate)
      expect_identical(fit$se, plain$se)
      expect_identical(sign(fit$estimate) * sqrt(fit$likelihood_ratio), plain$statistic)
    }
    null <- glm(d$y ~ 0 + F, family = binomial(), offset = o, control = glm.control(epsilon = 1e-15, maxit = 100))
    expect_equal(setup$fitted, unname(fitted(null)), tolerance = 1e-10)
    for (j in seq_len(ncol(d$X))) {
      full <- glm(d$y ~ 0 + F + d$X[, j], family = binomial(), offset = o,
                  control = glm.control(epsilon = 1e-15, maxit = 100))
      # summary.glm takes its se from the weights of the iteration before the last; the
      # inverse information at the estimate is written out instead.
      mu <- fitted(full)
      design <- cbind(F, d$X[, j])
      se <- sqrt(solve(crossprod(design, design * (mu * (1 - mu))))[4, 4])
      expect_identical(fit$test[j], 2L, label = paste(name, j))
      expect_lt(relative(fit$estimate[j], unname(coef(full)[4])), 1e-8)
      expect_lt(relative(fit$se[j], se), 1e-8)
      expect_lt(relative(fit$likelihood_ratio[j], null$deviance - full$deviance), 1e-8)
    }
  }
})

test_that("kinship = \"loco\" keeps a related case-control sample calibrated and ranks the planted marker first", {
  d <- related_case_control()
  plain <- gwas(d$y, d$X, map = d$map, family = "binomial")
  loco <- gwas(d$y, d$X, map = d$map, family = "binomial", kinship = "loco")
  expect_gt(attr(plain, "lambda"), 1.25)
  expect_lt(abs(attr(loco, "lambda") - 1), 0.1)
  expect_identical(which.min(loco$p), as.integer(d$planted))
  null <- attr(loco, "null_model")
  expect_identical(null$chromosome, c("1", "2", "3"))
  expect_true(all(null$h2 > 0.2 & null$offset_sd > 0))
  # Each chromosome's markers are tested against the null model with that chromosome's offset.
  offsets <- lumbra:::streamed_loco_predictions(d$X, list(), d$y, "y", matrix(1, length(d$y), 1),
                                                d$map$chromosome, 1L, FALSE)$predictions / (mean(d$y) * (1 - mean(d$y)))
  j <- 700
  null_fit <- glm(d$y ~ 1, family = binomial(), offset = offsets[, 3])
  mu <- fitted(null_fit)
  x <- d$X[, j] - mean(d$X[, j])
  score <- sum(x * (d$y - mu)) / sqrt(sum(x^2 * mu * (1 - mu)) - sum(x * mu * (1 - mu))^2 / sum(mu * (1 - mu)))
  expect_equal(null$loglik[3], as.numeric(logLik(null_fit)), tolerance = 1e-8)
  if (loco$test[j] == "score") expect_equal(loco$statistic[j], score, tolerance = 1e-6)
  expect_error(gwas(d$y, d$X, map = transform(d$map, chromosome = 1), family = "binomial", kinship = "loco"),
               "needs markers on at least two chromosomes", fixed = TRUE)

  # The same from a .bed file, with a second phenotype missing for some, and as futures.
  X <- d$X
  dimnames(X) <- list(paste0("i", seq_len(nrow(X))), colnames(d$X))
  prefix <- tempfile("loco")
  write_plink(prefix, X, map = d$map)
  Y <- cbind(status = d$y, other = replace(d$y[c(2:length(d$y), 1)], 1:9, NA))
  rownames(Y) <- rownames(X)
  memory <- gwas(Y, X, map = d$map, family = "binomial", kinship = "loco")
  expect_identical(unclass(memory$status)[names(loco)], unclass(loco)[names(loco)])
  on_file <- gwas(Y, bed_genotypes(prefix), family = "binomial", kinship = "loco")
  for (j in names(memory)) {
    columns <- setdiff(names(memory[[j]]), c("marker", "chromosome", "position"))
    expect_equal(as.list(on_file[[j]])[columns], as.list(memory[[j]])[columns], tolerance = 1e-10)
  }
  expect_identical(attr(memory$other, "n"), length(d$y) - 9L)
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(gwas(Y, X, map = d$map, family = "binomial", kinship = "loco", future = TRUE, chunk_size = 100),
                   memory)
})
