# The plain call on 4 threads against future = TRUE under plan(multisession,
# workers = 4) with one thread per worker, side by side in one run:
# genomic_relationship() of an in-memory 4000 x 100,000 matrix, the same markers
# from a PLINK file, and gwas() of a 4000 x 400,000 PLINK file (a matrix that size
# would not fit this machine). Each row shows the median seconds of both, their
# ratio, whether the results are identical, and the calling process's memory
# growth during the call next to the size of the result plus one chunk's result.
#
# Memory: every call runs in a child Rscript of its own, which loads the data,
# starts the workers, then reads VmRSS from /proc/self/status, resets the peak
# (writing 5 to /proc/self/clear_refs) and reads VmHWM after the call. VmHWM counts
# every page the process touched, R's heap and the compiled code's buffers alike;
# the growth is VmHWM after minus VmRSS before. (Where the kernel refuses the
# reset, the child's VmHWM since its start is used instead and the row says so.)
# The workers are other processes and not counted. The calling process's own
# share (cutting chunks, finishing) gets 4 threads as well.
# Usage: Rscript bench/future.R [individuals] [relationship markers] [scan markers] [repeats]
args <- as.integer(commandArgs(TRUE))
n <- if (length(args) >= 1) args[1] else 4000L
m_relationship <- if (length(args) >= 2) args[2] else 100000L
m_scan <- if (length(args) >= 3) args[3] else 400000L
repeats <- if (length(args) >= 4) args[4] else 2L
workers <- 4L
directory <- file.path(tempdir(), "bench-future")
dir.create(directory, showWarnings = FALSE)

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

# One call in a child process: writes list(seconds, grown_mb, reset, result) to
# `out`.
child <- function(workload, way, out) {
  code <- sprintf('
    library(lumbra); library(future)
    status <- function(key) {
      line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1]) / 1024
    }
    workload <- "%s"; way <- "%s"; n <- %d; m_relationship <- %d; directory <- "%s"
    # Read, not simulated here: simulating leaves freed pages resident, which the
    # call would reuse unseen.
    if (workload == "memory") X <- readRDS(file.path(directory, "genotypes.rds"))
    relationship_bed <- bed_genotypes(file.path(directory, "relationship"))
    bed <- bed_genotypes(file.path(directory, "scan"))
    set.seed(2); y <- stats::rnorm(n)
    call <- switch(workload,
      memory = function(f) genomic_relationship(X, future = f, threads = 4),
      file = function(f) genomic_relationship(relationship_bed, future = f, threads = 4),
      scan = function(f) gwas(y, bed, future = f, threads = 4))
    if (way == "future") {
      plan(multisession, workers = %d)
      # Workers started and the package loaded on each before the call.
      invisible(value(lapply(seq_len(%d), function(i) future(requireNamespace("lumbra", quietly = TRUE)))))
    }
    invisible(gc())
    before <- status("VmRSS")
    reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
                      warning = function(w) FALSE)
    seconds <- system.time(result <- call(way == "future"))[["elapsed"]]
    grown <- status("VmHWM") - before
    saveRDS(list(seconds = seconds, grown = grown, reset = reset, result = result), "%s")
    plan(sequential)', workload, way, n, m_relationship, directory, workers, workers, out)
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
  if (status != 0) stop("the child for ", workload, " / ", way, " failed")
  readRDS(out)
}

cat(sprintf("Preparing: %d x %d matrix and file, %d x %d file ...\n", n, m_relationship, n, m_scan))
library(lumbra)
local({
  X <- simulate_genotypes(n, m_relationship, seed = 1)$genotypes
  write_plink(file.path(directory, "relationship"), X)
  saveRDS(X, file.path(directory, "genotypes.rds"), compress = FALSE)
})
write_random_bed(file.path(directory, "scan"), n, m_scan)
invisible(gc())

# Result plus one chunk's result, in MB: a relationship matrix is n x n doubles and
# a group of chunks comes back as the lower triangle of n x n integers; a scan
# chunk is 8192 markers' estimates, standard errors and p values.
workloads <- list(
  list(key = "memory", name = sprintf("genomic_relationship %d x %d", n, m_relationship),
       chunk_mb = 2 * n^2 / 2^20),
  list(key = "file", name = sprintf("genomic_relationship %d x %d (file)", n, m_relationship),
       chunk_mb = 2 * n^2 / 2^20),
  list(key = "scan", name = sprintf("gwas %d x %d (file)", n, m_scan), chunk_mb = 8192 * 3 * 8 / 2^20))

cat(sprintf("%d multisession workers of 1 core each; the machine has %d cores, shared\n", workers,
            parallelly::availableCores()))
cat(sprintf("%-40s %9s %10s %6s %6s %10s %10s %10s %12s\n", "workload", "plain (s)", "future (s)", "ratio",
            "same", "plain +MB", "future +MB", "bound MB", "future/bound"))
for (w in workloads) {
  times <- grown <- matrix(NA_real_, repeats, 2)
  same <- TRUE
  reset <- TRUE
  for (r in seq_len(repeats)) {
    a <- child(w$key, "plain", file.path(directory, "plain.rds"))
    b <- child(w$key, "future", file.path(directory, "future.rds"))
    times[r, ] <- c(a$seconds, b$seconds)
    grown[r, ] <- c(a$grown, b$grown)
    reset <- reset && a$reset && b$reset
    same <- same && identical(a$result, b$result)
    near <- isTRUE(all.equal(a$result, b$result, tolerance = 1e-12))
    bound <- as.numeric(utils::object.size(a$result)) / 2^20 + w$chunk_mb
    rm(a, b)
    invisible(gc())
  }
  median_times <- apply(times, 2, stats::median)
  cat(sprintf("%-40s %9.2f %10.2f %6.2f %6s %10.0f %10.0f %10.0f %12.2f%s\n", w$name, median_times[1],
              median_times[2], median_times[2] / median_times[1],
              if (same) "TRUE" else if (near) "~1e-12" else "FALSE", max(grown[, 1]), max(grown[, 2]), bound,
              max(grown[, 2]) / bound, if (reset) "" else " (peak since start)"))
}
unlink(directory, recursive = TRUE)
