# The streamed mixed-model scan, gwas(kinship = "loco", route = "streamed"), next to BOLT-LMM's
# infinitesimal model (bolt --lmmInfOnly: the same model, also leaving out each chromosome) on the same
# .bed file and cores, at three sample sizes with m fixed; the time exponent in n fitted over them; ten
# phenotypes against one at the middle size; the exact eigen route (kinship = "loco") at the smallest size,
# when it is at most 5000, for the correlation of -log10 p. Run under taskset, e.g.
#   taskset -c 0-3 Rscript bench/gwas_streamed.R 4 20000 2000,4000,8000
# Peak resident memory of each run is read from GNU time (/usr/bin/time) around a child R process. BOLT-LMM
# gets at most BOLT_SECONDS (default 900) per run; a run cut there shows its time as a lower bound (">").
# Usage: Rscript bench/gwas_streamed.R [threads] [m] [n1,n2,n3] [sizes of the ten-phenotype rows]
suppressPackageStartupMessages(library(lumbra))
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 4L
m <- if (length(args) >= 2) as.integer(args[2]) else 20000L
sizes <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(2000L, 4000L, 8000L)
ten_sizes <- if (length(args) >= 4) as.integer(strsplit(args[4], ",")[[1]]) else sizes[min(2L, length(sizes))]
if (!nzchar(Sys.which("bolt"))) stop("BOLT-LMM is not installed (Debian package bolt-lmm)")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "related_bed.R"))
gnu_time <- file.exists("/usr/bin/time")

# Twenty subpopulations drifted apart (Fst 0.05), half the sample full-sib children of pairs of the other
# half, ten chromosomes, 500 causal markers, h2 0.5 plus subpopulation means; ten phenotypes. Written block
# by block (bench/related_bed.R).
simulate_file <- function(n, m, dir) write_related_bed(file.path(dir, sprintf("n%d", n)), n, m)

# Seconds and peak resident MB of a command, by GNU time when installed.
timed <- function(command, arguments, limit = 0) {
  log <- tempfile()
  started <- proc.time()[["elapsed"]]
  if (gnu_time) system2("/usr/bin/time", c("-v", "-o", log, command, arguments), stdout = FALSE, stderr = FALSE,
                        timeout = limit)
  else system2(command, arguments, stdout = FALSE, stderr = FALSE, timeout = limit)
  seconds <- proc.time()[["elapsed"]] - started
  found <- if (gnu_time && file.exists(log)) grep("Maximum resident", readLines(log), value = TRUE) else character(0)
  peak <- if (length(found)) as.numeric(sub(".*: ", "", found)) / 1024 else NA
  c(seconds = seconds, peak = peak, cut = limit > 0 && seconds >= limit - 1)
}

ours <- function(prefix, phenotypes, route = "streamed") {
  script <- tempfile(fileext = ".R")
  writeLines(sprintf(paste(
    "suppressPackageStartupMessages(library(lumbra)); d <- readRDS('%s.rds')",
    "r <- gwas(d$Y[, seq_len(%d)], bed_genotypes('%s'), kinship = 'loco', map = d$map, ids = 'position', route = '%s', threads = %d)",
    "saveRDS(if (is.data.frame(r)) r$log10_p else r[[1]]$log10_p, '%s.%s.log10p')", sep = "\n"),
    prefix, phenotypes, prefix, route, threads, prefix, route), script)
  timed(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
}
bolt_seconds <- as.numeric(Sys.getenv("BOLT_SECONDS", "900"))
# On a shared machine a thread spinning at a barrier takes the core of a team mate that another process has
# already slowed; every tool's OpenMP threads sleep there instead.
Sys.setenv(OMP_WAIT_POLICY = "PASSIVE")
bolt <- function(prefix) timed("bolt", c(paste0("--bfile=", prefix), "--phenoUseFam", "--lmmInfOnly",
                                         "--LDscoresUseChip", paste0("--numThreads=", threads),
                                         paste0("--statsFile=", prefix, ".bolt")), limit = bolt_seconds)

dir <- tempfile("streamed")
dir.create(dir)
cat(sprintf("m = %d markers on 10 chromosomes, %d threads\n", m, threads))
cat(sprintf("%-46s %10s %10s %8s %12s %12s\n", "workload", "ours (s)", "peer (s)", "ratio", "ours (MB)",
            "peer (MB)"))
row <- function(label, a, b) {
  mark <- if (isTRUE(b[["cut"]] == 1)) ">" else " "
  cat(sprintf("%-46s %10.1f %s%9.1f %s%7.2f %12.0f %12.0f\n", label, a[["seconds"]], mark, b[["seconds"]],
              if (mark == ">") "<" else " ", a[["seconds"]] / b[["seconds"]], a[["peak"]], b[["peak"]]))
}
seconds <- numeric(0)
for (n in sizes) {
  prefix <- simulate_file(n, m, dir)
  a <- ours(prefix, 1)
  b <- bolt(prefix)
  row(sprintf("n = %d, one phenotype vs bolt --lmmInfOnly", n), a, b)
  seconds <- c(seconds, a[["seconds"]])
  if (n == sizes[1] && n <= 5000) {
    exact <- ours(prefix, 1, route = "eigen")
    row(sprintf("n = %d, streamed vs exact eigen route (ours)", n), a, exact)
    streamed <- readRDS(paste0(prefix, ".streamed.log10p"))
    with_bolt <- if (file.size(paste0(prefix, ".bolt")) > 0) {
      theirs <- utils::read.table(paste0(prefix, ".bolt"), header = TRUE)
      cor(streamed[match(theirs$SNP, sprintf("m%d", seq_len(m)))],
          -stats::pchisq((theirs$BETA / theirs$SE)^2, 1, lower.tail = FALSE, log.p = TRUE) / log(10))
    } else NA
    cat(sprintf("  -log10 p correlation: with the eigen route %.4f, with BOLT-LMM-inf %.4f\n",
                cor(streamed, readRDS(paste0(prefix, ".eigen.log10p"))), with_bolt))
  }
  if (n %in% ten_sizes) row(sprintf("n = %d, ten phenotypes vs one (ours)", n), ours(prefix, 10), a)
  unlink(paste0(prefix, ".bed"))
}
if (length(sizes) > 2) {
  fit <- stats::lm(log(seconds) ~ log(sizes))
  cat(sprintf("time exponent in n at fixed m (ours, over n = %s): %.2f\n", paste(sizes, collapse = ", "),
              stats::coef(fit)[[2]]))
}
