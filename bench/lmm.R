# clmm against BGLR (same model, same n, p and iterations), the several-phenotype
# thread curve and the threaded single-phenotype kernel. One row per workload:
# ours, the peer, ratio = ours / peer (below 1: ours is faster), as in the other
# scripts. The designs are marker codes (-1/0/1), which the sweep streams as one
# byte per value. Run: [LUMBRA_BASELINE_LIB=lib] Rscript bench/lmm.R
# [quick] [single] (single: only the single-phenotype rows)
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages({ library(lumbra); library(BGLR) })
quick <- "quick" %in% commandArgs(TRUE)
cores <- parallel::detectCores()

term_settings <- function(method, scale = 1, df = 5) list(scale = scale, df = df, sparse_or_dense = "dense", method = method)
ctl <- function(niter, burnin = 0, scale_e = 1, df_e = 5)
  list(niter = niter, burnin = burnin, full_output = FALSE, verbose = FALSE, scale_e = scale_e, df_e = df_e, seed = 1)
ours <- function(y, Z, method, niter, burnin = 0, threads = 1L, scale = 0.001, df = 5, scale_e = 1, df_e = 5)
  .Call("clmm", y, matrix(1, nrow(Z), 1), term_settings("fixed"), list(Z), list(term_settings(method, scale, df)),
        ctl(niter, burnin, scale_e, df_e), 0L, as.integer(threads), PACKAGE = "lumbra")
peer <- function(y, Z, model, niter, burnin = 0, S0 = NULL, df0 = 5, S0_e = NULL, df0_e = 5) {
  prefix <- file.path(tempdir(), "bglr_")
  eta <- list(list(X = Z, model = model, df0 = df0, S0 = S0))
  BGLR(y = y, ETA = eta, nIter = niter, burnIn = burnin, thin = 1, df0 = df0_e, S0 = S0_e,
       verbose = FALSE, saveAt = prefix)
}
simulate <- function(n, p, seed = 1) {
  set.seed(seed)
  Z <- matrix(sample(c(-1, 0, 1), n * p, TRUE), n)
  b <- rnorm(p, 0, sqrt(0.5 / p / 0.66))
  list(Z = Z, y = drop(Z %*% b + rnorm(n, sd = sqrt(0.5))))
}
row <- function(workload, a, b, unit, note = "") {
  cat(sprintf("%-44s ours %10.3f  peer %10.3f  ratio %6.2f  %s %s\n", workload, a, b, a / b, unit, note))
  flush.console()
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]
code_bytes <- 1  # the sweep reads marker codes from their int8 copy

cat("machine cores:", cores, "\n")

# Single phenotype, one thread, BayesA + intercept, seconds per 1000 iterations: the
# marginal cost of an iteration, (time of niter iterations - time of one) / (niter - 1),
# so setup (copies of the design, BGLR's preparation) is left out of all three. With
# LUMBRA_BASELINE_LIB set to a library holding another build of lumbra, that build
# runs the same chains in a child R between our repetitions (row "against baseline").
baseline_lib <- Sys.getenv("LUMBRA_BASELINE_LIB")
per_iteration <- function(run, niter) {
  t1 <- elapsed(run(1))
  (elapsed(run(niter)) - t1) / (niter - 1)
}
baseline_child <- function(codes_file, y_file, n, p, niter) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "a <- commandArgs(TRUE); n <- as.integer(a[3]); p <- as.integer(a[4]); niter <- as.integer(a[5])",
    "Z <- matrix(as.numeric(readBin(a[1], 'raw', n * p)) - 1, n); y <- readRDS(a[2])",
    "s <- function(m, scale = 1) list(scale = scale, df = 5, sparse_or_dense = 'dense', method = m)",
    "run <- function(k) .Call('clmm', list(y), matrix(1, n, 1), s('fixed'), list(Z), list(s('BayesA', 0.001)),",
    "  list(niter = k, burnin = 0, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 5, seed = 1), 0L, 1L, PACKAGE = 'lumbra')",
    "library(lumbra); t1 <- system.time(run(1))[['elapsed']]",
    "cat((system.time(run(niter))[['elapsed']] - t1) / (niter - 1), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, codes_file, y_file, n, p, niter), stdout = TRUE,
                 env = c(paste0("R_LIBS=", baseline_lib), "OMP_NUM_THREADS=1"))
  as.numeric(tail(out, 1))
}
sizes <- if (quick) list(c(2000, 20000, 30)) else list(c(2000, 20000, 60), c(5000, 50000, 20))
for (size in sizes) {
  n <- size[1]; p <- size[2]; niter <- size[3]
  d <- simulate(n, p)
  if (nzchar(baseline_lib)) {
    codes_file <- tempfile(); y_file <- tempfile()
    writeBin(as.raw(d$Z + 1), codes_file); saveRDS(d$y, y_file)
  }
  t_ours <- t_peer <- t_base <- numeric(0)
  for (rep in 1:3) {
    t_ours <- c(t_ours, per_iteration(function(k) ours(list(d$y), d$Z, "BayesA", k), niter))
    if (nzchar(baseline_lib)) t_base <- c(t_base, baseline_child(codes_file, y_file, n, p, niter))
    t_peer <- c(t_peer, per_iteration(function(k) peer(d$y, d$Z, "BayesA", k), niter))
  }
  a <- median(t_ours) * 1000
  # Per value and sweep: a multiply-add for the dot product, one for the correction.
  note <- sprintf("(ours streams %.2f GB/s of int8 design, %.1f GFlop/s)", n * p * code_bytes / (a / 1000) / 1e9,
                  4 * n * p / (a / 1000) / 1e9)
  row(sprintf("BayesA n=%d p=%d, 1 thread", n, p), a, median(t_peer) * 1000, "s/1000 it", note)
  if (nzchar(baseline_lib)) {
    row(sprintf("BayesA n=%d p=%d, 1 thread, against baseline", n, p), a, median(t_base) * 1000, "s/1000 it",
        "(peer = the build in LUMBRA_BASELINE_LIB)")
    unlink(c(codes_file, y_file))
  }
  rm(d); invisible(gc())
}

# lmm() set-up against its chain, BayesA at 5000 x 50,000 (quick: 2000 x 20,000) in a
# child R pinned to one core: set-up is lmm_term() plus lmm() with 2 iterations less
# 2 iterations' time; the chain's 1000 iterations are scaled from 20 (the marginal
# cost of lmm(22) over lmm(2)). Peak memory is VmHWM beyond what the child held with
# the design made, against the budget of the design's one-byte copy plus 10 % of it.
setup_child <- function(n, p) {
  code <- paste(
    "suppressPackageStartupMessages(library(lumbra)); set.seed(1)",
    sprintf("n <- %d; p <- %d", n, p),
    "X <- matrix(sample(c(-1, 0, 1), n * p, TRUE), n); y <- rnorm(n)",
    "status <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE))) * 1024",
    "invisible(gc()); before <- status('VmRSS'); writeLines('5', '/proc/self/clear_refs')",
    "fit <- function(k) lmm(y, random = list(m = term), control = lmm_control(niter = k, burnin = 1, seed = 1), threads = 1)",
    "t_term <- system.time(term <- lmm_term(X, 'BayesA'))[[3]]",
    "t2 <- system.time(suppressWarnings(fit(2)))[[3]]",
    "peak <- status('VmHWM') - before",
    "t22 <- system.time(suppressWarnings(fit(22)))[[3]]",
    "step <- (t22 - t2) / 20",
    "cat(t_term + t2 - 2 * step, 1000 * step, peak, '\\n')", sep = "; ")
  core <- sub("[-,].*", "", sub(".*: *", "", system2("taskset", c("-pc", Sys.getpid()), stdout = TRUE)[1]))
  out <- system2("taskset", c("-c", core, file.path(R.home("bin"), "Rscript"), "--vanilla", "-e", shQuote(code)),
                 stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}
setup_size <- if (quick) c(2000, 20000) else c(5000, 50000)
m <- setup_child(setup_size[1], setup_size[2])
row(sprintf("lmm() set-up vs 1000-it BayesA chain, %dx%d", setup_size[1], setup_size[2]), m[1], m[2], "s",
    "(peer = the chain, 1 core; target ratio <= 0.1)")
design_bytes <- 8 * prod(setup_size)
row(sprintf("lmm() peak memory beyond the design, %dx%d", setup_size[1], setup_size[2]), m[3] / 2^20,
    (design_bytes / 8 + 0.1 * design_bytes) / 2^20, "MiB", "(peer = budget: one-byte copy + 10 % of the design)")
if ("single" %in% commandArgs(TRUE)) quit(save = "no")

# Agreement of posterior mean predictions: ridge regression (BRR) is the same model
# in both (variance prior S0 = scale * df), BayesA differs in BGLR's prior on S.
n <- 1000; p <- 5000; niter <- if (quick) 1500 else 4000; burnin <- niter / 5
d <- simulate(n, p, 2)
S0 <- 0.5 * var(d$y) / sum(apply(d$Z, 2, var)) * (5 + 2)
t1 <- elapsed(o <- ours(list(d$y), d$Z, "random", niter, burnin, scale = S0 / 5, scale_e = 0.5 * var(d$y) * 7 / 5))
t2 <- elapsed(g <- peer(d$y, d$Z, "BRR", niter, burnin, S0 = S0, S0_e = 0.5 * var(d$y) * 7))
row(sprintf("BRR n=%d p=%d, %d it", n, p, niter), t1, t2, "s",
    sprintf("cor(predicted) = %.4f", cor(o$PHENOTYPE_1$Predicted, g$yHat)))
t1 <- elapsed(o <- ours(list(d$y), d$Z, "BayesA", niter, burnin, scale = S0 / 5))
t2 <- elapsed(g <- peer(d$y, d$Z, "BayesA", niter, burnin))
row(sprintf("BayesA n=%d p=%d, %d it", n, p, niter), t1, t2, "s",
    sprintf("cor(predicted) = %.4f", cor(o$PHENOTYPE_1$Predicted, g$yHat)))

# Several phenotypes on T threads: one chain per thread, throughput against T = 1.
n <- 2000; p <- 5000; niter <- if (quick) 20 else 60
d <- simulate(n, p, 3)
base <- NA
for (threads in unique(c(1, 2, 4, 8, cores))) {
  ys <- rep(list(d$y), threads)
  t <- median(replicate(2, elapsed(ours(ys, d$Z, "BayesA", niter, threads = threads))))
  throughput <- threads * niter / t
  if (is.na(base)) base <- throughput
  cat(sprintf("%-44s %8.1f chain-iterations/s  %5.2fx one thread  (%.1f GB/s of design)\n",
              sprintf("phenotypes=%d on %d threads, n=%d p=%d", threads, threads, n, p),
              throughput, throughput / base, throughput * n * p * code_bytes / 1e9))
}

# The threaded single-phenotype kernel on 2 threads against the single-threaded one.
p <- 2000
for (n in c(500, 1000, 2000, 5000, 10000, 20000)) {
  d <- simulate(n, p, 4)
  niter <- max(5, round((if (quick) 2e8 else 6e8) / (n * p)))
  st <- mp <- numeric(0)
  for (rep in 1:3) {
    st <- c(st, elapsed(ours(list(d$y), d$Z, "BayesA", niter, threads = 1L)))
    mp <- c(mp, elapsed(ours(list(d$y), d$Z, "BayesA", niter, threads = 2L)))
  }
  row(sprintf("threaded kernel, 2 threads vs 1, n=%d p=%d", n, p), median(mp) / niter * 1000,
      median(st) / niter * 1000, "s/1000 it", "(peer = single-threaded kernel; ratio < 1: threaded faster)")
}
