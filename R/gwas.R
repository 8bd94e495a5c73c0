#' Genome-wide association scan
#'
#' Fits, for every marker separately, the least-squares model
#' \eqn{T y = T F a + T x_j g_j + e}{Ty = TFa + Tx g + e} of the phenotype on
#' the fixed covariates \eqn{F} plus the marker, after premultiplying by a
#' transform \eqn{T} (the identity by default; for example the inverse Cholesky
#' factor of a relationship-based covariance to account for population
#' structure), and tests each marker effect with a two-sided t-test. The
#' markers are spread over threads.
#'
#' Observations with a missing phenotype are left out when no `transform` is
#' given. Markers without variation among the observations (and, with
#' `dominance`, markers without heterozygotes or with heterozygotes only) have
#' no estimable effect and get `NA`.
#'
#' @param y Numeric vector of phenotypes, one per observation.
#' @param genotypes Genotype matrix, one column per marker, coded -1/0/1 or
#'   0/1/2 (see `coding`); one row per observation, or one row per genotyped
#'   individual when `incidence` is given.
#' @param fixed `NULL` (the default) or a numeric matrix or data frame of
#'   fixed covariates, one row per observation.
#' @param intercept If `TRUE` (the default), an intercept column is added to
#'   `fixed` unless it already holds a constant column.
#' @param transform `NULL` for the identity, or a dense or sparse matrix with
#'   one column per observation that premultiplies phenotype, covariates and
#'   markers.
#' @param incidence `NULL` when the rows of `genotypes` are the observations;
#'   otherwise a matrix with one row per observation and one column per row of
#'   `genotypes`, or a character vector or factor giving, for each
#'   observation, the row name of its genotype.
#' @param dominance If `TRUE`, every marker is fitted with a second covariate,
#'   1 for heterozygotes and 0 for homozygotes, reported in the `dominance_*`
#'   columns.
#' @param map `NULL`, or a data frame with one row per marker and columns
#'   `chromosome` and `position` used by the Manhattan plot.
#' @param coding Genotype coding, as in [allele_frequencies()].
#' @param verbose If `TRUE`, progress is printed every 1000 markers.
#' @param threads Number of threads of the scan.
#' @return A data frame of class `"lumbra_gwas"` with one row per marker and
#'   the columns `marker`, `estimate`, `se`, `t`, `p` (and `dominance_estimate`,
#'   `dominance_se`, `dominance_t`, `dominance_p` with `dominance`, and
#'   `chromosome`, `position` with a `map`). It has `print`, `summary` and
#'   `plot` methods.
#' @seealso [genomic_inflation()], [plot.lumbra_gwas()].
#' @examples
#' sim <- simulate_data(n = 200, m = 300, n_causal = 5, h2 = 0.6, seed = 3)
#' scan <- gwas(sim$y, sim$genotypes, map = sim$map)
#' scan
#' summary(scan)
#' plot(scan)
#' @export
gwas <- function(y, genotypes, fixed = NULL, intercept = TRUE, transform = NULL, incidence = NULL,
                 dominance = FALSE, map = NULL, coding = "auto", verbose = FALSE,
                 threads = default_threads()) {
  threads <- check_threads(threads)
  dominance <- check_flag(dominance, "dominance")
  verbose <- check_flag(verbose, "verbose")
  intercept <- check_flag(intercept, "intercept")
  y <- as_numeric_vector(y, "y", allow_na = TRUE)
  N <- length(y)
  X <- as_genotypes(genotypes, coding = coding)
  markers <- if (is.null(colnames(X))) paste0("marker", seq_len(ncol(X))) else colnames(X)

  use_incidence <- !is.null(incidence)
  if (use_incidence) {
    incidence <- as_incidence(incidence, X, N)
  } else {
    check_size(nrow(X), N, "genotypes", "rows", "y", "entries")
  }

  fixed <- if (is.null(fixed)) matrix(1, N, 1, dimnames = list(NULL, "intercept"))
           else as_numeric_matrix(fixed, "fixed")
  check_size(nrow(fixed), N, "fixed", "rows", "y", "entries")
  if (intercept && !any(apply(fixed, 2, function(col) length(col) > 0 && all(col == col[1]) && col[1] != 0)))
    fixed <- cbind(intercept = 1, fixed)

  missing_y <- is.na(y)
  if (is.null(transform)) {
    if (any(missing_y)) {
      keep <- !missing_y
      y <- y[keep]
      fixed <- fixed[keep, , drop = FALSE]
      if (use_incidence) incidence <- incidence[keep, , drop = FALSE] else X <- X[keep, , drop = FALSE]
    }
    transform <- methods::as(Matrix::Diagonal(length(y)), "CsparseMatrix")
    transform <- methods::as(methods::as(transform, "generalMatrix"), "dMatrix")
  } else {
    if (any(missing_y))
      fail("`y` has %d missing values; with a `transform` they cannot be left out", sum(missing_y))
    transform <- as_any_matrix(transform, "transform")
    check_size(ncol(transform), N, "transform", "columns", "y", "entries")
  }
  sparse <- is_sparse(transform)

  n <- nrow(transform)
  k <- if (dominance) 2L else 1L
  df <- n - ncol(fixed) - k
  if (df < 1)
    fail("too few observations: %d after the transform for %d fixed covariates and %d marker terms",
         n, ncol(fixed), k)

  if (!is.null(map)) map <- check_map(map, ncol(X))

  fit <- .Call("cGWAS", y, X, transform, if (use_incidence) incidence else matrix(0, 0, 0),
               fixed, dominance, use_incidence, sparse, verbose, threads, PACKAGE = "lumbra")

  estimable <- estimable_markers(X, dominance)
  column <- function(name, j) ifelse(estimable, fit[[name]][, j], NA_real_)
  result <- data.frame(marker = markers, estimate = column("beta", 1), se = column("se", 1),
                       stringsAsFactors = FALSE)
  result$t <- result$estimate / result$se
  result$p <- column("p_value", 1)
  if (dominance) {
    result$dominance_estimate <- column("beta", 2)
    result$dominance_se <- column("se", 2)
    result$dominance_t <- result$dominance_estimate / result$dominance_se
    result$dominance_p <- column("p_value", 2)
  }
  if (!is.null(map)) {
    result$chromosome <- map$chromosome
    result$position <- map$position
  }
  attr(result, "n") <- n
  attr(result, "df") <- df
  attr(result, "covariates") <- colnames(fixed)
  class(result) <- c("lumbra_gwas", "data.frame")
  result
}

as_incidence <- function(incidence, X, N) {
  if (is.character(incidence) || is.factor(incidence)) {
    ids <- as.character(incidence)
    check_size(length(ids), N, "incidence", "entries", "y", "entries")
    if (is.null(rownames(X)))
      fail("`genotypes` needs row names to be matched by the names in `incidence`")
    rows <- match(ids, rownames(X))
    if (anyNA(rows))
      fail("`incidence` names %d genotypes not among the row names of `genotypes`, e.g. \"%s\"",
           sum(is.na(rows)), ids[is.na(rows)][1])
    out <- matrix(0, N, nrow(X))
    out[cbind(seq_len(N), rows)] <- 1
    return(out)
  }
  incidence <- as_numeric_matrix(incidence, "incidence")
  check_size(nrow(incidence), N, "incidence", "rows", "y", "entries")
  check_size(ncol(incidence), nrow(X), "incidence", "columns", "genotypes", "rows")
  incidence
}

check_map <- function(map, m) {
  if (!is.data.frame(map) || !all(c("chromosome", "position") %in% names(map)))
    fail("`map` must be a data frame with columns \"chromosome\" and \"position\"")
  check_size(nrow(map), m, "map", "rows", "genotypes", "columns")
  if (!is.numeric(map$position) || anyNA(map$position))
    fail("`map` column \"position\" must hold numbers without NA")
  map
}

# A marker whose covariate is constant (or, with dominance, whose dominance
# code is constant) is collinear with the intercept and has no estimable effect.
estimable_markers <- function(X, dominance) {
  ok <- polymorphic_columns(X)
  if (dominance) {
    heterozygotes <- colSums(X == 0)
    ok <- ok & heterozygotes > 0 & heterozygotes < nrow(X)
  }
  ok
}

#' Genomic inflation factor
#'
#' The median of the 1-df chi-square statistics that correspond to a set of
#' p-values, divided by its expectation under the null hypothesis
#' (`qchisq(0.5, 1)`); values well above 1 point to population structure or
#' other confounding.
#'
#' @param p A numeric vector of p-values; missing values are ignored.
#' @return A number.
#' @examples
#' genomic_inflation(runif(1000))
#' @export
genomic_inflation <- function(p) {
  p <- as_numeric_vector(p, "p", allow_na = TRUE)
  p <- p[!is.na(p)]
  if (length(p) == 0) return(NA_real_)
  if (any(p < 0 | p > 1)) fail("`p` must hold probabilities in [0, 1]")
  stats::median(stats::qchisq(p, 1, lower.tail = FALSE)) / stats::qchisq(0.5, 1)
}

#' @export
print.lumbra_gwas <- function(x, n = 6, ...) {
  cat(sprintf("Association scan of %d markers on %d observations (%d residual df)\n",
              nrow(x), attr(x, "n"), attr(x, "df")))
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)[order(x$p), , drop = FALSE]
  shown <- utils::head(shown, n)
  if (nrow(shown)) {
    cat(sprintf("Top %d by p-value:\n", nrow(shown)))
    print(shown, row.names = FALSE, digits = 4)
  }
  invisible(x)
}

#' @export
summary.lumbra_gwas <- function(object, alpha = 0.05, n = 10, ...) {
  check_number(alpha, "alpha", 0, 1)
  tested <- sum(!is.na(object$p))
  threshold <- alpha / max(tested, 1)
  top <- as.data.frame(unclass(object), stringsAsFactors = FALSE)[order(object$p), , drop = FALSE]
  out <- list(markers = nrow(object), tested = tested, n = attr(object, "n"), df = attr(object, "df"),
              lambda = genomic_inflation(object$p), alpha = alpha, threshold = threshold,
              significant = sum(object$p <= threshold, na.rm = TRUE), top = utils::head(top, n))
  class(out) <- "summary.lumbra_gwas"
  out
}

#' @export
print.summary.lumbra_gwas <- function(x, ...) {
  cat(sprintf("Association scan: %d markers (%d tested), %d observations, %d residual df\n",
              x$markers, x$tested, x$n, x$df))
  cat(sprintf("Genomic inflation factor (lambda): %.3f\n", x$lambda))
  cat(sprintf("Bonferroni threshold at %g: p <= %.3g; %d markers pass\n",
              x$alpha, x$threshold, x$significant))
  if (nrow(x$top)) {
    cat("Top markers:\n")
    print(x$top, row.names = FALSE, digits = 4)
  }
  invisible(x)
}

#' Manhattan and QQ plots of an association scan
#'
#' The Manhattan plot shows \eqn{-\log_{10} p}{-log10(p)} of every marker along
#' the genome (by chromosome and position when the scan has a map, by marker
#' order otherwise) with the Bonferroni threshold; the QQ plot compares the
#' observed with the expected \eqn{-\log_{10} p}{-log10(p)} under the null
#' hypothesis and reports the genomic inflation factor.
#'
#' @param x A result of [gwas()].
#' @param type `"both"` (the default) for both plots side by side,
#'   `"manhattan"` or `"qq"`.
#' @param effect `"additive"` (the default) or `"dominance"` p-values.
#' @param alpha Family-wise level of the Bonferroni line.
#' @param highlight Optional marker names or indices drawn in red (for
#'   example the causal markers of a simulation).
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_data(n = 200, m = 300, n_causal = 5, seed = 3)
#' scan <- gwas(sim$y, sim$genotypes, map = sim$map)
#' plot(scan, highlight = sim$causal)
#' plot(scan, type = "qq")
#' @export
plot.lumbra_gwas <- function(x, type = c("both", "manhattan", "qq"), effect = c("additive", "dominance"),
                             alpha = 0.05, highlight = NULL, ...) {
  if (missing(type)) type <- "both"
  check_choice(type, "type", c("both", "manhattan", "qq"))
  if (missing(effect)) effect <- "additive"
  check_choice(effect, "effect", c("additive", "dominance"))
  column <- if (effect == "additive") "p" else "dominance_p"
  if (!column %in% names(x)) fail("`effect` \"dominance\" needs a scan run with `dominance = TRUE`")
  check_number(alpha, "alpha", 0, 1)
  p <- x[[column]]
  if (type == "both") {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
  }
  if (type %in% c("both", "manhattan")) manhattan(x, p, alpha, highlight, ...)
  if (type %in% c("both", "qq")) qq(p, ...)
  invisible(x)
}

manhattan <- function(x, p, alpha, highlight, ...) {
  score <- -log10(p)
  m <- length(p)
  if (!is.null(x$chromosome)) {
    chromosomes <- unique(x$chromosome)
    chromosome <- match(x$chromosome, chromosomes)
    span <- tapply(x$position, chromosome, max)
    gap <- 0.02 * sum(span)
    offset <- c(0, cumsum(as.numeric(span) + gap))[seq_along(chromosomes)]
    where <- x$position + offset[chromosome]
    colour <- c("grey25", "steelblue")[(chromosome - 1) %% 2 + 1]
    ticks <- offset + as.numeric(span) / 2
    labels <- chromosomes
    xlab <- "Chromosome"
  } else {
    where <- seq_len(m)
    colour <- "grey25"
    xlab <- "Marker"
  }
  finite <- is.finite(score)
  top <- max(c(score[finite], -log10(alpha / max(sum(!is.na(p)), 1))), 1)
  draw(list(where[finite], score[finite], pch = 20, cex = 0.6, col = rep_len(colour, m)[finite],
            ylim = c(0, top * 1.05), xlab = xlab, ylab = expression(-log[10](italic(p))),
            main = "Manhattan plot", xaxt = if (is.null(x$chromosome)) "s" else "n"), list(...))
  if (!is.null(x$chromosome)) graphics::axis(1, at = ticks, labels = labels)
  graphics::abline(h = -log10(alpha / max(sum(!is.na(p)), 1)), col = "firebrick", lty = 2)
  if (!is.null(highlight)) {
    marked <- if (is.character(highlight)) match(highlight, x$marker) else highlight
    marked <- marked[!is.na(marked) & marked >= 1 & marked <= m]
    marked <- marked[is.finite(score[marked])]
    graphics::points(where[marked], score[marked], pch = 1, cex = 1.2, col = "red")
  }
}

qq <- function(p, ...) {
  p <- sort(p[!is.na(p)])
  expected <- -log10(stats::ppoints(length(p)))
  observed <- -log10(p)
  finite <- is.finite(observed)
  limit <- max(c(expected, observed[finite]), 1)
  draw(list(expected[finite], observed[finite], pch = 20, cex = 0.6,
            xlim = c(0, limit), ylim = c(0, limit), main = "QQ plot of p-values",
            xlab = expression(Expected ~ -log[10](italic(p))),
            ylab = expression(Observed ~ -log[10](italic(p)))), list(...))
  graphics::abline(0, 1, col = "firebrick", lty = 2)
  graphics::legend("topleft", legend = sprintf("lambda = %.3f", genomic_inflation(p)), bty = "n")
}

# graphics::plot with the caller's graphical parameters taking precedence over
# the defaults of the plot.
draw <- function(defaults, extra) {
  do.call(graphics::plot, utils::modifyList(defaults, extra))
}
