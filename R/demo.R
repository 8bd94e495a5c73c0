#' Genomic prediction demo on simulated data
#'
#' Runs the package's main job end to end: simulates genotypes (or reads them
#' from PLINK binary files) and phenotypes, hides the phenotypes of a test set, builds the genomic
#' relationship matrix, runs the association scan, fits BayesA and ridge
#' (GBLUP-equivalent) marker models on the training set, reports the
#' predictive correlation on the test set, and writes the Manhattan/QQ plot and
#' the chain plots as PNG files.
#'
#' @param n,m Numbers of individuals and markers (not used with `plink`).
#' @param plink `NULL` (the default) to simulate the genotypes, or the prefix
#'   of PLINK binary files (`prefix.bed`, `.bim`, `.fam`, see [read_plink()])
#'   whose genotypes are used instead, missing calls replaced by their
#'   marker's mean; the phenotypes are then simulated on them.
#' @param n_causal,h2 Number of causal markers and heritability.
#' @param test Share of the individuals whose phenotypes are hidden and
#'   predicted.
#' @param niter,burnin Length and burn-in of the chains: one number for both
#'   models, or a pair named `BayesA` and `ridge`. The default ridge chain is
#'   longer: its two variances trade off against each other and mix slowly (an
#'   effective sample size of about 35 per 3000 iterations on the default data,
#'   on the eigen route), and `lmm()` warns below 100.
#' @param dir Directory the PNG files are written to (created if needed), by
#'   default a folder in the session's temporary directory.
#' @param seed Seed of the simulation and the chains.
#' @param threads Number of threads of the relationship matrix and the scan
#'   (the chains of the single phenotype run on one thread).
#' @param quiet If `TRUE`, print nothing.
#' @return Invisibly, a list with the simulated data `sim`, the scan `scan`,
#'   the fits `bayesA` and `ridge`, the predictive correlations `accuracy`,
#'   the run times in seconds `seconds`, and the paths of the PNG files
#'   `files`.
#' @examples
#' demo <- lumbra_demo(n = 150, m = 300, niter = c(BayesA = 2000, ridge = 10000),
#'                     burnin = c(BayesA = 500, ridge = 2000), threads = 2)
#' demo$accuracy
#' @export
lumbra_demo <- function(n = 600, m = 3000, n_causal = 30, h2 = 0.6, test = 0.2,
                        niter = c(BayesA = 3000, ridge = 12000), burnin = c(BayesA = 500, ridge = 2000),
                        dir = file.path(tempdir(), "lumbra-demo"), seed = 2024, threads = default_threads(),
                        quiet = FALSE, plink = NULL) {
  threads <- check_threads(threads)
  niter <- per_model(niter, "niter")
  burnin <- per_model(burnin, "burnin")
  controls <- lapply(c(BayesA = "BayesA", ridge = "ridge"), function(model)
    lmm_control(niter = niter[[model]], burnin = burnin[[model]], seed = seed))
  test <- check_number(test, "test", 0, 1)
  if (test <= 0 || test >= 1) fail("`test` must lie strictly between 0 and 1, not %s", format(test))
  quiet <- check_flag(quiet, "quiet")
  if (!is.character(dir) || length(dir) != 1 || is.na(dir))
    fail("`dir` must be a single directory name, not %s", show_value(dir))
  say <- function(...) if (!quiet) cat(sprintf(...), "\n", sep = "")
  seconds <- c()
  timed <- function(label, expr) {
    start <- proc.time()[["elapsed"]]
    value <- expr
    seconds[[label]] <<- proc.time()[["elapsed"]] - start
    value
  }

  sim <- timed("simulation", if (is.null(plink)) {
    simulate_data(n = n, m = m, n_causal = n_causal, h2 = h2, ld = 0.6, chromosomes = 5, seed = seed)
  } else {
    demo_from_plink(plink, n_causal, h2, seed)
  })
  n <- nrow(sim$genotypes)
  m <- ncol(sim$genotypes)
  hidden <- with_seed(seed, sort(sample.int(n, max(1, round(test * n)))))
  y <- sim$y
  y[hidden] <- NA
  say("lumbra demo: %d individuals, %d markers on %d chromosomes, %d causal, h2 = %g%s",
      n, m, length(unique(sim$map$chromosome)), n_causal, h2,
      if (is.null(plink)) "" else sprintf(" (genotypes from %s.bed)", plink))
  say("  %d phenotypes hidden for testing, %d threads", length(hidden), threads)

  G <- timed("relationship", genomic_relationship(sim$genotypes, threads = threads))
  say("Genomic relationship matrix: %d x %d, mean diagonal %.3f, mean off-diagonal %.4f",
      nrow(G), ncol(G), mean(diag(G)), mean(G[upper.tri(G)]))

  scan <- timed("scan", gwas(y, sim$genotypes, map = sim$map, threads = threads))
  scan_summary <- summary(scan)
  top <- order(scan$p)[seq_len(min(10, nrow(scan)))]
  say("Association scan: lambda = %.3f, %d markers pass Bonferroni; %d of the top 10 lie within 5 markers of a causal one",
      scan_summary$lambda, scan_summary$significant,
      sum(vapply(top, function(j) any(abs(sim$causal - j) <= 5), NA)))

  # One phenotype's chain runs on one thread: at these sizes, splitting every
  # coefficient update over a team costs more in synchronisation than it gains.
  bayesA <- timed("BayesA", lmm(y, random = list(markers = lmm_term(sim$genotypes, "BayesA")),
                                control = controls$BayesA, threads = 1))
  ridge <- timed("ridge", lmm(y, random = list(markers = lmm_term(sim$genotypes, "random")),
                              control = controls$ridge, threads = 1))
  accuracy <- c(
    BayesA_genetic = stats::cor(stats::predict(bayesA)[hidden], sim$genetic_value[hidden]),
    ridge_genetic = stats::cor(stats::predict(ridge)[hidden], sim$genetic_value[hidden]),
    BayesA_phenotype = stats::cor(stats::predict(bayesA)[hidden], sim$y[hidden]),
    ridge_phenotype = stats::cor(stats::predict(ridge)[hidden], sim$y[hidden]))
  ridge_table <- summary(ridge)$variances
  say("Ridge fit (%d iterations): residual variance %.3f (ESS %.0f), marker variance %.3g (ESS %.0f)",
      as.integer(niter[["ridge"]]), ridge_table["Residual", "mean"], ridge_table["Residual", "ess"],
      ridge_table["markers", "mean"], ridge_table["markers", "ess"])
  say("Predictive correlation on the %d hidden individuals:", length(hidden))
  say("  with the true genetic values: BayesA %.3f, ridge %.3f (limit 1)",
      accuracy[["BayesA_genetic"]], accuracy[["ridge_genetic"]])
  say("  with the hidden phenotypes:   BayesA %.3f, ridge %.3f (limit sqrt(h2) = %.3f)",
      accuracy[["BayesA_phenotype"]], accuracy[["ridge_phenotype"]], sqrt(h2))

  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  files <- c(scan = file.path(dir, "gwas.png"), bayesA = file.path(dir, "bayesA-chains.png"),
             ridge = file.path(dir, "ridge-chains.png"))
  grDevices::png(files[["scan"]], width = 1400, height = 600, res = 110)
  plot(scan, highlight = sim$causal, highlight_label = "causal markers")
  grDevices::dev.off()
  # One row of trace and density per variance chain.
  for (model in c("bayesA", "ridge")) {
    fit <- list(bayesA = bayesA, ridge = ridge)[[model]]
    grDevices::png(files[[model]], width = 1000, height = 375 * length(variance_chains(fit)), res = 110)
    plot(fit)
    grDevices::dev.off()
  }
  say("Times (s): %s", paste(sprintf("%s %.2f", names(seconds), seconds), collapse = ", "))
  say("Plots written: %s", paste(files, collapse = ", "))
  invisible(list(sim = sim, scan = scan, bayesA = bayesA, ridge = ridge, accuracy = accuracy,
                 seconds = seconds, files = files))
}

# A chain setting of the demo for each of its two models, from one number for
# both or a pair named by model.
per_model <- function(value, name) {
  models <- c("BayesA", "ridge")
  if (is.numeric(value) && length(value) == 1 && is.null(names(value))) return(stats::setNames(rep(value, 2), models))
  if (!is.numeric(value) || length(value) != 2 || !setequal(names(value), models))
    fail("`%s` must be one number or a pair named BayesA and ridge, not %s", name,
         if (is.numeric(value) && length(value) <= 4) paste(deparse(value), collapse = "") else show_value(value))
  value[models]
}

# The demo's data set from PLINK files: their genotypes (missing calls imputed by
# the marker means) and map, with phenotypes simulated on them.
demo_from_plink <- function(prefix, n_causal, h2, seed) {
  data <- read_plink(prefix, impute = "mean")
  X <- data$genotypes
  n_causal <- min(n_causal, ncol(X))
  phenotypes <- simulate_phenotypes(X, n_causal = n_causal, h2 = h2, coding = "centered", seed = seed)
  c(list(genotypes = X, map = data$map), phenotypes)
}
