# Every term kind of lmm() against BGLR's same model, per iteration on one thread:
# ridge (BRR), BayesA, BayesB and BayesC (pi learned), BL (lambda^2 learned), on
# marker codes (-1/0/1) and on the same markers centred and scaled (doubles), then
# a kernel term against BGLR's RKHS on the same eigendecomposition, and the memory
# the default prior scale takes. One row per workload: ours, the peer, ratio = ours
# / peer (below 1: ours is faster). Per-iteration time leaves set-up out of both:
# ours is the marginal cost, (time of 1 + niter iterations - time of one) / niter;
# BGLR's the median of the times it reports per iteration (verbose), after the
# first. Each figure is the median of three timings, ours and BGLR's interleaved.
# Run pinned to one core:
#   taskset -c 3 Rscript bench/lmm_priors.R [quick] [kernel]   (kernel: only the kernel rows)
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages({ library(lumbra); library(BGLR) })
quick <- "quick" %in% commandArgs(TRUE)
n <- if (quick) 2000 else 5000
p <- if (quick) 20000 else 50000
niter <- if (quick) 10 else 10
# The kernel rows time more iterations: the draws' covariance is folded in every 64 draws taken.
kernel_niter <- 200

elapsed <- function(expr) system.time(expr)[["elapsed"]]
per_iteration <- function(run, iterations = niter) {
  t1 <- elapsed(run(1))
  (elapsed(run(1 + iterations)) - t1) / iterations
}
row <- function(workload, a, b, unit, note = "") {
  cat(sprintf("%-52s ours %9.3f  peer %9.3f  ratio %5.2f  %s %s\n", workload, a, b, a / b, unit, note))
  flush.console()
}

settings <- function(method, scale, df = 5, extra = list())
  c(list(scale = scale, df = df, sparse_or_dense = "dense", method = method), extra)
control <- function(k) list(niter = k, burnin = 0L, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 5,
                            seed = 1)
ours <- function(y, Z, term, k)
  .Call("clmm_terms", list(y), matrix(1, nrow(Z), 1), settings("fixed", 0), list(Z), list(term), control(k), 0L, 1L,
        PACKAGE = "lumbra")
peer_per_iteration <- function(y, eta) {
  prefix <- file.path(tempdir(), "bglr_")
  lines <- utils::capture.output(invisible(BGLR(y = y, ETA = eta, nIter = 1 + niter, burnIn = 0, thin = 1,
                                                verbose = TRUE, saveAt = prefix)), type = "message")
  times <- as.numeric(sub(".*Time/Iter=([0-9.eE+-]+).*", "\\1", grep("Time/Iter=", lines, value = TRUE)))
  stats::median(times[-1])
}

# The kinds side by side: our settings on the unit scale and BGLR's model.
kinds <- function(target) list(
  BRR = list(ours = settings("random", target * 7 / 5), peer = list(model = "BRR")),
  BayesA = list(ours = settings("BayesA", target * 3 / 5), peer = list(model = "BayesA")),
  BayesB = list(ours = settings("BayesB", target / 0.5 * 3 / 5, extra = list(pi = 0.5, pi_shape1 = 5, pi_shape2 = 5)),
                peer = list(model = "BayesB", probIn = 0.5, counts = 10)),
  BayesC = list(ours = settings("BayesC", target / 0.5 * 7 / 5, extra = list(pi = 0.5, pi_shape1 = 5, pi_shape2 = 5)),
                peer = list(model = "BayesC", probIn = 0.5, counts = 10)),
  BL = list(ours = settings("BL", 2 / target, extra = list(scale_shape = 1.1, scale_rate = 0.1 * target / 2)),
            peer = list(model = "BL")))

set.seed(1)
Z <- matrix(sample(c(-1, 0, 1), n * p, TRUE), n)
y <- drop(Z[, 1:50] %*% rnorm(50, 0, 0.2) + rnorm(n))
y <- (y - mean(y)) / sd(y)
cat(sprintf("n = %d, p = %d, %d iterations per timing, 1 thread\n", n, p, niter))

# Extra memory of the default prior scale: the design's column variances.
invisible(gc(reset = TRUE))
before <- sum(gc()[, "max used"] * c(56, 8)) / 2^20
target <- 0.5 / lumbra:::design_variance(Z)
after <- sum(gc()[, "max used"] * c(56, 8)) / 2^20
cat(sprintf("%-52s %.0f MB beside a %.0f MB design\n", "default prior scale, peak extra memory", after - before,
            n * p * 8 / 2^20))

for (design in if ("kernel" %in% commandArgs(TRUE)) character(0) else c("codes", "centred and scaled")) {
  if (design != "codes") {
    Z <- scale(Z)
    attr(Z, "scaled:center") <- attr(Z, "scaled:scale") <- NULL
    target <- 0.5 / lumbra:::design_variance(Z)
  }
  for (kind in names(kinds(target))) {
    k <- kinds(target)[[kind]]
    a <- b <- numeric(0)
    for (rep in 1:3) {
      a <- c(a, per_iteration(function(m) ours(y, Z, k$ours, m)))
      b <- c(b, peer_per_iteration(y, list(c(list(X = Z), k$peer))))
    }
    row(sprintf("%s, %s", kind, design), median(a), median(b), "s/it")
  }
  invisible(gc())
}
rm(Z); invisible(gc())

# A kernel term on n individuals: both samplers on the same eigendecomposition of
# a genomic relationship matrix, made once before the timings.
m <- if (quick) 2000 else 5000
W <- scale(matrix(sample(c(-1, 0, 1), n * m, TRUE), n))
K <- tcrossprod(W) / m
rm(W)
decomposition <- eigen(K, symmetric = TRUE)
keep <- decomposition$values > 1e-8 * decomposition$values[1]
U <- decomposition$vectors
V <- U[, keep]
d <- decomposition$values[keep]
rm(decomposition); invisible(gc())
design <- V * rep(sqrt(d), each = n)
target <- 0.5 / lumbra:::design_variance(design)
# lmm() keeps the covariance of a kernel term's draws for the standard deviations
# of its genetic values, from every 40th kept draw in a chain of 10,000 kept
# iterations; the first row leaves it out, the second is what lmm() runs. Both
# sweep the term in blocks of columns, as lmm() does.
plain <- c(settings("random", target * 7 / 5), list(block_width = lumbra:::kernel_block_width))
kept <- c(plain, list(covariance = TRUE, covariance_every = 40L))
a <- a2 <- b <- numeric(0)
for (rep in 1:3) {
  a <- c(a, per_iteration(function(k) ours(y, design, plain, k), kernel_niter))
  a2 <- c(a2, per_iteration(function(k) ours(y, design, kept, k), kernel_niter))
  b <- c(b, peer_per_iteration(y, list(list(V = V, d = d, model = "RKHS"))))
}
b <- median(b)
row(sprintf("kernel (RKHS), n=%d, rank %d", n, sum(keep)), median(a), b, "s/it", "(U sqrt(d) design)")
row(sprintf("kernel (RKHS), n=%d, with the draws' covariance", n), median(a2), b, "s/it", "(as lmm() runs it)")
# What lmm() runs for a lone kernel term: the model rotated by U', the kernel term's
# design the diagonal sqrt(d) as a sparse matrix.
rotated_y <- drop(crossprod(U, y))
rotated_fixed <- crossprod(U, matrix(1, n, 1))
diagonal <- Matrix::sparseMatrix(i = seq_along(d), j = seq_along(d), x = sqrt(d), dims = c(n, length(d)))
sparse_term <- settings("random", target * 7 / 5)
sparse_term$sparse_or_dense <- "sparse"
sparse_term$covariance <- TRUE
sparse_term$covariance_every <- 40L
rotated <- function(k)
  .Call("clmm_terms", list(rotated_y), rotated_fixed, settings("fixed", 0), list(diagonal), list(sparse_term),
        control(k), 0L, 1L, PACKAGE = "lumbra")
a <- median(replicate(3, per_iteration(rotated, kernel_niter)))
row(sprintf("kernel (RKHS), n=%d, rotated as lmm() runs it", n), a, b, "s/it")
