# Runs `expr` with R's random number generator seeded by `seed` (unless NULL)
# and puts the caller's generator state back afterwards, so a seeded simulation
# does not disturb the caller's random stream.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  check_count(seed, "seed", lower = 0)
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(seed)
  expr
}

#' Simulate marker genotypes with linkage disequilibrium
#'
#' Draws two haplotypes per individual. Along each chromosome the alleles of
#' a haplotype follow a latent Gaussian process whose correlation between
#' neighbouring markers is `ld`; a marker carries the counted allele where the
#' latent value lies below the quantile of its frequency. Every marker thus has
#' its allele frequency, and neighbouring markers are in linkage
#' disequilibrium that fades with distance (`ld = 0` gives independent
#' markers).
#'
#' @param n Number of individuals.
#' @param m Number of markers.
#' @param frequencies Frequencies of the counted allele, one per marker, in
#'   (0, 1); by default drawn uniformly from \[0.05, 0.5\].
#' @param ld Correlation of the latent process between neighbouring markers,
#'   in \[0, 1).
#' @param chromosomes Number of chromosomes the markers are spread over
#'   evenly; linkage does not cross chromosomes.
#' @param coding `"centered"` (the default) for -1/0/1, or `"counts"` for
#'   0/1/2.
#' @param seed `NULL`, or a seed that makes the simulation reproducible
#'   without changing R's random number stream outside the call.
#' @return A list with `genotypes` (an n x m matrix with row names `ID1`, ...
#'   and column names `M1`, ...), `map` (a data frame with `marker`,
#'   `chromosome` and `position` in base pairs) and `frequencies`.
#' @examples
#' sim <- simulate_genotypes(100, 50, ld = 0.8, seed = 1)
#' round(cor(sim$genotypes[, 1:4]), 2)
#' @export
simulate_genotypes <- function(n, m, frequencies = NULL, ld = 0.5, chromosomes = 1,
                               coding = c("centered", "counts"), seed = NULL) {
  n <- check_count(n, "n", lower = 1)
  m <- check_count(m, "m", lower = 1)
  ld <- check_number(ld, "ld", 0, 1)
  if (ld >= 1) fail("`ld` must be below 1, not %s", format(ld))
  chromosomes <- check_count(chromosomes, "chromosomes", lower = 1, upper = m)
  if (missing(coding)) coding <- "centered"
  check_choice(coding, "coding", c("centered", "counts"))
  with_seed(seed, {
    if (is.null(frequencies)) {
      frequencies <- stats::runif(m, 0.05, 0.5)
    } else {
      frequencies <- as_numeric_vector(frequencies, "frequencies")
      check_size(length(frequencies), m, "frequencies", "entries", "m", "markers")
      if (any(frequencies <= 0 | frequencies >= 1)) fail("`frequencies` must lie strictly between 0 and 1")
    }
    chromosome <- sort(rep_len(seq_len(chromosomes), m))
    start <- !duplicated(chromosome)
    thresholds <- stats::qnorm(frequencies)
    innovation <- sqrt(1 - ld^2)
    latent <- NULL
    X <- matrix(0, n, m)
    for (j in seq_len(m)) {
      latent <- if (start[j]) stats::rnorm(2 * n) else ld * latent + innovation * stats::rnorm(2 * n)
      alleles <- latent < thresholds[j]
      X[, j] <- alleles[seq_len(n)] + alleles[n + seq_len(n)]
    }
    if (coding == "centered") X <- X - 1
    markers <- paste0("M", seq_len(m))
    dimnames(X) <- list(paste0("ID", seq_len(n)), markers)
    position <- stats::ave(seq_len(m), chromosome, FUN = seq_along) * 10000
    list(genotypes = X,
         map = data.frame(marker = markers, chromosome = chromosome, position = position,
                          stringsAsFactors = FALSE),
         frequencies = stats::setNames(frequencies, markers))
  })
}

#' Simulate phenotypes from causal markers
#'
#' Picks `n_causal` markers at random, gives them normally distributed
#' effects scaled so that the genetic values have variance `h2`, and adds
#' normal noise of variance `1 - h2`: the phenotypic variance is about 1 and
#' the heritability `h2`.
#'
#' @param genotypes Genotype matrix (-1/0/1 or 0/1/2), one row per
#'   individual.
#' @param n_causal Number of causal markers, at most the number of columns.
#' @param h2 Heritability in \[0, 1\].
#' @param missing Share of the phenotypes set to `NA`, in \[0, 1).
#' @param mean The phenotype mean.
#' @inheritParams simulate_genotypes
#' @return A list with `y` (the phenotypes, `NA` where missing),
#'   `genetic_value`, `causal` (column indices of the causal markers),
#'   `effects` (their effects, named by marker), `h2` and `missing` (the
#'   indices of the missing phenotypes).
#' @examples
#' sim <- simulate_genotypes(200, 100, seed = 1)
#' ph <- simulate_phenotypes(sim$genotypes, n_causal = 5, h2 = 0.8, seed = 2)
#' var(ph$genetic_value)
#' @export
simulate_phenotypes <- function(genotypes, n_causal = min(20, NCOL(genotypes)), h2 = 0.5, missing = 0, mean = 0,
                                coding = "auto", seed = NULL) {
  X <- as_genotypes(genotypes, coding = coding)
  n_causal <- check_count(n_causal, "n_causal", lower = 0, upper = ncol(X))
  h2 <- check_number(h2, "h2", 0, 1)
  missing <- check_number(missing, "missing", 0, 1)
  if (missing >= 1) fail("`missing` must be below 1, not %s", format(missing))
  mean <- check_number(mean, "mean")
  with_seed(seed, {
    n <- nrow(X)
    causal <- sort(sample.int(ncol(X), n_causal))
    effects <- stats::rnorm(n_causal)
    g <- as.vector(X[, causal, drop = FALSE] %*% effects)
    spread <- if (n > 1) stats::sd(g) else 0
    if (h2 > 0 && spread > 0) {
      effects <- effects * sqrt(h2) / spread
      g <- as.vector(X[, causal, drop = FALSE] %*% effects)
    } else {
      effects[] <- 0
      g[] <- 0
    }
    g <- g - base::mean(g)
    y <- mean + g + stats::rnorm(n, sd = sqrt(1 - h2))
    gone <- sort(sample.int(n, round(missing * n)))
    y[gone] <- NA
    names(y) <- names(g) <- rownames(X)
    names(effects) <- colnames(X)[causal]
    list(y = y, genetic_value = g, causal = causal, effects = effects, h2 = h2, missing = gone)
  })
}

#' Simulate a genomic prediction data set
#'
#' Genotypes from [simulate_genotypes()] and phenotypes from
#' [simulate_phenotypes()] in one list, for examples, the vignette and tests.
#'
#' @inheritParams simulate_genotypes
#' @inheritParams simulate_phenotypes
#' @return A list of class `"lumbra_sim"` with the elements of both
#'   simulators: `genotypes`, `map`, `frequencies`, `y`, `genetic_value`,
#'   `causal`, `effects`, `h2`, `missing`.
#' @examples
#' sim <- simulate_data(n = 100, m = 500, n_causal = 10, h2 = 0.5, missing = 0.2, seed = 1)
#' sim
#' @export
simulate_data <- function(n = 500, m = 2000, n_causal = 20, h2 = 0.5, ld = 0.5, chromosomes = 5,
                          missing = 0, seed = NULL) {
  # Checked here, before the fewer-markers cap below could hide a bad value.
  chromosomes <- check_count(chromosomes, "chromosomes", lower = 1)
  m <- check_count(m, "m", lower = 1)
  with_seed(seed, {
    genotypes <- simulate_genotypes(n, m, ld = ld, chromosomes = min(chromosomes, m))
    phenotypes <- simulate_phenotypes(genotypes$genotypes, n_causal = n_causal, h2 = h2,
                                      missing = missing)
    out <- c(genotypes, phenotypes)
    class(out) <- "lumbra_sim"
    out
  })
}

#' @export
print.lumbra_sim <- function(x, ...) {
  cat(sprintf("Simulated data: %d individuals, %d markers on %d chromosomes\n",
              nrow(x$genotypes), ncol(x$genotypes), length(unique(x$map$chromosome))))
  cat(sprintf("%d causal markers, heritability %g, %d phenotypes missing\n",
              length(x$causal), x$h2, length(x$missing)))
  invisible(x)
}
