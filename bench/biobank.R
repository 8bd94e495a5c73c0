# The issue's size: the streamed mixed-model scan, gwas(kinship = "loco", route = "streamed"), next to
# BOLT-LMM (bolt --lmmInfOnly, the same infinitesimal model leaving out each chromosome, and bolt --lmm)
# on one .bed file of n related individuals and m markers (bench/related_bed.R writes it block by block;
# n = 50,000 and m = 100,000 make a .bed of 1.25 GB), one phenotype and ten; then ten principal components,
# principal_components(method = "randomized"), next to plink2 --pca approx 10. Every run is a child
# process under GNU time (peak resident memory) on the cores this script was given. Run as
#   taskset -c 0-7 Rscript bench/biobank.R 8 /tmp/big 50000 100000
# A missing file set is written first and removed at the end; one that exists is reused and kept.
# PEER_SECONDS (default 1200) caps each peer run; a run cut there shows its time as a lower bound (">").
# Usage: Rscript bench/biobank.R [threads] [prefix] [n] [m]
suppressPackageStartupMessages(library(lumbra))
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
prefix <- if (length(args) >= 2) args[2] else file.path(tempdir(), "biobank")
n <- if (length(args) >= 3) as.integer(args[3]) else 50000L
m <- if (length(args) >= 4) as.integer(args[4]) else 100000L
for (tool in c("bolt", "plink2")) if (!nzchar(Sys.which(tool))) stop(tool, " is not installed")
if (!file.exists("/usr/bin/time")) stop("GNU time (/usr/bin/time) is not installed")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "related_bed.R"))
written <- !file.exists(paste0(prefix, ".bed"))
if (written) write_related_bed(prefix, n, m)
peer_seconds <- as.numeric(Sys.getenv("PEER_SECONDS", "1200"))
# On a shared machine a thread spinning at a barrier takes the core of a team mate that another process has
# already slowed; every tool's OpenMP threads sleep there instead.
Sys.setenv(OMP_WAIT_POLICY = "PASSIVE")

# Seconds and peak resident MB of a command.
timed <- function(command, arguments, limit = 0, log = tempfile()) {
  times <- tempfile()
  started <- proc.time()[["elapsed"]]
  system2("/usr/bin/time", c("-v", "-o", times, command, arguments), stdout = log, stderr = log, timeout = limit)
  seconds <- proc.time()[["elapsed"]] - started
  found <- if (file.exists(times)) grep("Maximum resident", readLines(times), value = TRUE) else character(0)
  c(seconds = seconds, peak = if (length(found)) as.numeric(sub(".*: ", "", found)) / 1024 else NA,
    cut = limit > 0 && seconds >= limit - 1)
}
rscript <- function(lines, log) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(lumbra))", lines), script)
  timed(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), log = log)
}
ours_scan <- function(phenotypes) rscript(c(
  sprintf("d <- readRDS('%s.rds')", prefix),
  sprintf("r <- gwas(d$Y[, seq_len(%d)], bed_genotypes('%s'), kinship = 'loco', map = d$map, ids = 'position',", phenotypes, prefix),
  sprintf("          route = 'streamed', threads = %d, verbose = TRUE)", threads),
  sprintf("saveRDS(if (is.data.frame(r)) r$log10_p else r[[1]]$log10_p, '%s.ours.log10p')", prefix)),
  log = sprintf("%s.ours%d.log", prefix, phenotypes))
ours_pca <- function() rscript(sprintf(
  "pcs <- principal_components(bed_genotypes('%s'), 10, method = 'randomized', threads = %d); cat('passes', attr(pcs, 'passes'), '\\n')",
  prefix, threads), log = paste0(prefix, ".pca.log"))
bolt <- function(model) timed("bolt", c(paste0("--bfile=", prefix), "--phenoUseFam", model, "--LDscoresUseChip",
                                        paste0("--numThreads=", threads), paste0("--statsFile=", prefix, model, ".stats")),
                              limit = peer_seconds, log = paste0(prefix, model, ".log"))
plink_pca <- function() timed("plink2", c("--bfile", prefix, "--pca", "approx", "10", "--threads", threads,
                                          "--out", paste0(prefix, ".plink")),
                              limit = peer_seconds, log = paste0(prefix, ".plink.log"))

cat(sprintf("n = %d, m = %d (.bed of %.2f GB) on 10 chromosomes, %d threads\n", n, m, n / 4 * m / 1e9, threads))
cat(sprintf("%-48s %10s %11s %8s %10s %10s\n", "workload", "ours (s)", "peer (s)", "ratio", "ours (MB)",
            "peer (MB)"))
row <- function(label, a, b) {
  mark <- if (isTRUE(b[["cut"]] == 1)) ">" else " "
  cat(sprintf("%-48s %10.1f %s%10.1f %s%7.2f %10.0f %10.0f\n", label, a[["seconds"]], mark, b[["seconds"]],
              if (mark == ">") "<" else " ", a[["seconds"]] / b[["seconds"]], a[["peak"]], b[["peak"]]))
}
# BOLT-LMM --lmm, the slowest, last.
one <- ours_scan(1)
inf <- bolt("--lmmInfOnly")
row("one phenotype vs bolt --lmmInfOnly", one, inf)
stats <- paste0(prefix, "--lmmInfOnly.stats")
if (file.exists(stats) && file.size(stats) > 0) {
  theirs <- utils::read.table(stats, header = TRUE)
  ours_p <- readRDS(paste0(prefix, ".ours.log10p"))[match(theirs$SNP, paste0("m", seq_len(m)))]
  cat(sprintf("  -log10 p correlation with BOLT-LMM-inf: %.4f\n",
              cor(ours_p, -log10(theirs$P_BOLT_LMM_INF), use = "complete.obs")))
}
pca_peer <- plink_pca()
pca <- ours_pca()
row("10 principal components vs plink2 --pca approx", pca, pca_peer)
cat(sprintf("  ours: %s\n", paste(readLines(paste0(prefix, ".pca.log")), collapse = " ")))
ten <- ours_scan(10)
row("ten phenotypes vs one (ours)", ten, one)
mixture <- bolt("--lmm")
row("one phenotype vs bolt --lmm", one, mixture)
if (written) unlink(paste0(prefix, c(".bed", ".bim", ".fam", ".rds")))
