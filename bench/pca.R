# Principal components of a .bed file without the n x n matrix, principal_components(method =
# "randomized", k = 10), next to plink2 --pca approx 10 (its randomized PCA) on the same file and the
# same cores. Run under taskset so both get the same cores, e.g.
#   taskset -c 0-3 Rscript bench/pca.R 4 10000 20000
# plink2 standardises each marker by its binomial standard deviation before the PCA, ours centres
# only (the components that gwas(n_pcs = ) uses), so the two solve problems of the same size and kind
# but not the same matrix. The row gives the passes over the file and the peak resident memory of
# each (ours from /proc/self/status, plink2 from GNU time when installed).
# Usage: Rscript bench/pca.R [threads] [n] [m]
suppressPackageStartupMessages(library(lumbra))
args <- as.integer(commandArgs(TRUE))
threads <- if (length(args) >= 1) args[1] else 4L
n <- if (length(args) >= 2) args[2] else 10000L
m <- if (length(args) >= 3) args[3] else 20000L
if (!nzchar(Sys.which("plink2"))) stop("plink2 is not installed")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "drifted_population.R"))

# Twenty subpopulations drifted from common allele frequencies (Fst 0.05), written in blocks of markers.
set.seed(1)
dir <- tempfile("pca")
dir.create(dir)
X <- drifted_counts(rep(1:20, length.out = n), m) - 1L
dimnames(X) <- list(paste0("ID", 1:n), paste0("M", 1:m))
prefix <- write_plink(file.path(dir, "d"), X)
rm(X)
invisible(gc())

peak_kb <- function() as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("VmHWM", readLines("/proc/self/status"),
                                                                   value = TRUE)))
before <- peak_kb()
ours_time <- system.time(pcs <- principal_components(bed_genotypes(prefix), 10, method = "randomized",
                                                     threads = threads))[["elapsed"]]
ours_peak <- peak_kb()
gnu_time <- if (file.exists("/usr/bin/time")) "/usr/bin/time" else ""
peer_log <- file.path(dir, "time.log")
peer_args <- c("--bfile", prefix, "--pca", "approx", "10", "--threads", threads, "--out", file.path(dir, "p"))
peer_time <- system.time(
  if (nzchar(gnu_time)) system2(gnu_time, c("-v", "-o", peer_log, "plink2", peer_args), stdout = FALSE)
  else system2("plink2", peer_args, stdout = FALSE))[["elapsed"]]
peer_peak <- if (nzchar(gnu_time)) as.numeric(sub(".*: ", "", grep("Maximum resident", readLines(peer_log),
                                                                  value = TRUE))) else NA

cat(sprintf("n = %d, m = %d (.bed of %.2f GB), k = 10, %d threads\n", n, m, n / 4 * m / 1e9, threads))
cat(sprintf("%-44s %10s %10s %8s\n", "workload", "ours (s)", "peer (s)", "ratio"))
cat(sprintf("%-44s %10.2f %10.2f %8.2f\n", "principal_components vs plink2 --pca approx", ours_time, peer_time,
            ours_time / peer_time))
cat(sprintf("  ours: %d passes over the file, peak resident %.0f MB (%.0f MB before the call); plink2: peak resident %s MB\n",
            attr(pcs, "passes"), ours_peak / 1024, before / 1024,
            if (is.na(peer_peak)) "(no GNU time)" else sprintf("%.0f", peer_peak / 1024)))
