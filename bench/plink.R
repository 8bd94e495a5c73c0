# PLINK binary files: lumbra against plink2 on the same .bed files and thread
# counts, measured side by side in one run, each from the file to the result.
#   Rscript bench/plink.R           every row
#   Rscript bench/plink.R memory    the peak resident size rows only
#   Rscript bench/plink.R missing   the rows of missing calls on the integer route only
# With LUMBRA_BASELINE_LIB naming a library that holds an earlier build of lumbra,
# the missing-call rows also time that build (in a child process, the call alone).
# Rows: read_plink throughput; relationship matrices (variance-standardised and
# covariance forms, from files with missing calls and from a complete file, which
# takes the exact integer route) and the association scan at 1 and 8 threads;
# peak resident size of fresh processes, against plink2 and against the limits
# the package keeps at large sizes.
suppressPackageStartupMessages(library(lumbra))
memory_only <- identical(commandArgs(TRUE), "memory")
missing_only <- identical(commandArgs(TRUE), "missing")
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("bench/plink.R needs plink2 on the PATH")
dir <- tempfile("bench-plink")
dir.create(dir)

run_plink2 <- function(...) {
  status <- system2(plink2, c(...), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("plink2 failed: ", paste(c(...), collapse = " "))
}

# A quantitative phenotype in the .fam, for the scans.
dummy_bed <- function(n, m, missing = 0.01) {
  out <- file.path(dir, sprintf("dummy_%d_%d_%g", n, m, missing))
  run_plink2("--dummy", n, m, missing, "scalar-pheno", "--seed", 1, "--make-bed", "--out", out)
  out
}

seconds <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}
best <- function(f, times = 3) min(replicate(times, seconds(f)))

rows <- list()
# ratio: how many times better lumbra is (peer time or size over ours; for a rate,
# ours over the peer's).
report <- function(workload, ours, peer, unit = "s", ratio = peer / ours) {
  rows[[length(rows) + 1]] <<- data.frame(workload = workload, unit = unit, lumbra = ours, peer = peer,
                                          ratio = ratio)
  cat(sprintf("%-62s %4s %10.3f %10.3f %7.2f\n", workload, unit, ours, peer, ratio))
}
cat(sprintf("%-62s %4s %10s %10s %7s\n", "workload", "unit", "lumbra", "plink2", "ratio"))

# Missing calls on the integer route: the genomic, VanRaden and dominance matrices
# of a file with 1 % missing calls against a complete file of the same size (the
# target is at most 1.3 times its time), against plink2's covariance form with
# mean imputation and against an earlier build's double route. The calls are
# interleaved round by round and each figure is its best round.
# A call that times itself returns its seconds as a "bench_seconds" number.
interleaved <- function(calls, rounds = 2) {
  times <- matrix(Inf, rounds, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) for (k in seq_along(calls)) {
    gc()
    value <- NULL
    elapsed <- system.time(value <- calls[[k]]())[["elapsed"]]
    times[r, k] <- if (inherits(value, "bench_seconds")) unclass(value) else elapsed
    rm(value)
  }
  apply(times, 2, min)
}
baseline_lib <- Sys.getenv("LUMBRA_BASELINE_LIB")
# Seconds of `call` (text) in a child R process loading lumbra from `lib`.
child_seconds <- function(lib, call) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(c('%s', .libPaths()))", lib), "suppressPackageStartupMessages(library(lumbra))",
               sprintf("cat(system.time(%s)[['elapsed']], '\\n')", call)), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE)
  structure(as.numeric(out[length(out)]), class = "bench_seconds")
}
if (missing_only || !memory_only) {
  f_full <- dummy_bed(5000, 50000, missing = 0)
  f_gaps <- dummy_bed(5000, 50000, missing = 0.01)
  forms <- list(genomic = genomic_relationship, vanraden = additive_relationship,
                dominance = dominance_relationship)
  for (threads in c(1L, 8L)) {
    for (form in names(forms)) {
      relationship <- forms[[form]]
      calls <- list(complete = function() relationship(bed_genotypes(f_full), threads = threads),
                    missing = function() relationship(bed_genotypes(f_gaps), threads = threads))
      if (form == "genomic") {
        calls$plink2_complete <- function() run_plink2("--bfile", f_full, "--make-rel", "cov", "square", "bin",
                                                       "--threads", threads, "--out", file.path(dir, "full"))
        calls$plink2_missing <- function() run_plink2("--bfile", f_gaps, "--make-rel", "cov", "meanimpute",
                                                      "square", "bin", "--threads", threads, "--out",
                                                      file.path(dir, "gaps"))
      }
      if (nzchar(baseline_lib))
        calls$baseline <- function() {
          function_name <- c(genomic = "genomic_relationship", vanraden = "additive_relationship",
                             dominance = "dominance_relationship")[[form]]
          child_seconds(baseline_lib, sprintf("%s(bed_genotypes('%s'), threads = %d)", function_name, f_gaps,
                                              threads))
        }
      t <- interleaved(calls)
      report(sprintf("%s 5000 x 50000 1%% missing / complete, %d thr (peer: target)", form, threads),
             t[["missing"]] / t[["complete"]], 1.3, "x", 1.3 / (t[["missing"]] / t[["complete"]]))
      if (form == "genomic") {
        report(sprintf("genomic 5000 x 50000 complete vs make-rel cov, %d thr", threads), t[["complete"]],
               t[["plink2_complete"]])
        report(sprintf("genomic 5000 x 50000 1%% missing vs make-rel cov meanimpute, %d thr", threads),
               t[["missing"]], t[["plink2_missing"]])
      }
      if (nzchar(baseline_lib))
        report(sprintf("%s 5000 x 50000 1%% missing vs earlier double route, %d thr", form, threads),
               t[["missing"]], t[["baseline"]])
    }
  }
  # Agreement of the integer route with the double formulas on the imputed matrix.
  small <- dummy_bed(1000, 5000, missing = 0.01)
  X <- as.matrix(bed_genotypes(small))
  X <- X[, colSums(!is.na(X)) > 0 & apply(X, 2, function(x) length(unique(x[!is.na(x)])) > 1)]
  means <- colMeans(X, na.rm = TRUE)
  X[is.na(X)] <- means[col(X)[is.na(X)]]
  C <- sweep(X, 2, colMeans(X))
  G <- genomic_relationship(bed_genotypes(small), threads = 8)
  reference <- tcrossprod(C) / sum(apply(X, 2, var))
  cat(sprintf("# max |integer route - double formula| / max |G|, 1000 x 5000 with 1%% missing: %.1e\n",
              max(abs(G - reference)) / max(abs(reference))))
  rm(X, C, G, reference)
}

if (!memory_only && !missing_only) {
  # Read throughput on one thread (peer: the target rate; ratio below 1 misses it).
  f_read <- dummy_bed(2000, 25000)
  read_time <- best(function() read_plink(f_read, threads = 1))
  rate <- 2000 * 25000 / read_time / 1e6
  report("read_plink 2000 x 25000, 1 thread (peer column: target rate)", rate, 300, "M/s", rate / 300)

  # Relationship matrices from the file: plink2's variance-standardised matrix is
  # the Yang form off the diagonal; its covariance form is the genomic one up to a
  # constant factor.
  f_rel <- dummy_bed(2000, 20000)
  for (threads in c(1L, 8L)) {
    rel <- file.path(dir, sprintf("rel%d", threads))
    ours <- best(function() additive_relationship(bed_genotypes(f_rel), scaling = "yang", threads = threads), 2)
    peer <- best(function() run_plink2("--bfile", f_rel, "--make-rel", "meanimpute", "square", "bin",
                                       "--threads", threads, "--out", rel), 1)
    report(sprintf("yang relationship 2000 x 20000 vs make-rel, %d thr", threads), ours, peer)
    ours <- best(function() genomic_relationship(bed_genotypes(f_rel), threads = threads), 2)
    peer <- best(function() run_plink2("--bfile", f_rel, "--make-rel", "cov", "meanimpute", "square", "bin",
                                       "--threads", threads, "--out", rel), 1)
    report(sprintf("genomic relationship 2000 x 20000 vs make-rel cov, %d thr", threads), ours, peer)
  }
  # A complete file (no missing calls, as after QC) is decoded to codes: exact
  # integer statistics, the bits of the matrix of codes.
  f_complete <- dummy_bed(2000, 20000, missing = 0)
  for (threads in c(1L, 8L)) {
    ours <- best(function() genomic_relationship(bed_genotypes(f_complete), threads = threads), 2)
    peer <- best(function() run_plink2("--bfile", f_complete, "--make-rel", "cov", "square", "bin",
                                       "--threads", threads, "--out", file.path(dir, "complete")), 1)
    report(sprintf("genomic 2000 x 20000 complete (exact) vs make-rel cov, %d thr", threads), ours, peer)
  }
  # Agreement of the off-diagonal entries with plink2's variance-standardised form.
  run_plink2("--bfile", f_rel, "--make-rel", "meanimpute", "square", "bin", "--threads", 8, "--out",
             file.path(dir, "check"))
  K <- matrix(readBin(file.path(dir, "check.rel.bin"), "double", 2000^2), 2000)
  A <- additive_relationship(bed_genotypes(f_rel), scaling = "yang", threads = 8)
  off <- row(K) != col(K)
  cat(sprintf("# max |yang - plink2 make-rel| off the diagonal: %.2e (entries up to %.2f)\n",
              max(abs(A[off] - K[off])), max(abs(K[off]))))
  rm(A, K, off)

  # Association scan, intercept only, from the file: plink2 leaves out the missing
  # calls of each variant, lumbra imputes them by the marker mean.
  f_scan <- dummy_bed(2000, 50000)
  for (threads in c(1L, 8L)) {
    ours <- best(function() {
      g <- bed_genotypes(f_scan)
      gwas(g$samples$phenotype, g, threads = threads)
    }, 2)
    peer <- best(function() run_plink2("--bfile", f_scan, "--glm", "allow-no-covars", "--threads", threads,
                                       "--out", file.path(dir, "scan")), 2)
    report(sprintf("gwas 2000 x 50000 vs glm allow-no-covars, %d thr", threads), ours, peer)
  }

}

if (missing_only) {
  unlink(dir, recursive = TRUE)
  quit(save = "no")
}

# Peak resident size of a fresh process, in MB, from /usr/bin/time.
peak_mb <- function(command, args) {
  log <- tempfile()
  status <- system2("/usr/bin/time", c("-v", "-o", log, command, args), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("failed: ", command)
  line <- grep("Maximum resident set size", readLines(log), value = TRUE)
  as.numeric(sub(".*: *", "", line)) / 1024
}
rscript <- file.path(R.home("bin"), "Rscript")
lib <- paste(.libPaths(), collapse = .Platform$path.sep)
r_code <- function(code) c("-e", shQuote(sprintf(".libPaths(strsplit('%s', ':')[[1]]); suppressPackageStartupMessages(library(lumbra)); %s", lib, code)))
f_mem <- dummy_bed(5000, 50000)
baseline <- peak_mb(rscript, r_code("invisible(0)"))
ours <- peak_mb(rscript, r_code(sprintf("G <- genomic_relationship(bed_genotypes('%s'), threads = 8)", f_mem)))
peer <- peak_mb(plink2, c("--bfile", f_mem, "--make-rel", "cov", "meanimpute", "square", "bin", "--threads", 8,
                          "--out", file.path(dir, "mem")))
result_mb <- 5000^2 * 8 / 2^20
report(sprintf("peak RSS genomic 5000 x 50000 (result %.0f MB, R alone %.0f MB)", result_mb, baseline), ours, peer,
    "MB")
cat(sprintf("# lumbra beyond the result: %.0f MB (R with the package loaded: %.0f MB of it)\n",
            ours - result_mb, baseline))
f_mem_complete <- dummy_bed(5000, 50000, missing = 0)
ours <- peak_mb(rscript, r_code(sprintf("G <- genomic_relationship(bed_genotypes('%s'), threads = 8)",
                                        f_mem_complete)))
peer <- peak_mb(plink2, c("--bfile", f_mem_complete, "--make-rel", "cov", "square", "bin", "--threads", 8,
                          "--out", file.path(dir, "mem")))
report(sprintf("peak RSS genomic 5000 x 50000 complete (exact; result %.0f MB)", result_mb), ours, peer, "MB")
f_gwas <- dummy_bed(5000, 200000)
ours <- peak_mb(rscript, r_code(sprintf("g <- bed_genotypes('%s'); s <- gwas(g$samples$phenotype, g, threads = 8)",
                                        f_gwas)))
peer <- peak_mb(plink2, c("--bfile", f_gwas, "--glm", "allow-no-covars", "--threads", 8, "--out",
                          file.path(dir, "mem")))
report(sprintf("peak RSS gwas 5000 x 200000 (R alone %.0f MB)", baseline), ours, peer, "MB")

# Peak resident size at large sizes against a limit (peer column; ratio below 1
# misses it): each call runs in a fresh R process, which reads its own VmHWM at
# the end. `result` is what the call returns; its size and R's resident size
# after library(lumbra) are printed with the row.
child_peak <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(lumbra))",
               "hwm <- function() as.numeric(sub('\\\\D*(\\\\d+).*', '\\\\1',",
               "  grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
               "baseline <- hwm()", code,
               "cat(baseline, hwm(), as.numeric(object.size(result)) / 2^20, '\\n')"), script)
  out <- system2(rscript, c("--vanilla", script), stdout = TRUE)
  figures <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  list(baseline = figures[1], peak = figures[2], result = figures[3])
}
report_peak <- function(workload, figures, limit_mb) {
  report(workload, figures$peak, limit_mb, "MB", limit_mb / figures$peak)
  cat(sprintf("#   result %.0f MB (object.size, names included), R with the package loaded %.0f MB, peak %.0f MB, limit %.0f MB\n",
              figures$result, figures$baseline, figures$peak, limit_mb))
}
f_large <- dummy_bed(5000, 500000)
figures <- child_peak(sprintf("result <- genomic_relationship(bed_genotypes('%s'), threads = 8)", f_large))
report_peak("peak RSS genomic 5000 x 500000 (limit: n x n result + 300 MB)", figures, 5000^2 * 8 / 2^20 + 300)
unlink(paste0(f_large, c(".bed", ".bim", ".fam")))
# 1.25 GB of .bed, written by plink2 variant block by variant block.
f_large <- dummy_bed(5000, 1000000)
scan_code <- "g <- bed_genotypes('%s'); result <- gwas(g$samples$phenotype, g, threads = 8)"
figures <- child_peak(sprintf(scan_code, f_large))
report_peak("peak RSS gwas 5000 x 1000000 (limit: result + 300 MB)", figures, figures$result + 300)
unlink(paste0(f_large, c(".bed", ".bim", ".fam")))
unlink(dir, recursive = TRUE)
