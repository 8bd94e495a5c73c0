# The exact per-marker mixed-model test, gwas(kinship = K, test = "exact"), next to GEMMA, which
# re-estimates the variance ratio by REML for every marker in the same way (-lmm 1, Wald test):
# n = 2000, m = 50,000 from a .bed file, one phenotype. Ours is the whole call from the file
# (genomic_relationship() of the file, then gwas()); GEMMA's is -gk 1 (its centred relationship
# matrix) then -lmm 1. Both run on the same cores: run this script under taskset, e.g.
#   taskset -c 0-3 Rscript bench/gwas_exact.R 4
# and GEMMA's BLAS gets as many threads as ours. The row also gives the largest difference of
# -log10 p between the two.
# Usage: Rscript bench/gwas_exact.R [threads] [n] [m] [repeats]
suppressPackageStartupMessages(library(lumbra))
args <- as.integer(commandArgs(TRUE))
threads <- if (length(args) >= 1) args[1] else 4L
n <- if (length(args) >= 2) args[2] else 2000L
m <- if (length(args) >= 3) args[3] else 50000L
repeats <- if (length(args) >= 4) args[4] else 1L
if (!nzchar(Sys.which("gemma"))) stop("GEMMA is not installed (Debian package gemma)")

elapsed <- function(f) system.time(f())[["elapsed"]]

# Ten subpopulations drifted from common allele frequencies (Fst 0.1), a polygenic phenotype with one
# marker of large effect.
set.seed(1)
base <- runif(m, 0.05, 0.5)
group <- rep(1:10, length.out = n)
X <- matrix(0, n, m)
for (g in 1:10) {
  p <- rbeta(m, base * 9, (1 - base) * 9)
  rows <- which(group == g)
  X[rows, ] <- rbinom(length(rows) * m, 2, rep(p, each = length(rows))) - 1
}
dimnames(X) <- list(paste0("ID", 1:n), paste0("M", 1:m))
genetic <- as.vector(X %*% rnorm(m, sd = sqrt(0.5 / m / 0.4)))
y <- genetic + 0.6 * sd(genetic) * X[, 100] + rnorm(10)[group] * 0.5 + rnorm(n, sd = sd(genetic))

dir <- tempfile("exact")
dir.create(dir)
prefix <- write_plink(file.path(dir, "d"), X)
fam <- utils::read.table(paste0(prefix, ".fam"))
fam[, 6] <- y
utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, row.names = FALSE, col.names = FALSE)
rm(X)

ours <- function() {
  bed <- bed_genotypes(prefix)
  K <- genomic_relationship(bed, threads = threads)
  gwas(y, bed, kinship = K, test = "exact", threads = threads)
}
peer <- function() {
  old <- setwd(dir)
  on.exit(setwd(old))
  env <- sprintf("OPENBLAS_NUM_THREADS=%d", threads)
  system2("gemma", c("-bfile", "d", "-gk", "1", "-o", "kin"), stdout = FALSE, env = env)
  system2("gemma", c("-bfile", "d", "-k", "output/kin.cXX.txt", "-lmm", "1", "-o", "scan"), stdout = FALSE,
          env = env)
}

t_ours <- t_peer <- numeric(0)
for (r in seq_len(repeats)) {
  t_ours <- c(t_ours, elapsed(function() result <<- ours()))
  t_peer <- c(t_peer, elapsed(peer))
}
theirs <- utils::read.table(file.path(dir, "output", "scan.assoc.txt"), header = TRUE)
at <- match(theirs$rs, result$marker)
difference <- max(abs(-log10(theirs$p_wald) - result$log10_p[at]))

cat(sprintf("n = %d, m = %d from a .bed, %d threads, median of %d runs\n", n, m, threads, repeats))
cat(sprintf("%-52s %10s %10s %8s\n", "workload", "ours (s)", "peer (s)", "ratio"))
cat(sprintf("%-52s %10.2f %10.2f %8.2f\n", "exact test vs GEMMA -gk 1 + -lmm 1",
            median(t_ours), median(t_peer), median(t_ours) / median(t_peer)))
cat(sprintf("  largest |difference| of -log10 p over %d markers GEMMA tested: %.2g\n", nrow(theirs), difference))
