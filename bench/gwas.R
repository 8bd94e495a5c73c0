# Association scan (cGWAS) next to the tools an R user would otherwise reach for:
#  1. a loop of lm.fit over markers (intercept + one covariate), sparse identity transform, one thread;
#  2. plink2 --glm on the same genotypes (imported by plink2 from a .bed written here), same threads;
#  3. a dense transform: rate of the whole scan against one large dense product of the library's own
#     blocked kernel, with Eigen's GEMM built with the package's compiler flags for context.
# Usage: Rscript bench/gwas.R [threads] [repeats]; GWAS_BENCH_PARTS=1,3 runs only those workloads.
suppressPackageStartupMessages({
  library(lumbra)
  library(Matrix)
})
args <- as.integer(commandArgs(TRUE))
threads <- if (length(args) >= 1) args[1] else 8L
repeats <- if (length(args) >= 2) args[2] else 3L
parts <- strsplit(Sys.getenv("GWAS_BENCH_PARTS", "1,2,3"), ",")[[1]]

scan <- function(d, threads, transform = d$identity)
  .Call("cGWAS", d$y, d$X, transform, matrix(0), d$fixed, FALSE, FALSE, is(transform, "CsparseMatrix"), FALSE,
        as.integer(threads), PACKAGE = "lumbra")

elapsed <- function(f) system.time(f())[["elapsed"]]

# Medians of alternating runs, so that load from elsewhere on the machine hits both alike.
time_pair <- function(ours, peer, peer_repeats = repeats) {
  t_ours <- t_peer <- numeric(0)
  for (r in seq_len(max(repeats, peer_repeats))) {
    if (r <= repeats) t_ours <- c(t_ours, elapsed(ours))
    if (r <= peer_repeats) t_peer <- c(t_peer, elapsed(peer))
  }
  c(ours = median(t_ours), peer = median(t_peer))
}

# n individuals, m markers coded -1, 0, 1, an intercept and one covariate, one causal marker.
simulate <- function(seed, n, m) {
  set.seed(seed)
  frequencies <- runif(m, 0.05, 0.5)
  X <- matrix(rbinom(as.double(n) * m, 2, rep(frequencies, each = n)) - 1, n, m)
  storage.mode(X) <- "double"
  covariate <- rnorm(n)
  list(X = X, covariate = covariate, y = 0.3 * X[, 7] + 0.5 * covariate + rnorm(n), fixed = cbind(1, covariate),
       identity = sparseMatrix(i = 1:n, j = 1:n, x = 1))
}

max_relative <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))

rows <- list()
notes <- character(0)

against_lm_fit <- function() {
  d <- simulate(1, 2000, 20000)
  lm_loop <- function() {
    out <- matrix(0, ncol(d$X), 3)
    for (j in seq_len(ncol(d$X))) {
      fit <- lm.fit(cbind(d$fixed, d$X[, j]), d$y)
      s2 <- sum(fit$residuals^2) / fit$df.residual
      se <- sqrt(s2 * chol2inv(fit$qr$qr[1:3, 1:3])[3, 3])
      b <- fit$coefficients[[3]]
      out[j, ] <- c(2 * pt(abs(b) / se, fit$df.residual, lower.tail = FALSE), b, se)
    }
    out
  }
  ours <- scan(d, 1L)
  peer <- lm_loop()
  notes <<- c(notes, sprintf("lm.fit check: largest relative difference p %.1e, beta %.1e, se %.1e",
                             max_relative(ours$p_value, peer[, 1]), max_relative(ours$beta, peer[, 2]),
                             max_relative(ours$se, peer[, 3])))
  rows[["sparse identity n=2000 m=20000, 1 thread: ours vs lm.fit loop (s)"]] <<-
    time_pair(function() scan(d, 1L), lm_loop, peer_repeats = 1)
}

against_plink2 <- function() {
  plink2 <- Sys.which("plink2")
  if (!nzchar(plink2)) {
    notes <<- c(notes, "plink2 not found: apt-get install plink2")
    return()
  }
  n <- 2000
  m <- 50000
  d <- simulate(2, n, m)
  dir <- tempfile("gwas-bench-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  base <- file.path(dir, "data")
  ids <- sprintf("i%d", seq_len(n))
  # PLINK 1 binary: 2 bits per sample, low bits first; 00 = two copies of the allele in
  # column 5, 10 = one, 11 = none. plink2 counts the allele in column 6, as we count ours.
  bits <- c(0L, 2L, 3L)[d$X + 2]
  dim(bits) <- c(4, n / 4, m)
  packed <- bits[1, , ] + 4L * bits[2, , ] + 16L * bits[3, , ] + 64L * bits[4, , ]
  con <- file(paste0(base, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  writeBin(as.raw(packed), con)
  close(con)
  rm(bits, packed)
  writeLines(sprintf("%s\t%s\t0\t0\t0\t-9", ids, ids), paste0(base, ".fam"))
  writeLines(sprintf("1\tm%d\t0\t%d\tA\tC", seq_len(m), seq_len(m)), paste0(base, ".bim"))
  writeLines(c("#FID\tIID\ty", sprintf("%s\t%s\t%.17g", ids, ids, d$y)), paste0(base, ".pheno"))
  writeLines(c("#FID\tIID\tcovariate", sprintf("%s\t%s\t%.17g", ids, ids, d$covariate)), paste0(base, ".covar"))
  run_plink <- function(...) {
    status <- system2(plink2, c(...), stdout = FALSE, stderr = FALSE)
    if (status != 0) stop("plink2 failed: ", paste(...))
  }
  run_plink("--bfile", base, "--make-pgen", "--out", base, "--threads", threads)
  glm <- function()
    run_plink("--pfile", base, "--pheno", paste0(base, ".pheno"), "--covar", paste0(base, ".covar"),
              "--glm", "hide-covar", "--threads", threads, "--out", base)
  ours <- scan(d, threads)
  glm()
  result <- read.table(paste0(base, ".y.glm.linear"), header = TRUE, comment.char = "")
  # plink2 reports each marker for the allele it names in A1; ours counts "C".
  counted <- ifelse(result$A1 == "C", 1, -1)
  notes <<- c(notes, sprintf("plink2 check (%d markers, 6 digits printed): largest relative difference beta %.1e, p %.1e",
                             nrow(result), max_relative(counted * result$BETA, ours$beta[, 1]),
                             max_relative(result$P, ours$p_value[, 1])))
  rows[[sprintf("sparse identity n=2000 m=50000, %d threads: ours vs plink2 --glm (s)", threads)]] <<-
    time_pair(function() scan(d, threads), glm)
}

# The scan's time covers the transform products (2 N^2 m multiply-adds) and everything
# else, so its rate is a lower bound on theirs. The reference is the library's own
# blocked product (ccp_dense_dense) of the same number of multiply-adds in its most
# favourable shape, a deep one whose small result costs little to hand to R; the same
# shape as the scan's products and Eigen's GEMM built with the package's flags (SSE2
# on x86-64) are shown next to it.
against_gemm <- function() {
  Sys.setenv(PKG_CXXFLAGS = "-Wno-ignored-attributes")
  gemm <- Rcpp::cppFunction(depends = "RcppEigen", plugins = "openmp", includes = "#include <omp.h>", code = '
    double gemm_seconds(Eigen::Map<Eigen::MatrixXd> A, Eigen::Map<Eigen::MatrixXd> B, int threads) {
      omp_set_num_threads(threads);
      Eigen::setNbThreads(threads);
      Eigen::MatrixXd C(A.rows(), B.cols());
      const double start = omp_get_wtime();
      C.noalias() = A * B;
      return omp_get_wtime() - start + 0.0 * C(0, 0);
    }')
  N <- 2000
  m <- 20000
  d <- simulate(3, N, m)
  transform <- matrix(rnorm(N * N), N, N)
  deep_left <- matrix(rnorm(N * m), N, m)
  deep_right <- matrix(rnorm(m * N), m, N)
  flops <- 2 * as.double(N) * N * m
  product <- function(A, B, h) .Call("ccp_dense_dense", A, B, as.integer(h), PACKAGE = "lumbra")
  for (h in unique(c(1L, threads))) {
    t_scan <- t_deep <- t_same <- t_gemm <- numeric(0)
    for (r in seq_len(repeats)) {
      t_scan <- c(t_scan, elapsed(function() scan(d, h, transform)))
      t_deep <- c(t_deep, elapsed(function() product(deep_left, deep_right, h)))
      t_same <- c(t_same, elapsed(function() product(transform, d$X, h)))
      t_gemm <- c(t_gemm, gemm(transform, d$X, h))
    }
    rate <- function(t) flops / median(t) / 1e9
    label <- sprintf("dense transform n=N=2000 m=20000, %d thread(s): whole scan vs", h)
    rows[[paste(label, "ccp_dense_dense 2000x20000 * 20000x2000 (GFlop/s)")]] <<-
      c(ours = rate(t_scan), peer = rate(t_deep))
    rows[[paste(label, "ccp_dense_dense 2000x2000 * 2000x20000 (GFlop/s)")]] <<-
      c(ours = rate(t_scan), peer = rate(t_same))
    rows[[paste(label, "Eigen GEMM, package flags (GFlop/s)")]] <<- c(ours = rate(t_scan), peer = rate(t_gemm))
  }
}

if ("1" %in% parts) against_lm_fit()
if ("2" %in% parts) against_plink2()
if ("3" %in% parts) against_gemm()

cat(sprintf("median of %d runs (the lm.fit loop runs once); ratio = ours / peer\n", repeats))
cat(sprintf("%-126s %9s %9s %7s\n", "workload", "ours", "peer", "ratio"))
for (name in names(rows))
  cat(sprintf("%-126s %9.3f %9.3f %7.3f\n", name, rows[[name]][["ours"]], rows[[name]][["peer"]],
              rows[[name]][["ours"]] / rows[[name]][["peer"]]))
cat(paste0(notes, "\n"), sep = "")
