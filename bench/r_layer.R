# Cost of the R layer: each exported function next to the raw entry point it
# calls, on the same inputs, measured interleaved in one run (median of 5).
# One row per workload: wrapper seconds, raw seconds, ratio.
suppressPackageStartupMessages(library(lumbra))
threads <- 4L
sim <- simulate_data(n = 2000, m = 10000, n_causal = 20, seed = 1)
X <- sim$genotypes
y <- sim$y
identity <- as(as(as(Matrix::Diagonal(length(y)), "CsparseMatrix"), "generalMatrix"), "dMatrix")
intercept <- matrix(1, length(y), 1)
small <- X[1:500, 1:2000]
control <- lmm_control(niter = 200, burnin = 50, seed = 1, scale_e = 0.5)
settings <- list(niter = 200L, burnin = 50L, full_output = FALSE, verbose = FALSE, scale_e = 0.5,
                 df_e = 5, seed = 1)
term_settings <- function(method, scale) list(scale = scale, df = 5, sparse_or_dense = "dense", method = method)

workloads <- list(
  "genomic_relationship 2000 x 10000" = list(
    wrapper = function() genomic_relationship(X, threads = threads),
    raw = function() .Call("cgrm", X, numeric(0), FALSE, 0, threads, PACKAGE = "lumbra")),
  "gwas 2000 x 10000" = list(
    wrapper = function() gwas(y, X, threads = threads),
    raw = function() .Call("cGWAS", y, X, identity, matrix(0, 0, 0), intercept, FALSE, FALSE, TRUE,
                           FALSE, threads, PACKAGE = "lumbra")),
  "lmm BayesA 500 x 2000, 200 iterations" = list(
    wrapper = function() lmm(y[1:500], random = list(m = lmm_term(small, "BayesA", scale = 0.001)),
                             control = control, threads = 1),
    raw = function() .Call("clmm", list(y[1:500]), intercept[1:500, , drop = FALSE], term_settings("fixed", 0),
                           list(small), list(term_settings("BayesA", 0.001)), settings, 0L, 1L,
                           PACKAGE = "lumbra")))

seconds <- function(f) system.time(f())[["elapsed"]]
cat(sprintf("%-40s %10s %10s %7s\n", "workload", "wrapper_s", "raw_s", "ratio"))
for (name in names(workloads)) {
  w <- workloads[[name]]
  times <- replicate(5, c(seconds(w$wrapper), seconds(w$raw)))
  ours <- median(times[1, ])
  raw <- median(times[2, ])
  cat(sprintf("%-40s %10.4f %10.4f %7.2f\n", name, ours, raw, ours / raw))
}
