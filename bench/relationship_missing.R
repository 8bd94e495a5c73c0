# In-memory genotype matrices with missing calls against the complete matrix of the
# same size: the genomic, VanRaden and dominance matrices of a 3000 x 20,000 matrix
# of counts with 1 % NA (imputed by the marker means) and without, timed round by
# round interleaved, each figure its best round; the target is at most 1.3 times
# the complete matrix's time. Also the complete matrix on 1 against 4 threads.
#   taskset -c 8-11 Rscript bench/relationship_missing.R [n m]
suppressPackageStartupMessages(library(lumbra))
Sys.setenv(OMP_WAIT_POLICY = "PASSIVE")
size <- as.integer(commandArgs(TRUE))
n <- if (length(size) == 2) size[1] else 3000L
m <- if (length(size) == 2) size[2] else 20000L
set.seed(1)
complete <- matrix(sample(0:2, n * m, replace = TRUE, prob = c(0.3, 0.4, 0.3)), n, m)
storage.mode(complete) <- "double"
gaps <- complete
gaps[sample(length(gaps), length(gaps) %/% 100)] <- NA

interleaved <- function(calls, rounds = 5) {
  times <- matrix(Inf, rounds, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) for (k in seq_along(calls)) {
    gc()
    times[r, k] <- system.time(calls[[k]]())[["elapsed"]]
  }
  apply(times, 2, min)
}
forms <- list(genomic = genomic_relationship, vanraden = additive_relationship, dominance = dominance_relationship)
cat(sprintf("%-58s %9s %9s %7s\n", "workload", "ours", "peer", "ratio"))
report <- function(workload, ours, peer) cat(sprintf("%-58s %9.3f %9.3f %7.2f\n", workload, ours, peer, ours / peer))
for (form in names(forms)) {
  f <- forms[[form]]
  t <- interleaved(list(missing1 = function() f(gaps, threads = 1), complete1 = function() f(complete, threads = 1),
                        missing4 = function() f(gaps, threads = 4), complete4 = function() f(complete, threads = 4)))
  for (threads in c(1, 4))
    report(sprintf("%s %d x %d, 1%% NA / complete, %d thr (peer: complete)", form, n, m, threads),
           t[[sprintf("missing%d", threads)]], t[[sprintf("complete%d", threads)]])
  report(sprintf("%s %d x %d complete, 4 thr / 1 thr (peer: 1 thr)", form, n, m), t[["complete4"]], t[["complete1"]])
}
