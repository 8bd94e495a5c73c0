# Manhattan and QQ plots of association scans.

#' @rdname plot.lumbra_gwas
#' @param phenotypes Names or indices of the phenotypes of a multi-phenotype
#'   scan to plot, each in turn; all by default.
#' @export
plot.lumbra_gwas_list <- function(x, phenotypes = names(x), ...) {
  chosen <- if (is.numeric(phenotypes)) names(x)[phenotypes] else phenotypes
  if (anyNA(chosen) || !all(chosen %in% names(x)))
    fail("`phenotypes` must name phenotypes of the scan: %s", paste(names(x), collapse = ", "))
  for (name in chosen) plot(x[[name]], main = name, ...)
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
  score <- scan_scores(x, column)
  if (type == "both") {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
  }
  if (type %in% c("both", "manhattan")) manhattan(x, score, alpha, highlight, ...)
  if (type %in% c("both", "qq")) qq(score, ...)
  invisible(x)
}

manhattan <- function(x, score, alpha, highlight, ...) {
  m <- length(score)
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
  line <- -log10(alpha / max(sum(!is.na(score)), 1))
  top <- max(c(score[finite], line), 1)
  draw(list(where[finite], score[finite], pch = 20, cex = 0.6, col = rep_len(colour, m)[finite],
            ylim = c(0, top * 1.05), xlab = xlab, ylab = expression(-log[10](italic(p))),
            main = "Manhattan plot", xaxt = if (is.null(x$chromosome)) "s" else "n"), list(...))
  if (!is.null(x$chromosome)) graphics::axis(1, at = ticks, labels = labels)
  graphics::abline(h = line, col = "firebrick", lty = 2)
  if (!is.null(highlight)) {
    marked <- if (is.character(highlight)) match(highlight, x$marker) else highlight
    marked <- marked[!is.na(marked) & marked >= 1 & marked <= m]
    marked <- marked[is.finite(score[marked])]
    graphics::points(where[marked], score[marked], pch = 1, cex = 1.2, col = "red")
  }
}

qq <- function(score, ...) {
  observed <- sort(score[!is.na(score)], decreasing = TRUE)
  expected <- -log10(stats::ppoints(length(observed)))
  finite <- is.finite(observed)
  limit <- max(c(expected, observed[finite]), 1)
  draw(list(expected[finite], observed[finite], pch = 20, cex = 0.6,
            xlim = c(0, limit), ylim = c(0, limit), main = "QQ plot of p-values",
            xlab = expression(Expected ~ -log[10](italic(p))),
            ylab = expression(Observed ~ -log[10](italic(p)))), list(...))
  graphics::abline(0, 1, col = "firebrick", lty = 2)
  graphics::legend("topleft", legend = sprintf("lambda = %.3f", inflation_from_log10_p(observed)), bty = "n")
}

# graphics::plot with the caller's graphical parameters taking precedence over
# the defaults of the plot.
draw <- function(defaults, extra) {
  do.call(graphics::plot, utils::modifyList(defaults, extra))
}
