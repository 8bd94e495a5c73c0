# Case-control scan of a .bed file, gwas(family = "binomial"), next to plink2 --glm firth-fallback on the
# same file, phenotype (5 % cases) and two covariates, and next to the linear scan of the same file:
#  1. the whole scan (score test, refits below p = 0.05, Firth where needed) against plink2, which fits
#     the logistic regression of every variant;
#  2. the score pass alone (refit_p = 0) against the linear scan gwas(family = "gaussian").
# Every run is a child process pinned with taskset to the first `threads` of the cores CORES (default
# "0-7"), ours and plink2 alternating; the figures are medians of `repeats` runs. The .bed is made by
# plink2 --dummy and kept in BENCH_DIR between runs.
# Usage: Rscript bench/gwas_logistic.R [n] [m] [threads, e.g. 1,8] [repeats]
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
m <- if (length(args) >= 2) as.integer(args[2]) else 200000L
thread_counts <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(1L, 8L)
repeats <- if (length(args) >= 4) as.integer(args[4]) else 3L
cores <- Sys.getenv("CORES", "0-7")
core_list <- unlist(lapply(strsplit(cores, ",")[[1]], function(r) {
  ends <- as.integer(strsplit(r, "-")[[1]])
  seq(ends[1], ends[length(ends)])
}))
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("plink2 not found: apt-get install plink2")

dir <- Sys.getenv("BENCH_DIR", file.path(tempdir(), "logistic-bench"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
prefix <- file.path(dir, sprintf("dummy_%d_%d", n, m))
if (!file.exists(paste0(prefix, ".bed"))) {
  status <- system2(plink2, c("--dummy", n, m, "acgt", "--make-bed", "--threads", 4, "--memory", 2000,
                              "--out", prefix), stdout = FALSE)
  if (status != 0) stop("plink2 --dummy failed")
}
fam <- read.table(paste0(prefix, ".fam"))
set.seed(26)
covariates <- cbind(age = rnorm(n), sex = rbinom(n, 1, 0.5))
# An intercept giving about 5 % cases after the covariates' effects.
status <- rbinom(n, 1, plogis(-3.1 + 0.4 * covariates[, 1] + 0.3 * covariates[, 2]))
write.table(data.frame(FID = fam$V1, IID = fam$V2, status = status + 1L), paste0(prefix, ".pheno"),
            quote = FALSE, row.names = FALSE)
write.table(data.frame(FID = fam$V1, IID = fam$V2, covariates), paste0(prefix, ".covar"), quote = FALSE,
            row.names = FALSE)
saveRDS(list(status = status, covariates = covariates), paste0(prefix, ".rds"))

pinned <- function(threads) c("-c", paste(core_list[seq_len(threads)], collapse = ","))

# Seconds of gwas() in a pinned child, opening the file included; the child's start-up is not counted.
ours <- function(threads, family, refit_p = 0.05) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(lumbra)); d <- readRDS('%s.rds');",
    "t <- system.time({g <- bed_genotypes('%s');",
    "r <- gwas(d$status, g, fixed = d$covariates, family = '%s', refit_p = %g, threads = %d)})[['elapsed']];",
    "cat(t, if ('test' %%in%% names(r)) sum(r$test != 'score', na.rm = TRUE) else 0, '\\n')"),
    prefix, prefix, family, refit_p, threads)
  out <- system2("taskset", c(pinned(threads), file.path(R.home("bin"), "Rscript"), "-e", shQuote(code)),
                 stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

theirs <- function(threads) {
  out <- file.path(dir, "plink2-run")
  t <- system.time(status <- system2("taskset", c(pinned(threads), plink2, "--bfile", prefix, "--pheno",
                                                   paste0(prefix, ".pheno"), "--pheno-name", "status",
                                                   "--covar", paste0(prefix, ".covar"),
                                                   "--glm", "firth-fallback", "hide-covar", "--threads", threads,
                                                   "--memory", 4000, "--out", out),
                                     stdout = FALSE, stderr = FALSE))[["elapsed"]]
  if (status != 0) stop("plink2 --glm failed")
  t
}

rows <- list()
for (threads in thread_counts) {
  if (threads > length(core_list)) {
    message(sprintf("skipping %d threads: CORES=%s has %d cores", threads, cores, length(core_list)))
    next
  }
  whole <- peer <- score <- linear <- numeric(0)
  refitted <- NA
  for (r in seq_len(repeats)) {
    run <- ours(threads, "binomial")
    whole <- c(whole, run[1])
    refitted <- run[2]
    peer <- c(peer, theirs(threads))
    score <- c(score, ours(threads, "binomial", refit_p = 0)[1])
    linear <- c(linear, ours(threads, "gaussian")[1])
  }
  rows[[sprintf("n=%d m=%d, %d thread(s): case-control scan vs plink2 --glm firth-fallback (s)", n, m,
                threads)]] <- c(ours = median(whole), peer = median(peer))
  rows[[sprintf("n=%d m=%d, %d thread(s): score pass vs linear scan of the same file (s)", n, m,
                threads)]] <- c(ours = median(score), peer = median(linear))
  message(sprintf("%d thread(s): %g markers refitted", threads, refitted))
}
options(width = 200)
table <- do.call(rbind, rows)
table <- cbind(table, ratio = table[, "ours"] / table[, "peer"])
print(round(table, 3))
cat(sprintf("cores %s; medians of %d runs\n", cores, repeats))
