# Matrix toolkit benchmarks: one row per workload with our time, the peer's time and
# their ratio (ours / peer; below 1 means we are faster), measured side by side in
# this run, medians of interleaved repetitions.
#
#   Rscript bench/toolkit.R [repetitions]
#
# The peers run on R's BLAS with one thread; the relationship-matrix and covariance
# rows are meant for OpenBLAS (Debian: libopenblas0-pthread). Thread counts are pinned
# through RhpcBLASctl when it is installed, else through OPENBLAS_NUM_THREADS=1 by
# re-running this script.
suppressPackageStartupMessages({
  library(lumbra)
  library(Matrix)
})

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1) as.integer(args[1]) else 3L

have_blasctl <- requireNamespace("RhpcBLASctl", quietly = TRUE)
if (!have_blasctl && Sys.getenv("OPENBLAS_NUM_THREADS") != "1") {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, args),
                    env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
  quit(status = status)
}
if (have_blasctl) RhpcBLASctl::blas_set_num_threads(1)

blas <- extSoftVersion()[["BLAS"]]
cat("R's BLAS:", blas, if (grepl("openblas", blas, ignore.case = TRUE)) "(OpenBLAS)" else "(not OpenBLAS)", "\n")
cat("repetitions:", repetitions, "\n\n")

elapsed <- function(expr) {
  gc(FALSE)
  unname(system.time(expr)[["elapsed"]])
}

# Times `ours` and `peer` alternately; returns the medians.
compare <- function(ours, peer) {
  times <- replicate(repetitions, c(elapsed(ours()), elapsed(peer())))
  apply(times, 1, median)
}

rows <- list()
report <- function(workload, unit, ours, peer, ratio = ours / peer, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(workload = workload, unit = unit, ours = signif(ours, 4),
                                           peer = signif(peer, 4), ratio = round(ratio, 3), note = note)
  cat(sprintf("%-52s %-5s ours %9.4g  peer %9.4g  ratio %6.3f  %s\n", workload, unit, ours, peer, ratio, note))
}

call <- function(name, ...) .Call(name, ..., PACKAGE = "lumbra")

set.seed(1)

## Relationship matrices, 2000 individuals x 20000 markers.
X <- matrix(sample(c(-1, 0, 1), 2000 * 20000, replace = TRUE), 2000, 20000)
t <- compare(function() call("cgrm", X, NULL, FALSE, 0, 1L),
             function() tcrossprod(sweep(X, 2, colMeans(X))))
report("cgrm 2000x20000, 1 thread vs tcrossprod(sweep) BLAS 1 thread", "s", t[1], t[2],
       note = "target ratio <= 1.2")
cgrm_one <- t[1]
for (threads in c(2L, 4L)) {
  t <- compare(function() call("cgrm", X, NULL, FALSE, 0, threads),
               function() call("cgrm", X, NULL, FALSE, 0, 1L))
  report(sprintf("cgrm 2000x20000, %d threads vs cgrm 1 thread", threads), "s", t[1], t[2],
         ratio = t[2] / t[1], note = "ratio = speedup, target >= 1.7")
}
portable <- function(expr) {
  Sys.setenv(LUMBRA_PORTABLE_KERNELS = "1")
  on.exit(Sys.unsetenv("LUMBRA_PORTABLE_KERNELS"))
  expr
}
Xs <- X[1:1000, 1:10000]
t <- compare(function() call("cgrm", Xs, NULL, FALSE, 0, 1L),
             function() portable(call("cgrm", Xs, NULL, FALSE, 0, 1L)))
report("cgrm 1000x10000, 1 thread: run-time kernel vs portable kernel", "s", t[1], t[2],
       note = "LUMBRA_PORTABLE_KERNELS=1 forces the portable one")
rm(Xs)
t <- compare(function() call("camat", X, 0, 0L, 1L), function() {
  p <- colMeans(X + 1) / 2
  tcrossprod(sweep(X + 1, 2, 2 * p)) / (2 * sum(p * (1 - p)))
})
report("camat 2000x20000, 1 thread vs tcrossprod formula", "s", t[1], t[2])
t <- compare(function() call("cdmat", X, 0, 1L), function() {
  p <- colMeans(X + 1) / 2
  H <- sweep(1 - abs(X), 2, 2 * p * (1 - p))
  tcrossprod(H) / sum(2 * p * (1 - p) * (1 - 2 * p * (1 - p)))
})
report("cdmat 2000x20000, 1 thread vs tcrossprod formula", "s", t[1], t[2])
w <- runif(20000)
t <- compare(function() call("ccross", X, w, 1L), function() tcrossprod(sweep(X, 2, w, `*`), X))
report("ccross 2000x20000, 1 thread vs tcrossprod(X diag(d), X)", "s", t[1], t[2])
rm(X)

## Covariance, 20000 observations x 2000 variables.
Y <- matrix(rnorm(20000 * 2000), 20000, 2000)
weights <- rep(1 / 20000, 20000)
t <- compare(function() call("ccov", Y, 0, weights, 0L, 1L),
             function() crossprod(sweep(Y, 2, colMeans(Y))) / (nrow(Y) - 1))
report("ccov 20000x2000, 1 thread vs crossprod(sweep) BLAS 1 thread", "s", t[1], t[2],
       note = "target ratio <= 1.2")
for (threads in c(2L, 4L)) {
  t <- compare(function() call("ccov", Y, 0, weights, 0L, threads),
               function() call("ccov", Y, 0, weights, 0L, 1L))
  report(sprintf("ccov 20000x2000, %d threads vs ccov 1 thread", threads), "s", t[1], t[2],
         ratio = t[2] / t[1], note = "ratio = speedup, target >= 1.7")
}
rm(Y)

## General dense product.
A <- matrix(rnorm(2000 * 3000), 2000)
B <- matrix(rnorm(3000 * 2500), 3000)
t <- compare(function() call("ccp_dense_dense", A, B, 1L), function() A %*% B)
report("ccp_dense_dense 2000x3000 * 3000x2500, 1 thread vs %*%", "s", t[1], t[2])
rm(A, B)

## Sparse products, 20000 x 20000 at 0.1 % density.
S1 <- rsparsematrix(20000, 20000, 0.001)
S2 <- rsparsematrix(20000, 20000, 0.001)
t <- compare(function() call("ccp_sparse_sparse", S1, S2), function() S1 %*% S2)
report("ccp_sparse_sparse 20000^2, 0.1 % vs Matrix %*%", "s", t[1], t[2], note = "target ratio <= 1.5")
D <- matrix(rnorm(20000 * 50), 20000)
t <- compare(function() call("ccp_sparse_dense", S1, D), function() S1 %*% D)
report("ccp_sparse_dense 20000^2 (0.1 %) * 20000x50 vs Matrix %*%", "s", t[1], t[2])
Dt <- t(D)
t <- compare(function() call("ccp_dense_sparse", Dt, S1), function() Dt %*% S1)
report("ccp_dense_sparse 50x20000 * 20000^2 (0.1 %) vs Matrix %*%", "s", t[1], t[2])
rm(S1, S2, D, Dt)

## Text reader, 2000 x 5000 values.
file <- tempfile(fileext = ".txt")
values <- matrix(round(rnorm(2000 * 5000), 4), 2000, 5000)
data.table::fwrite(as.data.frame(values), file, sep = " ", col.names = FALSE)
rm(values)
megabytes <- file.size(file) / 1e6
cat(sprintf("\ntext file: %.1f MB\n", megabytes))
if (requireNamespace("data.table", quietly = TRUE)) {
  t <- compare(function() call("cscanx", file),
               function() as.matrix(data.table::fread(file, header = FALSE, sep = " ", nThread = 1)))
  report("cscanx 2000x5000 throughput vs fread(nThread = 1) + as.matrix", "MB/s", megabytes / t[1],
         megabytes / t[2], ratio = t[2] / t[1], note = "ratio = speed-up, target >= 3")
}
t <- compare(function() call("cscanx", file), function() matrix(scan(file, quiet = TRUE), ncol = 5000, byrow = TRUE))
report("cscanx 2000x5000 throughput vs scan", "MB/s", megabytes / t[1], megabytes / t[2], ratio = t[2] / t[1],
       note = "ratio = speed-up")

# Peak resident memory of one call beyond what the process held before it, each in
# a fresh R process so that memory freed by earlier work cannot hide it (Linux: the
# high-water mark is reset through /proc/self/clear_refs).
peak_extra <- function(expr_text) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(lumbra))",
    "status <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE))) * 1024",
    "file <- '%s'; invisible(gc()); before <- status('VmRSS'); writeLines('5', '/proc/self/clear_refs')",
    "result <- %s",
    "cat(status('VmHWM') - before, as.numeric(object.size(result)), '\\n')", sep = "; "), file, expr_text)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}
if (file.exists("/proc/self/clear_refs")) {
  ours <- peak_extra(".Call('cscanx', file, PACKAGE = 'lumbra')")
  report("cscanx peak extra memory / result size", "x", ours[1] / ours[2], 2.2, ratio = ours[1] / ours[2] / 2.2,
         note = sprintf("peak %.0f MB for %.0f MB; peer column = the 2.2 limit", ours[1] / 1e6, ours[2] / 1e6))
  if (requireNamespace("data.table", quietly = TRUE)) {
    peer <- peak_extra("as.matrix(data.table::fread(file, header = FALSE, sep = ' ', nThread = 1))")
    cat(sprintf("  (fread + as.matrix: peak extra %.0f MB, %.2f x its result)\n", peer[1] / 1e6, peer[1] / peer[2]))
  }
}
unlink(file)

invisible(do.call(rbind, rows))
