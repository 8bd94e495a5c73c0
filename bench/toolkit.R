# Matrix toolkit benchmarks: one row per workload with our time, the peer's time and
# their ratio (ours / peer; below 1 means we are faster), measured side by side in
# this run, medians of interleaved repetitions.
#
#   taskset -c 0-7 Rscript bench/toolkit.R [repetitions]     (from the source folder)
#
# The peers run on R's BLAS with one thread unless a row says otherwise; the
# relationship-matrix and covariance rows are meant for OpenBLAS (Debian:
# libopenblas0-pthread; to use it without making it the system's BLAS, unpack the
# package and start R with R_LD_LIBRARY_PATH pointing at its openblas-pthread folder
# first). Thread counts are pinned through RhpcBLASctl when it is installed, else
# through OpenBLAS's own openblas_set_num_threads_, else through
# OPENBLAS_NUM_THREADS=1 by re-running this script.
suppressPackageStartupMessages({
  library(lumbra)
  library(Matrix)
})

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1) as.integer(args[1]) else 3L

blas <- extSoftVersion()[["BLAS"]]
have_blasctl <- requireNamespace("RhpcBLASctl", quietly = TRUE)
have_openblas_control <- !have_blasctl && grepl("openblas", paste(blas, La_library()), ignore.case = TRUE) &&
  !inherits(try(dyn.load(La_library()), silent = TRUE), "try-error") && is.loaded("openblas_set_num_threads_")
# Sets the BLAS team; FALSE when it cannot be changed in this process.
set_blas_threads <- function(threads) {
  if (have_blasctl) RhpcBLASctl::blas_set_num_threads(threads)
  else if (have_openblas_control) invisible(.C("openblas_set_num_threads_", as.integer(threads)))
  else return(threads == 1L)
  TRUE
}
if (!have_blasctl && !have_openblas_control && Sys.getenv("OPENBLAS_NUM_THREADS") != "1") {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, args),
                    env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
  quit(status = status)
}
invisible(set_blas_threads(1L))

cat("R's BLAS:", blas, "| LAPACK:", La_library(),
    if (grepl("openblas", paste(blas, La_library()), ignore.case = TRUE)) "(OpenBLAS)" else "(not OpenBLAS: reference BLAS?)",
    "\n")
cat("repetitions:", repetitions, "\n\n")

# The cores this process may use (taskset's list), after setting them to `cores`
# when given; NULL where taskset is missing.
affinity <- function(cores = NULL) {
  args <- c("-pc", cores, Sys.getpid())
  out <- suppressWarnings(system2("taskset", args, stdout = TRUE, stderr = FALSE))
  if (length(out) == 0) return(NULL)
  sub(".*: *", "", out[1])
}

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

## Relationship matrices, 2000 individuals x 20000 markers coded -1, 0, 1: the exact
## integer route against the formulas in R on the BLAS, at 1 and at 8 threads each.
X <- matrix(sample(c(-1, 0, 1), 2000 * 20000, replace = TRUE), 2000, 20000)
ours <- list(cgrm = function(threads) call("cgrm", X, NULL, FALSE, 0, threads),
             camat = function(threads) call("camat", X, 0, 0L, threads),
             cdmat = function(threads) call("cdmat", X, 0, threads))
peers <- list(cgrm = function() tcrossprod(sweep(X, 2, colMeans(X))),
              camat = function() {
                p <- colMeans(X + 1) / 2
                tcrossprod(sweep(X + 1, 2, 2 * p)) / (2 * sum(p * (1 - p)))
              },
              cdmat = function() {
                p <- colMeans(X + 1) / 2
                H <- sweep(1 - abs(X), 2, 2 * p * (1 - p))
                tcrossprod(H) / sum(2 * p * (1 - p) * (1 - 2 * p * (1 - p)))
              })
peer_text <- c(cgrm = "tcrossprod(sweep)", camat = "tcrossprod formula", cdmat = "tcrossprod formula")
for (threads in c(1L, 8L)) {
  pinned <- set_blas_threads(threads)
  for (name in names(ours)) {
    t <- compare(function() ours[[name]](threads), peers[[name]])
    report(sprintf("%s 2000x20000, %d thr vs %s, BLAS %s thr", name, threads, peer_text[[name]],
                   if (pinned) threads else "1"), "s", t[1], t[2],
           note = sprintf("target ratio <= %s%s", if (threads == 1L) "0.4" else "0.5",
                          if (pinned) "" else "; BLAS team not settable here"))
  }
}
invisible(set_blas_threads(1L))

## The integer kernel alone against the int8 multiply-add peak. bench/int8_kernel.cpp
## is built here against a copy of src/: its peak is a register-only loop of 24
## independent vpdpbusd zmm (64 byte multiply-adds each, 2 operations per multiply-add),
## measured right after each kernel call, since the clock of a core moves with the load
## of the others; the kernel is code_cross_product of 2000 x 20000 codes already in
## bytes (the triangle's multiply-adds, 2 operations each). Median of 7 rounds.
build_kernel_harness <- function() {
  dir <- file.path(tempdir(), "int8_kernel")
  dir.create(dir, showWarnings = FALSE)
  file.copy("src", dir, recursive = TRUE)
  copy <- file.path(dir, "src")
  unlink(c(file.path(copy, c("Makevars", "Makevars.win")),
           list.files(copy, pattern = "[.](o|so)$", recursive = TRUE, full.names = TRUE)))
  file.copy("bench/int8_kernel.cpp", copy)
  sources <- c("int8_kernel.cpp", "genotypes/code_cross_product.cpp", "genotypes/code_kernels.cpp",
               "genotypes/code_kernels_avx2.cpp", "genotypes/code_kernels_avx512.cpp", "genotypes/genotype_codes.cpp",
               "linalg/blocked_product.cpp", "linalg/kernels.cpp", "linalg/kernels_avx2.cpp",
               "memory/aligned_buffer.cpp", "memory/allocation_failure.cpp")
  old <- setwd(copy)
  on.exit(setwd(old))
  Sys.setenv(PKG_CPPFLAGS = sprintf("-I. -I'%s'", system.file("include", package = "RcppEigen")),
             PKG_CXXFLAGS = "-fopenmp", PKG_LIBS = "-fopenmp")
  log <- file.path(dir, "build.log")
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "int8_kernel.so", sources),
                    stdout = log, stderr = log)
  if (status != 0) stop("could not build bench/int8_kernel.cpp; see ", log)
  dyn.load(file.path(copy, "int8_kernel.so"))
}
if (file.exists("bench/int8_kernel.cpp") && file.exists("src/genotypes/code_cross_product.cpp")) {
  build_kernel_harness()
  peaks <- .C("int8_peak", rates = double(3))$rates
  cat(sprintf("int8 multiply-add peaks, 1 thread, Gop/s: vpdpbusd zmm %.0f, vpdpbusd ymm %.0f, vpmaddubsw+vpaddw ymm %.0f\n",
              peaks[1], peaks[2], peaks[3]))
  kernel_sets <- c("AVX-512 VNNI" = 2L, "AVX2" = 1L)
  # One thread on one core (the first this process may use), eight on all of them.
  all_cores <- affinity()
  for (threads in c(1L, 8L)) {
    if (!is.null(all_cores)) invisible(affinity(if (threads == 1L) sub("[-,].*", "", all_cores) else all_cores))
    for (set in names(kernel_sets)) {
      got <- .C("int8_cross_product", 2000L, 20000L, threads, kernel_sets[[set]], 7L, out = double(3))$out
      achieved <- 2 * (2000 * 2001 / 2) * 20000 / got[1] / 1e9
      report(sprintf("code product 2000x20000, %d thr, %s kernel vs vpdpbusd zmm peak", threads, set), "Gop/s",
             achieved, threads * got[2], ratio = got[3],
             note = sprintf("ratio = share of the peak%s", if (threads == 1L && set == "AVX-512 VNNI") ", target >= 0.7" else ""))
    }
  }
  if (!is.null(all_cores)) invisible(affinity(sub("[-,].*", "", all_cores)))
  got <- .C("int8_cross_product", 4000L, 20000L, 1L, 2L, 5L, out = double(3))$out
  report("code product 4000x20000, 1 thr, AVX-512 VNNI kernel vs vpdpbusd zmm peak", "Gop/s",
         2 * (4000 * 4001 / 2) * 20000 / got[1] / 1e9, got[2], ratio = got[3], note = "ratio = share of the peak")
  if (!is.null(all_cores)) invisible(affinity(all_cores))
} else cat("bench/int8_kernel.cpp: run from the package's source folder for the kernel rows\n")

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
avx2 <- function(expr) {
  Sys.setenv(LUMBRA_AVX2_KERNELS = "1")
  on.exit(Sys.unsetenv("LUMBRA_AVX2_KERNELS"))
  expr
}
t <- compare(function() call("cgrm", X, NULL, FALSE, 0, 1L), function() avx2(call("cgrm", X, NULL, FALSE, 0, 1L)))
report("cgrm 2000x20000, 1 thread: run-time kernel vs AVX2 kernel", "s", t[1], t[2],
       note = "LUMBRA_AVX2_KERNELS=1 caps the choice at AVX2")
Xd <- Xs + 0.5
t <- compare(function() call("cgrm", Xd, NULL, FALSE, 0, 1L), function() call("cgrm", Xs, NULL, FALSE, 0, 1L))
report("cgrm 1000x10000, 1 thread: double route (codes + 0.5) vs integer route", "s", t[1], t[2])
rm(Xs, Xd)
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

## Sparse products, 20000 x 20000 at 0.1 % and 1 % density, one thread each: this
## process is pinned to one core (the first it may use) for both tools meanwhile.
unpinned <- affinity()
if (!is.null(unpinned)) invisible(affinity(sub("[-,].*", "", unpinned)))
for (density in c(0.001, 0.01)) {
  S1 <- rsparsematrix(20000, 20000, density)
  S2 <- rsparsematrix(20000, 20000, density)
  t <- compare(function() call("ccp_sparse_sparse", S1, S2), function() S1 %*% S2)
  report(sprintf("ccp_sparse_sparse 20000^2, %g %% vs Matrix %%*%%", 100 * density), "s", t[1], t[2],
         note = paste(if (is.null(unpinned)) "not pinned (no taskset)" else "1 core", "| target ratio <= 1"))
}
if (!is.null(unpinned)) invisible(affinity(unpinned))
S1 <- rsparsematrix(20000, 20000, 0.001)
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

# cgrm on 5000 x 100000 codes, 8 threads, in a fresh R process: median time of 3
# calls and the peak resident memory of the first beyond the process with X in it
# (the int8 copy of n m bytes and the n^2 doubles of the product are held together;
# the copy is gone before R's result is made from the product).
if (file.exists("/proc/self/clear_refs")) {
  code <- paste(
    "suppressPackageStartupMessages(library(lumbra))",
    "status <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE))) * 1024",
    "set.seed(2); X <- matrix(sample(c(-1, 0, 1), 5000 * 1e5, replace = TRUE), 5000)",
    "invisible(gc()); before <- status('VmRSS'); writeLines('5', '/proc/self/clear_refs')",
    "first <- system.time(r <- .Call('cgrm', X, NULL, FALSE, 0, 8L, PACKAGE = 'lumbra'))[['elapsed']]",
    "peak <- status('VmHWM') - before; rm(r); invisible(gc())",
    "rest <- replicate(2, system.time(.Call('cgrm', X, NULL, FALSE, 0, 8L, PACKAGE = 'lumbra'))[['elapsed']])",
    "cat(median(c(first, rest)), peak, '\\n')", sep = "; ")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  big <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  expected <- 5000 * 1e5 + 5000^2 * 8
  report("cgrm 5000x100000, 8 thr: time (s); peak extra memory (MB) vs n m + 8 n^2", "s | MB", big[1],
         expected / 1e6, ratio = big[2] / expected,
         note = sprintf("peak %.0f MB; ratio = peak / expected; no peer run at this size", big[2] / 1e6))
}

invisible(do.call(rbind, rows))
