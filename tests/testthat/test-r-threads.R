# The package's functions leave the process-wide OpenMP default as they found it,
# whatever thread count they ran with, so other packages' parallel code keeps its own.

test_that("functions with a thread count restore the OpenMP default", {
  old <- .Call("cthread_default", PACKAGE = "lumbra")
  on.exit(.Call("cset_thread_default", old, PACKAGE = "lumbra"))
  sim <- simulate_data(n = 40, m = 60, n_causal = 3, seed = 3)
  X <- sim$genotypes
  K <- genomic_relationship(X)
  ctl <- lmm_control(niter = 20, burnin = 5, seed = 1)
  prefix <- file.path(tempdir(), "thread-default")
  write_plink(prefix, X)
  bed <- bed_genotypes(prefix)
  cases <- list(
    genomic = quote(genomic_relationship(X, threads = 3)),
    additive = quote(additive_relationship(X, threads = 3)),
    dominance = quote(dominance_relationship(X, threads = 3)),
    scan = quote(gwas(sim$y, X, threads = 3)),
    mixed_scan = quote(gwas(sim$y, X, kinship = K, threads = 3)),
    file_scan = quote(gwas(sim$y, bed, threads = 3)),
    file_relationship = quote(genomic_relationship(bed, threads = 3)),
    pcs = quote(principal_components(X, 2, threads = 3)),
    chains = quote(without_ess_warning(lmm(cbind(sim$y, sim$y), control = ctl, threads = 3))),
    product = quote(matprod(X, t(X), threads = 3)),
    covariance = quote(weighted_cov(X, threads = 3)))
  for (name in names(cases)) {
    .Call("cset_thread_default", 2L, PACKAGE = "lumbra")
    eval(cases[[name]])
    expect_identical(.Call("cthread_default", PACKAGE = "lumbra"), 2L, label = name)
  }
})
