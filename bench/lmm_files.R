# Peak memory and time of setting up an lmm() whose marker term is a .bed file,
# lmm_term(bed_genotypes(prefix)): this build (the calls decoded straight into the
# sampler's one-byte codes, imputed calls apart) against a baseline build, by
# default the route that decodes the file into an n x p matrix of doubles first
# (emulated in this build: bed_read() of every used marker, then lmm_term() of the
# matrix), or with LUMBRA_BASELINE_LIB the library of an earlier build running the
# same call. Each run is its own R process, pinned to one core, measured by
# /usr/bin/time -v (maximum resident set size); the chain runs 3 iterations, so
# what is measured is the set-up. One row per workload: ours, the baseline (the
# "peer" column), ratio = ours / baseline.
# Run: [LUMBRA_BASELINE_LIB=lib] Rscript bench/lmm_files.R [quick]
quick <- "quick" %in% commandArgs(TRUE)
n <- if (quick) 1000L else 5000L
m <- if (quick) 5000L else 50000L
missing_rate <- 0.01
core <- Sys.getenv("LUMBRA_BENCH_CORE", "2")
baseline_lib <- Sys.getenv("LUMBRA_BASELINE_LIB")
ours_lib <- Sys.getenv("R_LIBS")

# A .bed of random calls (1% missing), written a block of variants at a time.
write_random_bed <- function(prefix, n, m, seed = 1) {
  set.seed(seed)
  call <- c(0.25, missing_rate, 0.5 - missing_rate, 0.25)  # 2-bit calls 0 (A1 A1), 1 (missing), 2, 3
  byte <- Reduce(function(a, b) as.vector(outer(a, b)), list(call, call, call, call), accumulate = FALSE)
  # outer() puts the first call in the fastest index: byte value b has call k in bits 2k.
  values <- 0:255
  stride <- (n + 3L) %/% 4L
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  for (first in seq(1L, m, by = 2000L)) {
    count <- min(2000L, m - first + 1L)
    writeBin(as.raw(sample(values, stride * count, TRUE, prob = byte)), con)
  }
  close(con)
  writeLines(sprintf("1\tm%d\t0\t%d\tA\tG", seq_len(m), seq_len(m)), paste0(prefix, ".bim"))
  writeLines(sprintf("f%d i%d 0 0 0 -9", seq_len(n), seq_len(n)), paste0(prefix, ".fam"))
}

child <- function(lib, route, prefix) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(lumbra))",
    sprintf("prefix <- '%s'", prefix),
    "bed <- bed_genotypes(prefix)",
    "set.seed(2); y <- rnorm(nrow(bed$samples)); names(y) <- bed$samples$individual",
    "started <- Sys.time()",
    if (route == "doubles") c(
      "counts <- .Call('cbed_counts', bed$bed, nrow(bed$samples), nrow(bed$map), seq_len(nrow(bed$map)), 1L, PACKAGE = 'lumbra')",
      "used <- which(counts[2, ] < nrow(bed$samples))",
      "X <- lumbra:::bed_read(bed$bed, nrow(bed$samples), nrow(bed$map), used, impute = TRUE,",
      "                       dimnames = list(bed$samples$individual, bed$map$marker[used]))",
      "term <- lmm_term(X, sampling = 'single-site')")
    else "term <- lmm_term(bed, sampling = 'single-site')",
    "fit <- suppressWarnings(lmm(y, random = list(markers = term), threads = 1,",
    "           control = lmm_control(niter = 3, burnin = 1, seed = 1)))",
    "cat(sprintf('SECONDS %.3f\\n', as.double(difftime(Sys.time(), started, units = 'secs'))))"), script)
  out <- system2("/usr/bin/time", c("-v", "taskset", "-c", core, file.path(R.home("bin"), "Rscript"), "--vanilla",
                                    script), stdout = TRUE, stderr = TRUE, env = sprintf("R_LIBS=%s", lib))
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", out, value = TRUE)))
  seconds <- as.numeric(sub("SECONDS ", "", grep("^SECONDS", out, value = TRUE)))
  if (!length(rss) || !length(seconds)) stop(paste(out, collapse = "\n"))
  c(megabytes = rss / 1024, seconds = seconds)
}

row <- function(workload, a, b, unit) {
  cat(sprintf("%-52s ours %10.1f  peer %10.1f  ratio %6.2f  %s\n", workload, a, b, a / b, unit))
  flush.console()
}

prefix <- file.path(tempdir(), "lmm_files")
write_random_bed(prefix, n, m)
baseline <- if (nzchar(baseline_lib)) list(lib = baseline_lib, route = "file") else list(lib = ours_lib, route = "doubles")
cat(sprintf("%d x %d .bed, %.0f%% missing calls; baseline: %s\n", n, m, 100 * missing_rate,
            if (nzchar(baseline_lib)) baseline_lib else "the route through doubles, this build"))
# Interleaved, twice each; the smaller figures are reported.
runs <- list(ours = list(), baseline = list())
for (k in 1:2) {
  runs$ours[[k]] <- child(ours_lib, "file", prefix)
  runs$baseline[[k]] <- child(baseline$lib, baseline$route, prefix)
}
best <- lapply(runs, function(r) apply(do.call(rbind, r), 2, min))
label <- sprintf("lmm_term(bed) set-up, %d x %d", n, m)
row(paste(label, "peak RSS"), best$ours[["megabytes"]], best$baseline[["megabytes"]], "MB")
row(paste(label, "time"), best$ours[["seconds"]], best$baseline[["seconds"]], "s")
