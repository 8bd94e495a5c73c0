# The plain call on 4 threads against future = TRUE under plan(multisession,
# workers = 4) with one thread per worker, side by side in one run:
# genomic_relationship() of an in-memory 4000 x 100,000 matrix and gwas() of a
# 4000 x 400,000 PLINK file (a matrix that size would not fit this machine),
# and the relationship matrix of the same 100,000 markers from a PLINK file.
# Each row shows the median seconds of both, their ratio, whether the results
# are identical, and the growth of the calling process's R heap during the
# call next to the size of the result plus one chunk's result. The calling
# process's own share (cutting chunks, finishing) gets 4 threads as well.
# Usage: Rscript bench/future.R [individuals] [relationship markers] [scan markers] [repeats]
library(lumbra)
library(future)
args <- as.integer(commandArgs(TRUE))
n <- if (length(args) >= 1) args[1] else 4000L
m_relationship <- if (length(args) >= 2) args[2] else 100000L
m_scan <- if (length(args) >= 3) args[3] else 400000L
repeats <- if (length(args) >= 4) args[4] else 2L
workers <- 4L

# Growth of R's heap (vectors) during a call, in MB: gc()'s maximum since its
# reset. The compiled code's own buffers (codes, Eigen matrices) are not in it.
measure <- function(f) {
  base <- sum(gc(reset = TRUE)[, 2])
  seconds <- system.time(value <- f())[["elapsed"]]
  list(seconds = seconds, grown = sum(gc()[, 6]) - base, value = value)
}

# A PLINK file of random calls without missing ones, written a block at a time:
# every byte holds four 2-bit calls from {0, 2, 3} (homozygous A1, heterozygous,
# homozygous A2).
write_random_bed <- function(prefix, n, m, seed = 1) {
  set.seed(seed)
  stride <- ceiling(n / 4)
  valid <- as.vector(outer(outer(c(0, 2, 3), 4 * c(0, 2, 3), "+"), 16 * c(0, 2, 3), "+"))
  valid <- as.raw(as.vector(outer(valid, 64 * c(0, 2, 3), "+")))
  block <- 10000L
  pattern <- sample(valid, stride * block, replace = TRUE)
  connection <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), connection)
  for (start in seq(1, m, by = block)) {
    count <- min(block, m - start + 1)
    writeBin(pattern[seq_len(stride * count)], connection)
  }
  close(connection)
  markers <- sprintf("M%d", seq_len(m))
  utils::write.table(data.frame(1, markers, 0, seq_len(m), "A", "G"), paste0(prefix, ".bim"),
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
  ids <- sprintf("ID%d", seq_len(n))
  utils::write.table(data.frame(ids, ids, 0, 0, 0, -9), paste0(prefix, ".fam"),
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
}

cat(sprintf("Preparing: %d x %d matrix, %d x %d file ...\n", n, m_relationship, n, m_scan))
X <- simulate_genotypes(n, m_relationship, seed = 1)$genotypes
prefix <- file.path(tempdir(), "bench-future")
write_random_bed(prefix, n, m_scan)
bed <- bed_genotypes(prefix)
relationship_prefix <- file.path(tempdir(), "bench-future-relationship")
write_plink(relationship_prefix, X)
relationship_bed <- bed_genotypes(relationship_prefix)
y <- stats::rnorm(n)

started <- system.time({
  plan(multisession, workers = workers)
  invisible(value(lapply(seq_len(workers), function(i) future(NULL))))
})[["elapsed"]]
worker_cores <- value(future(parallelly::availableCores()))

workloads <- list(
  list(name = sprintf("genomic_relationship %d x %d", n, m_relationship),
       plain = function() genomic_relationship(X, threads = 4),
       future = function() genomic_relationship(X, future = TRUE, threads = 4),
       piece_mb = 4 * n^2 / 2^20),
  list(name = sprintf("genomic_relationship %d x %d (file)", n, m_relationship),
       plain = function() genomic_relationship(relationship_bed, threads = 4),
       future = function() genomic_relationship(relationship_bed, future = TRUE, threads = 4),
       piece_mb = 4 * n^2 / 2^20),
  list(name = sprintf("gwas %d x %d (file)", n, m_scan),
       plain = function() gwas(y, bed, threads = 4),
       future = function() gwas(y, bed, future = TRUE, threads = 4),
       piece_mb = 8192 * 3 * 8 / 2^20))

cat(sprintf("%d workers started in %.1f s, %d core(s) each; the machine has %d cores, shared\n",
            workers, started, worker_cores, parallelly::availableCores()))
cat(sprintf("%-44s %9s %9s %7s %7s %12s %12s %14s\n", "workload", "plain (s)", "future (s)", "ratio",
            "same", "plain +MB", "future +MB", "result+chunk MB"))
for (w in workloads) {
  times <- matrix(NA_real_, repeats, 2)
  grown <- matrix(NA_real_, repeats, 2)
  same <- TRUE
  for (r in seq_len(repeats)) {
    a <- measure(w$plain)
    b <- measure(w$future)
    times[r, ] <- c(a$seconds, b$seconds)
    grown[r, ] <- c(a$grown, b$grown)
    same <- same && identical(a$value, b$value)
    near <- isTRUE(all.equal(a$value, b$value, tolerance = 1e-12))
    result_mb <- as.numeric(utils::object.size(a$value)) / 2^20
    rm(a, b)
  }
  median_times <- apply(times, 2, stats::median)
  cat(sprintf("%-44s %9.2f %9.2f %7.2f %7s %12.0f %12.0f %14.0f\n", w$name, median_times[1], median_times[2],
              median_times[2] / median_times[1], if (same) "TRUE" else if (near) "~1e-12" else "FALSE",
              max(grown[, 1]), max(grown[, 2]),
              result_mb + w$piece_mb))
}
plan(sequential)
