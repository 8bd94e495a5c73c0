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

test_that("the default thread count is half the cores unless an option or the environment says otherwise", {
  variables <- c("LUMBRA_THREADS", "OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "_R_CHECK_LIMIT_CORES_")
  saved <- Sys.getenv(variables, unset = NA)
  old <- options(lumbra.threads = NULL)
  on.exit({
    options(old)
    for (v in variables) if (is.na(saved[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(saved[v]))
  })
  Sys.unsetenv(variables)
  half <- max(1L, as.integer(parallel::detectCores() %/% 2))
  cases <- list(
    list(env = character(0), want = half),
    list(env = c(OMP_THREAD_LIMIT = "1"), want = 1L),
    list(env = c(OMP_NUM_THREADS = "1"), want = 1L),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), want = min(half, 2L)),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "false"), want = half),
    list(env = c(LUMBRA_THREADS = "3"), want = 3L),
    list(env = c(LUMBRA_THREADS = "3", `_R_CHECK_LIMIT_CORES_` = "TRUE"), want = 3L),
    list(env = c(LUMBRA_THREADS = "5"), option = 2L, want = 2L))
  for (case in cases) {
    Sys.unsetenv(variables)
    if (length(case$env)) do.call(Sys.setenv, as.list(case$env))
    options(lumbra.threads = case$option)
    expect_identical(default_threads(), case$want, info = paste(names(case$env), case$env, collapse = " "))
  }
  options(lumbra.threads = NULL)
  Sys.unsetenv(variables)
  for (bad in c("zero" = "0", "text" = "many", "fraction" = "1.5")) {
    Sys.setenv(LUMBRA_THREADS = bad)
    expect_error(default_threads(), sprintf("the environment variable LUMBRA_THREADS must be a whole number from 1 to 1024, not \"%s\"", bad),
                 fixed = TRUE)
  }
  Sys.unsetenv("LUMBRA_THREADS")
  options(lumbra.threads = 0)
  expect_error(default_threads(), "`options(lumbra.threads)` must be at least 1", fixed = TRUE)
})
