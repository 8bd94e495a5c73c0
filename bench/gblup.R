# REML GBLUP with one genomic relationship matrix, gblup(y, G), next to rrBLUP::mixed.solve(y, K = G), which
# fits the same model by REML on its eigen route (two eigendecompositions of n x n matrices):
#  1. n = 5000 (10 % of the phenotypes missing, predicted): ours without and with prediction error variances
#     (pev = FALSE / TRUE) against mixed.solve(K = G) and mixed.solve(K = G, SE = TRUE), which returns the
#     standard errors of the BLUPs; the variance components of both are printed beside the times.
#  2. n = 20,000: ours alone (mixed.solve would need about ten n x n matrices, 32 GB), time and peak memory
#     against the memory of three n x n matrices.
# Every run is a child process pinned with taskset to the same cores, with BLAS threads set to their number;
# the children load OpenBLAS (LD_PRELOAD) when the machine has it, so that both tools use the same optimised
# BLAS and LAPACK whatever the system's BLAS alternative is. The peak resident memory of a child is read from
# /proc after its relationship matrix is made (the peak is reset there), so it is the fit's own, G included.
# Usage: Rscript bench/gblup.R [cores (default "8-11")] [parts (default "1,2")]
args <- commandArgs(TRUE)
cores <- if (length(args) >= 1) args[1] else "8-11"
parts <- strsplit(if (length(args) >= 2) args[2] else "1,2", ",")[[1]]
count <- function(cores) sum(vapply(strsplit(strsplit(cores, ",")[[1]], "-"), function(r) {
  r <- as.integer(r)
  if (length(r) == 2) r[2] - r[1] + 1 else 1
}, 0))
openblas <- "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0"

child <- tempfile(fileext = ".R")
writeLines(c(
  'args <- commandArgs(TRUE); tool <- args[1]; n <- as.integer(args[2]); m <- as.integer(args[3])',
  'suppressPackageStartupMessages(library(lumbra))',
  'set.seed(1)',
  'Z <- matrix(rbinom(n * m, 2, 0.3), n, m) - 0.6',
  'G <- tcrossprod(Z) / (m * 0.42); rm(Z)',
  'y <- drop(G[, 1:50] %*% rnorm(50, sd = 0.05)) + rnorm(n); y[seq(1, n, by = 10)] <- NA',
  'invisible(gc()); writeLines("5", "/proc/self/clear_refs")',
  'time <- system.time(fit <- switch(tool,',
  '  ours = gblup(y, G, pev = FALSE), ours_pev = gblup(y, G),',
  '  rrBLUP = rrBLUP::mixed.solve(y, K = G), rrBLUP_SE = rrBLUP::mixed.solve(y, K = G, SE = TRUE)))[["elapsed"]]',
  'status <- readLines("/proc/self/status")',
  'peak <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", status, value = TRUE))) * 1024',
  'vars <- if (startsWith(tool, "ours")) fit$variances$variance else c(fit$Vu, fit$Ve)',
  'cat(sprintf("%s %.3f %.0f %.6g %.6g\\n", tool, time, peak, vars[1], vars[2]))'), child)

run <- function(tool, n, m) {
  env <- c(sprintf("OPENBLAS_NUM_THREADS=%d", count(cores)), sprintf("OMP_NUM_THREADS=%d", count(cores)),
           if (file.exists(openblas)) paste0("LD_PRELOAD=", openblas))
  out <- system2("env", c(env, "taskset", "-c", cores, file.path(R.home("bin"), "Rscript"), "--vanilla", child,
                          tool, n, m), stdout = TRUE)
  fields <- strsplit(out[length(out)], " ")[[1]]
  list(time = as.numeric(fields[2]), peak = as.numeric(fields[3]), vars = as.numeric(fields[4:5]))
}

cat(sprintf("cores %s (%d), BLAS %s\n", cores, count(cores), if (file.exists(openblas)) "OpenBLAS" else "system"))
if ("1" %in% parts) {
  n <- 5000
  pairs <- list(c("ours", "rrBLUP"), c("ours_pev", "rrBLUP_SE"))
  cat(sprintf("%-34s %10s %10s %8s   %s\n", "workload", "ours s", "rrBLUP s", "ratio", "variances ours | rrBLUP"))
  for (pair in pairs) {
    ours <- run(pair[1], n, 10000)
    peer <- run(pair[2], n, 10000)
    cat(sprintf("%-34s %10.2f %10.2f %8.1f   %.5g %.5g | %.5g %.5g\n",
                sprintf("n = %d, %s vs %s", n, pair[1], pair[2]), ours$time, peer$time, peer$time / ours$time,
                ours$vars[1], ours$vars[2], peer$vars[1], peer$vars[2]))
  }
}
if ("2" %in% parts) {
  n <- 20000
  for (tool in c("ours", "ours_pev")) {
    ours <- run(tool, n, 2000)
    cat(sprintf("n = %d, %-8s %8.1f s, peak RSS %.2f GB = %.2f n x n matrices (budget 3)\n", n, tool,
                ours$time, ours$peak / 2^30, ours$peak / (8 * n^2)))
  }
}
