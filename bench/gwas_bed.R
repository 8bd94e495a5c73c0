# The linear scan of a .bed file (gwas() on bed_genotypes(), fitted from the 2-bit
# calls) next to plink2 --glm on the same files, same phenotype and covariates, same
# thread count, both pinned to the same cores with taskset, interleaved, medians.
#   Rscript bench/gwas_bed.R [repeats] [cores] [rows]
# `cores` (default 0-7) is the set the threaded rows run on, with as many threads as
# it has cores; the one-thread rows run on its first core. `rows` picks rows by the
# size they start with ("2000", "5000", "missing"; default all).
# Rows: 2000 x 50,000 and 5000 x 200,000 complete files, without covariates and with
# two, on 1 and 8 threads (target ratio <= 0.2); then a file with 1 % missing calls
# (lumbra imputes them by the marker mean, plink2 leaves them out per variant: a
# different model) and 8 threads on 4 cores. Ours is the second gwas() of an opened
# file in a fresh R process pinned from its start; the time bed_genotypes() takes
# to read the .fam and .bim is printed beside it (plink2's time includes its own
# reading of them and the writing of its table).
suppressPackageStartupMessages(library(lumbra))
# Threads that sleep when idle rather than spin, on cores other work may share;
# the processes started below inherit it.
Sys.setenv(OMP_WAIT_POLICY = "PASSIVE")
args <- commandArgs(TRUE)
repeats <- if (length(args) >= 1) as.integer(args[1]) else 5L
cores <- if (length(args) >= 2) args[2] else "0-7"
picked <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("2000", "5000", "missing")
core_list <- unlist(lapply(strsplit(strsplit(cores, ",")[[1]], "-"), function(r) {
  r <- as.integer(r)
  if (length(r) == 2) r[1]:r[2] else r
}))
one_core <- as.character(core_list[1])
many <- length(core_list)
half <- paste(core_list[seq_len(max(1, many %/% 2))], collapse = ",")
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("bench/gwas_bed.R needs plink2 on the PATH (apt-get install plink2)")
if (!nzchar(Sys.which("taskset"))) stop("bench/gwas_bed.R needs taskset (util-linux)")
dir <- tempfile("bench-gwas-bed")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))

run_plink2 <- function(cores, ...) {
  status <- system2("taskset", c("-c", cores, plink2, ...), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("plink2 failed: ", paste(c(...), collapse = " "))
}

# A file set with a quantitative phenotype in the .fam, written by plink2, and two
# covariates beside it.
dummy_bed <- function(n, m, missing) {
  out <- file.path(dir, sprintf("dummy_%d_%d_%g", n, m, missing))
  run_plink2(one_core, "--dummy", n, m, missing, "scalar-pheno", "--seed", 1, "--make-bed", "--out", out)
  samples <- read.table(paste0(out, ".fam"), colClasses = "character")
  set.seed(n)
  covariates <- cbind(age = round(rnorm(n, 50, 10), 3), dose = round(runif(n), 4))
  write.table(data.frame(FID = samples[, 1], IID = samples[, 2], covariates), paste0(out, ".covar"),
              quote = FALSE, row.names = FALSE, sep = "\t")
  rownames(covariates) <- samples[, 2]
  list(prefix = out, covariates = covariates)
}

# Our time: a fresh R process pinned to `cores` from its start (as plink2 is), which
# opens the file, scans once to warm up and prints the time of a second scan.
rscript <- file.path(R.home("bin"), "Rscript")
ours_seconds <- function(prefix, covariates, threads, cores) {
  code <- sprintf(paste(
    ".libPaths(%s); suppressPackageStartupMessages(library(lumbra))",
    "g <- bed_genotypes('%s'); y <- stats::setNames(g$samples$phenotype, g$samples$individual)",
    "fixed <- if (%s) as.matrix(read.table('%s.covar', header = TRUE, row.names = 2)[, -1])",
    "invisible(gwas(y, g, fixed = fixed, threads = %d))",
    "cat(system.time(gwas(y, g, fixed = fixed, threads = %d))[['elapsed']], '\\n')", sep = "; "),
    paste(deparse(.libPaths()), collapse = ""), prefix, covariates, prefix, threads, threads)
  out <- system2("taskset", c("-c", cores, rscript, "-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}

elapsed <- function(f) system.time(f())[["elapsed"]]

rows <- list()
report <- function(workload, ours, peer, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(workload = workload, ours = ours, plink2 = peer, ratio = ours / peer)
  cat(sprintf("%-64s %8.3f %8.3f %7.3f  %s\n", workload, ours, peer, ours / peer, note))
}

scan_row <- function(data, covariates, threads, cores, label = NULL) {
  g <- bed_genotypes(data$prefix)
  opened <- elapsed(function() bed_genotypes(data$prefix))
  y <- stats::setNames(g$samples$phenotype, g$samples$individual)
  fixed <- if (covariates) data$covariates
  out <- file.path(dir, "glm")
  glm <- c("--bfile", data$prefix, "--threads", threads, "--out", out,
           if (covariates) c("--covar", paste0(data$prefix, ".covar"), "--glm", "hide-covar")
           else c("--glm", "allow-no-covars"))
  t_ours <- t_peer <- numeric(0)
  for (r in seq_len(repeats)) {
    t_ours <- c(t_ours, ours_seconds(data$prefix, covariates, threads, cores))
    t_peer <- c(t_peer, elapsed(function() do.call(run_plink2, as.list(c(cores, glm)))))
  }
  scan <- gwas(y, g, fixed = fixed, threads = threads)
  table <- read.table(paste0(out, ".PHENO1.glm.linear"), header = TRUE, comment.char = "", na.strings = "NA")
  at <- match(table$ID, scan$marker)
  sign <- ifelse(table$A1 == scan$allele_counted[at], 1, -1)
  agree <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300), na.rm = TRUE)
  n <- nrow(g$samples)
  m <- nrow(g$map)
  workload <- if (is.null(label))
    sprintf("gwas %d x %d, %s, %d thr", n, m, if (covariates) "2 covariates" else "no covariates", threads)
  else label
  report(workload, median(t_ours), median(t_peer),
         sprintf("| open %.3f s | vs plink2 (6 digits): beta %.0e, p %.0e", opened,
                 agree(sign * table$BETA, scan$estimate[at]), agree(table$P, scan$p[at])))
}

cat(sprintf("median of %d interleaved runs; ratio = ours / plink2 (target <= 0.2)\n", repeats))
cat(sprintf("%-64s %8s %8s %7s\n", "workload", "ours s", "plink2 s", "ratio"))
for (size in list(c(2000, 50000), c(5000, 200000))) {
  if (!as.character(size[1]) %in% picked) next
  data <- dummy_bed(size[1], size[2], 0)
  for (covariates in c(FALSE, TRUE))
    for (threads in c(1L, many)) scan_row(data, covariates, threads, if (threads == 1L) one_core else cores)
  if (size[1] == 5000) {
    half_count <- length(strsplit(half, ",")[[1]])
    scan_row(data, FALSE, many, half, sprintf("gwas 5000 x 200000, no covariates, %d thr on %d cores", many, half_count))
    scan_row(data, FALSE, half_count, half,
             sprintf("gwas 5000 x 200000, no covariates, %d thr on %d cores", half_count, half_count))
  }
  unlink(paste0(data$prefix, c(".bed", ".bim", ".fam", ".covar")))
}
if ("missing" %in% picked) {
  data <- dummy_bed(5000, 200000, 0.01)
  scan_row(data, FALSE, many, cores, sprintf("gwas 5000 x 200000, 1 %% missing (model differs), %d thr", many))
  scan_row(data, FALSE, 1L, one_core, "gwas 5000 x 200000, 1 % missing (model differs), 1 thr")
}
