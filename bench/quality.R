# Genotype quality control: genotype_qc() on a .bed file against
# plink2 --hardy --missing on the same file, one row per file and thread count,
# measured side by side (the two interleaved, best of three each). Both run on the
# cores the script is given: run it under taskset, e.g.
#   taskset -c 0-3 Rscript bench/quality.R
suppressPackageStartupMessages(library(lumbra))
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("bench/quality.R needs plink2 on the PATH")
dir <- tempfile("bench-quality")
dir.create(dir)

run_plink2 <- function(...) {
  status <- system2(plink2, c(...), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("plink2 failed: ", paste(c(...), collapse = " "))
}

dummy_bed <- function(n, m, missing = 0.02) {
  out <- file.path(dir, sprintf("dummy_%d_%d", n, m))
  run_plink2("--dummy", n, m, missing, "--seed", 1, "--make-bed", "--out", out)
  out
}

seconds <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}

cat(sprintf("%-52s %10s %10s %7s\n", "workload", "lumbra s", "plink2 s", "ratio"))
for (size in list(c(2000, 50000), c(10000, 50000))) {
  prefix <- dummy_bed(size[1], size[2])
  for (threads in c(1L, 4L)) {
    ours <- peer <- numeric(0)
    for (k in 1:3) {
      ours <- c(ours, seconds(function() genotype_qc(bed_genotypes(prefix), threads = threads)))
      peer <- c(peer, seconds(function() run_plink2("--bfile", prefix, "--hardy", "--missing",
                                                    "--threads", threads, "--out", file.path(dir, "qc"))))
    }
    # ratio: plink2's time over ours (above 1: lumbra is faster).
    cat(sprintf("%-52s %10.3f %10.3f %7.2f\n",
                sprintf("genotype_qc %d x %d, %d thread%s", size[1], size[2], threads, if (threads > 1) "s" else ""),
                min(ours), min(peer), min(peer) / min(ours)))
  }
}
