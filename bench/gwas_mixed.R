# Mixed-model association scan, gwas(kinship = K), next to rrBLUP::GWAS(P3D = TRUE), which fits the same
# null model by REML and tests every marker with the variance ratio kept fixed:
#  1. n = 2000, m = 50,000, one phenotype, one thread: the whole gwas() call against rrBLUP. rrBLUP's scan
#     costs O(n^2) per marker in interpreted code, so it is timed on two subsets of markers and extended
#     linearly (fixed part + per-marker part) to m; the row says so and gives both parts. A further,
#     profiled run of ours (Rprof) splits the call into its stages, in seconds.
#  2. ten phenotypes against one, same data (one rotation shared, one REML fit and one scan per phenotype).
#  3. n = 5000: the share of the eigendecomposition of K (R's eigen(), LAPACK) in the whole call, from the
#     stages of one profiled call.
#  4. the rotation U'X of the 50,000 markers alone, in the scan's blocks: the table product of the codes
#     (ccode_product) against the library's dense product (ccp_dense_dense), one thread.
# Usage: Rscript bench/gwas_mixed.R [repeats]; GWAS_MIXED_PARTS=1,2 runs only those workloads (4 is not
# run by default).
suppressPackageStartupMessages(library(lumbra))
args <- as.integer(commandArgs(TRUE))
repeats <- if (length(args) >= 1) args[1] else 3L
parts <- strsplit(Sys.getenv("GWAS_MIXED_PARTS", "1,2,3"), ",")[[1]]

elapsed <- function(f) system.time(f())[["elapsed"]]

# Medians of alternating runs, so that load from elsewhere on the machine hits both alike.
time_pair <- function(ours, peer) {
  t_ours <- t_peer <- numeric(0)
  for (r in seq_len(repeats)) {
    t_ours <- c(t_ours, elapsed(ours))
    t_peer <- c(t_peer, elapsed(peer))
  }
  c(ours = median(t_ours), peer = median(t_peer))
}

# A structured population: ten subpopulations drifted from common allele frequencies (Fst 0.1), a
# polygenic phenotype plus subpopulation means.
simulate <- function(seed, n, m, phenotypes = 1) {
  set.seed(seed)
  base <- runif(m, 0.05, 0.5)
  fst <- 0.1
  group <- rep(1:10, length.out = n)
  X <- matrix(0, n, m)
  for (g in 1:10) {
    p <- rbeta(m, base * (1 - fst) / fst, (1 - base) * (1 - fst) / fst)
    rows <- which(group == g)
    X[rows, ] <- rbinom(length(rows) * m, 2, rep(p, each = length(rows))) - 1
  }
  effects <- rnorm(m, sd = sqrt(0.5 / m / 0.4))
  genetic <- as.vector(X %*% effects)
  Y <- sapply(seq_len(phenotypes), function(k) genetic + rnorm(10)[group] * 0.5 + rnorm(n, sd = sd(genetic)))
  dimnames(X) <- list(paste0("ID", 1:n), paste0("M", 1:m))
  colnames(Y) <- paste0("trait", seq_len(phenotypes))
  rownames(Y) <- rownames(X)
  list(X = X, Y = Y, map = data.frame(chromosome = rep(1:10, each = ceiling(m / 10))[1:m], position = 1:m))
}

# Seconds of each stage of one gwas() call from an Rprof profile: time attributed to the stage's
# function (by total time, so a stage includes what it calls); the scan is the native scan over
# the rotated markers, "other" the rest of the call (argument checks, conversions, results).
stage_seconds <- function(run) {
  file <- tempfile(fileext = ".prof")
  Rprof(file, interval = 0.01)
  whole <- elapsed(run)
  Rprof(NULL)
  total <- summaryRprof(file)$by.total
  unlink(file)
  of <- function(name) {
    key <- sprintf("\"%s\"", name)
    if (key %in% rownames(total)) total[key, "total.time"] else 0
  }
  stages <- c(eigen = of("kinship_eigen"), reml = of("fit_null_model"), rotation = of("rotate_markers"),
              scan = of("scan_block") - of("rotate_markers") - of("estimable_markers"),
              blocks = of("marker_block") + of("estimable_markers"),
              kinship_checks = of("check_kinship"), genotype_checks = of("scan_source"))
  stages <- stages * whole / max(of("gwas"), 1e-9)
  c(stages, other = whole - sum(stages), whole = whole)
}

show_stages <- function(label, stages) {
  parts <- stages[setdiff(names(stages), "whole")]
  cat(sprintf("  stages of %s (one profiled run, %.2f s): %s\n", label, stages[["whole"]],
              paste(sprintf("%s %.2f s (%.0f%%)", names(parts), parts, 100 * parts / stages[["whole"]]),
                    collapse = ", ")))
}

row <- function(workload, ours, peer, note = "") {
  cat(sprintf("%-58s ours %8.2f s  peer %9.2f s  ratio %7.1f  %s\n", workload, ours, peer, peer / ours, note))
}

cat(sprintf("gwas_mixed: %d repeats (medians), 1 thread, BLAS %s\n", repeats, extSoftVersion()[["BLAS"]]))

if (any(c("1", "2", "4") %in% parts)) {
  d <- simulate(1, 2000, 50000, phenotypes = 10)
  K <- genomic_relationship(d$X, threads = 1)
}

if ("1" %in% parts) {
  if (!requireNamespace("rrBLUP", quietly = TRUE)) {
    cat("rrBLUP not installed: workload 1 skipped\n")
  } else {
    y <- d$Y[, 1]
    pheno <- data.frame(gid = rownames(d$X), y = y)
    geno_of <- function(columns) data.frame(marker = colnames(d$X)[columns], chrom = d$map$chromosome[columns],
                                            pos = d$map$position[columns], t(d$X[, columns]), check.names = FALSE)
    small <- geno_of(1:250)
    large <- geno_of(1:1000)
    peer_run <- function(geno) capture.output(out <- rrBLUP::GWAS(pheno, geno, K = K, min.MAF = 0, P3D = TRUE,
                                                                   plot = FALSE, n.core = 1))
    ours <- function() gwas(y, d$X, kinship = K, threads = 1)
    times <- time_pair(ours, function() peer_run(small))
    t_large <- median(sapply(seq_len(repeats), function(r) elapsed(function() peer_run(large))))
    per_marker <- (t_large - times[["peer"]]) / (1000 - 250)
    fixed_part <- times[["peer"]] - 250 * per_marker
    peer_full <- fixed_part + per_marker * ncol(d$X)
    scan <- ours()
    capture.output(check <- rrBLUP::GWAS(pheno, large, K = K, min.MAF = 0, P3D = TRUE, plot = FALSE))
    agreement <- max(abs(scan$log10_p[1:1000] - check$y))
    row("gwas(kinship = K) vs rrBLUP::GWAS(P3D), n 2000, m 50000", times[["ours"]], peer_full,
        sprintf("[peer NOT run on 50000 markers: timed on 250 and 1000 (%.2f s, %.2f s) and extended linearly, fixed part %.2f s + %.4f s per marker; max |diff -log10 p| %.1e]",
                times[["peer"]], t_large, fixed_part, per_marker, agreement))
    show_stages("ours", stage_seconds(ours))
  }
}

if ("2" %in% parts) {
  one <- function() gwas(d$Y[, 1], d$X, kinship = K, threads = 1)
  ten <- function() gwas(d$Y, d$X, kinship = K, threads = 1)
  times <- time_pair(ten, one)
  cat(sprintf("%-58s ten  %8.2f s  one  %9.2f s  ten/one %5.2f  [target <= 3]\n",
              "10 phenotypes vs 1, n 2000, m 50000", times[["ours"]], times[["peer"]],
              times[["ours"]] / times[["peer"]]))
}

if ("4" %in% parts) {
  U <- eigen(K, symmetric = TRUE)$vectors
  Ut <- t(U)
  starts <- seq(1, ncol(d$X), by = 2^22 %/% nrow(d$X))
  by_blocks <- function(f) for (s in starts) f(s, min(s + 2^22 %/% nrow(d$X) - 1, ncol(d$X)))
  tables <- function() by_blocks(function(a, b) .Call("ccode_product", U, d$X, c(a, b), 1L, PACKAGE = "lumbra"))
  dense <- function() by_blocks(function(a, b) .Call("ccp_dense_dense", Ut, d$X[, a:b], 1L, PACKAGE = "lumbra"))
  times <- time_pair(tables, dense)
  row("rotation U'X, n 2000, m 50000: tables vs dense product", times[["ours"]], times[["peer"]],
      "[peer: the library's blocked dense product of t(U) with each block]")
}

if ("3" %in% parts) {
  if (exists("d")) rm(d, K)
  invisible(gc())
  big <- simulate(2, 5000, 20000)
  K5 <- genomic_relationship(big$X, threads = 1)
  runs <- lapply(seq_len(max(1, repeats %/% 3)), function(r)
    stage_seconds(function() gwas(big$Y[, 1], big$X, kinship = K5, threads = 1)))
  whole <- median(vapply(runs, function(s) s[["whole"]], 0))
  eigen_part <- median(vapply(runs, function(s) s[["eigen"]], 0))
  cat(sprintf("%-58s whole %7.2f s  eigen %8.2f s  share %5.1f%%  [%d profiled run(s); eigen() is LAPACK's dsyevr on R's BLAS]\n",
              "n 5000, m 20000: eigendecomposition (LAPACK) share", whole, eigen_part,
              100 * eigen_part / whole, length(runs)))
  show_stages("ours, n 5000", runs[[1]])
}
