# A scan of a .bed file for a subset of its individuals (phenotypes for 3 of every 4):
#  1. gwas(y, bed_genotypes(prefix)) with y named for the subset, next to plink2 --glm
#     --keep on the same .bed, same model (intercept, one covariate), same threads;
#  2. the same scan of ours next to our scan of every individual of the file, which
#     shows what reading a selection of the file's samples costs;
#  3. next to the scan of every individual with the others' phenotypes missing: the
#     file decoded on all rows and the rows picked, as subsets were scanned before
#     (the same tests, but filters and imputation over all individuals).
# Both tools run on the same cores: run this script under taskset, e.g.
#   taskset -c 0-3 Rscript bench/gwas_subset.R 4
suppressPackageStartupMessages(library(lumbra))
args <- as.integer(commandArgs(TRUE))
threads <- if (length(args) >= 1) args[1] else 4L
repeats <- if (length(args) >= 2) args[2] else 3L

elapsed <- function(f) system.time(f())[["elapsed"]]
# Medians of alternating runs, so that load from elsewhere on the machine hits both alike.
time_pair <- function(ours, peer) {
  t <- vapply(seq_len(repeats), function(r) c(elapsed(ours), elapsed(peer)), numeric(2))
  c(ours = median(t[1, ]), peer = median(t[2, ]))
}
max_relative <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin), na.rm = TRUE)

n <- 4000
m <- 50000
set.seed(1)
frequencies <- runif(m, 0.05, 0.5)
X <- matrix(rbinom(as.double(n) * m, 2, rep(frequencies, each = n)) - 1, n, m)
ids <- sprintf("i%d", seq_len(n))
dimnames(X) <- list(ids, sprintf("m%d", seq_len(m)))
dir <- tempfile("subset-bench-")
dir.create(dir)
base <- file.path(dir, "data")
write_plink(base, X)
rm(X)
invisible(gc())
covariate <- stats::setNames(rnorm(n), ids)
y <- stats::setNames(rnorm(n), ids)
used <- sort(sample(n, 3 * n / 4))
writeLines(c("#FID\tIID\ty", sprintf("%s\t%s\t%.17g", ids, ids, y)), paste0(base, ".pheno"))
writeLines(c("#FID\tIID\tcovariate", sprintf("%s\t%s\t%.17g", ids, ids, covariate)), paste0(base, ".covar"))
writeLines(sprintf("%s\t%s", ids[used], ids[used]), paste0(base, ".keep"))

bed <- bed_genotypes(base)
ours <- function() suppressMessages(gwas(y[used], bed, fixed = cbind(covariate = covariate), threads = threads))
whole <- function() gwas(y, bed, fixed = cbind(covariate = covariate), threads = threads)
picked <- function() gwas(replace(y, -used, NA), bed, fixed = cbind(covariate = covariate), threads = threads)
plink2 <- Sys.which("plink2")
rows <- list()
notes <- character(0)
if (nzchar(plink2)) {
  glm <- function() {
    status <- system2(plink2, c("--bfile", base, "--keep", paste0(base, ".keep"), "--pheno", paste0(base, ".pheno"),
                                "--covar", paste0(base, ".covar"), "--glm", "hide-covar", "--threads", threads,
                                "--out", base), stdout = FALSE, stderr = FALSE)
    if (status != 0) stop("plink2 failed")
  }
  glm()
  peer <- utils::read.table(paste0(base, ".y.glm.linear"), header = TRUE, comment.char = "")
  scan <- ours()
  # plink2 reports each marker for the allele it names in A1; ours counts allele 1 of the .bim.
  sign <- ifelse(peer$A1 == scan$allele_counted, 1, -1)
  notes <- c(notes, sprintf("plink2 check (%d markers, 6 digits printed): largest relative difference beta %.1e, p %.1e; OBS_CT %s",
                            nrow(peer), max_relative(sign * peer$BETA, scan$estimate), max_relative(peer$P, scan$p),
                            paste(unique(peer$OBS_CT), collapse = ",")))
  rows[[sprintf("3000 of 4000 individuals x 50000 markers, %d threads: ours vs plink2 --glm --keep (s)", threads)]] <-
    time_pair(ours, glm)
} else {
  notes <- c(notes, "plink2 not found: apt-get install plink2")
}
rows[[sprintf("3000 of 4000 individuals x 50000 markers, %d threads: ours on the subset vs ours on all 4000 (s)", threads)]] <-
  time_pair(ours, whole)
rows[[sprintf("3000 of 4000 individuals x 50000 markers, %d threads: ours on the subset vs all rows decoded, 3000 picked (s)", threads)]] <-
  time_pair(ours, picked)

table <- do.call(rbind, rows)
table <- data.frame(workload = rownames(table), ours = table[, "ours"], peer = table[, "peer"],
                    ratio = table[, "ours"] / table[, "peer"], row.names = NULL)
print(table, digits = 3, right = FALSE)
writeLines(notes)
unlink(dir, recursive = TRUE)
