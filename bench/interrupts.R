# Interrupt latency of long calls: each workload runs in a fresh R process that sends
# itself SIGINT (tools::pskill from a forked helper) after a delay; the row gives the
# seconds from the signal to the return, and for comparison the latency of base R's
# own loop (a plain R for loop, interrupted the same way).
# Usage: Rscript bench/interrupts.R [samples] [markers] [kinship size]
args <- as.integer(commandArgs(TRUE))
n <- if (length(args) >= 1) args[1] else 2000L
m <- if (length(args) >= 2) args[2] else 100000L
k <- if (length(args) >= 3) args[3] else 2000L
delay <- 1

dir <- tempfile("interrupts")
dir.create(dir)
prefix <- file.path(dir, "set")
setup <- sprintf(paste(
  "library(lumbra); set.seed(1)",
  "X <- matrix(sample(c(-1, 0, 1), %d * %d, TRUE), %d); write_plink('%s', X); rm(X)",
  sep = "\n"), n, m, n, prefix)
writeLines(setup, file.path(dir, "setup.R"))
system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", file.path(dir, "setup.R")))

# Seconds from the signal to the return of `call` in a child R process, NA when the
# call ended before the signal.
latency <- function(prepare, call) {
  script <- file.path(dir, "child.R")
  writeLines(c("suppressPackageStartupMessages(library(lumbra))", prepare,
               "parent <- Sys.getpid()",
               sprintf("helper <- parallel::mcparallel({ Sys.sleep(%g); tools::pskill(parent, tools::SIGINT) })",
                       delay),
               "started <- Sys.time()",
               sprintf("ended <- tryCatch({ %s; NULL }, interrupt = function(e) Sys.time())", call),
               sprintf("cat(if (is.null(ended)) NA else as.numeric(difftime(ended, started, units = 'secs')) - %g, '\\n')",
                       delay)), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE)
  as.numeric(tail(out, 1))
}

base_loop <- "x <- 0; for (i in 1:1e9) x <- x + i"
rows <- rbind(
  "read_plink (decode loop)" = c(ours = latency("", sprintf("read_plink('%s')", prefix)),
                                 peer = latency("", base_loop)),
  "gwas(kinship = K) (eigendecomposition)" = c(
    ours = latency(sprintf(paste("set.seed(2); Z <- matrix(rnorm(%d * 200), %d); K <- tcrossprod(Z) / 200 + diag(%d)",
                                 "y <- rnorm(%d); G <- matrix(sample(c(-1, 0, 1), %d * 50, TRUE), %d)", sep = "; "),
                           k, k, k, k, k, k),
                   "gwas(y, G, kinship = K)"),
    peer = latency(sprintf("set.seed(2); Z <- matrix(rnorm(%d * 200), %d); K <- tcrossprod(Z) / 200 + diag(%d)",
                           k, k, k), "eigen(K, symmetric = TRUE)")))
rows <- cbind(rows, ratio = rows[, "ours"] / rows[, "peer"])
cat(sprintf("%-42s %10s %10s %8s\n", "seconds from SIGINT to return", "ours", "peer", "ratio"))
for (r in rownames(rows))
  cat(sprintf("%-42s %10.3f %10.3f %8.2f\n", r, rows[r, "ours"], rows[r, "peer"], rows[r, "ratio"]))
cat("peer: a plain R loop for read_plink; base R's eigen() (LAPACK, no interrupt check) for the kinship\n")
unlink(dir, recursive = TRUE)
