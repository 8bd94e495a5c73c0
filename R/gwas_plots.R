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
#' order otherwise) with the Bonferroni threshold, and a legend for the
#' threshold and the highlighted markers above the highest point; the QQ plot
#' compares the observed with the expected \eqn{-\log_{10} p}{-log10(p)}
#' under the null hypothesis, each axis scaled to its own values, and reports
#' the genomic inflation factor in its upper left corner, clear of the points.
#'
#' @param x A result of [gwas()].
#' @param type `"both"` (the default) for both plots side by side,
#'   `"manhattan"` or `"qq"`.
#' @param effect `"additive"` (the default) or `"dominance"` p-values.
#' @param alpha Family-wise level of the Bonferroni line.
#' @param highlight Optional marker names or indices drawn in red (for
#'   example the causal markers of a simulation).
#' @param highlight_label What the legend calls the highlighted markers.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_data(n = 200, m = 300, n_causal = 5, seed = 3)
#' scan <- gwas(sim$y, sim$genotypes, map = sim$map)
#' plot(scan, highlight = sim$causal, highlight_label = "causal markers")
#' plot(scan, type = "qq")
#' @export
plot.lumbra_gwas <- function(x, type = c("both", "manhattan", "qq"), effect = c("additive", "dominance"),
                             alpha = 0.05, highlight = NULL, highlight_label = "highlighted markers", ...) {
  if (missing(type)) type <- "both"
  check_choice(type, "type", c("both", "manhattan", "qq"))
  if (missing(effect)) effect <- "additive"
  check_choice(effect, "effect", c("additive", "dominance"))
  column <- if (effect == "additive") "p" else "dominance_p"
  if (!column %in% names(x)) fail("`effect` \"dominance\" needs a scan run with `dominance = TRUE`")
  check_number(alpha, "alpha", 0, 1)
  if (!is.character(highlight_label) || length(highlight_label) != 1 || is.na(highlight_label))
    fail("`highlight_label` must be a single string, not %s", show_value(highlight_label))
  score <- scan_scores(x, column)
  if (type == "both") {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
  }
  if (type %in% c("both", "manhattan")) manhattan(x, score, alpha, highlight, highlight_label, ...)
  if (type %in% c("both", "qq")) qq(score, ...)
  invisible(x)
}

manhattan <- function(x, score, alpha, highlight, highlight_label, ...) {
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
  marked <- integer(0)
  if (!is.null(highlight)) {
    marked <- if (is.character(highlight)) match(highlight, x$marker) else highlight
    marked <- marked[!is.na(marked) & marked >= 1 & marked <= m]
    marked <- marked[is.finite(score[marked])]
  }
  # The headroom above the highest point holds the legend.
  draw(list(where[finite], score[finite], pch = 20, cex = 0.6, col = rep_len(colour, m)[finite],
            ylim = c(0, top * 1.2), xlab = xlab, ylab = expression(-log[10](italic(p))),
            main = "Manhattan plot", xaxt = if (is.null(x$chromosome)) "s" else "n"), list(...))
  if (!is.null(x$chromosome)) graphics::axis(1, at = ticks, labels = labels)
  graphics::abline(h = line, col = "firebrick", lty = 2)
  graphics::points(where[marked], score[marked], pch = 1, cex = 1.2, col = "red")
  threshold <- sprintf("Bonferroni threshold, %s%%", format(100 * alpha))
  if (length(marked)) {
    graphics::legend("top", legend = c(threshold, highlight_label), col = c("firebrick", "red"),
                     lty = c(2, NA), pch = c(NA, 1), horiz = TRUE, bty = "n", cex = 0.85)
  } else {
    graphics::legend("top", legend = threshold, col = "firebrick", lty = 2, bty = "n", cex = 0.85)
  }
}

qq <- function(score, ...) {
  observed <- sort(score[!is.na(score)], decreasing = TRUE)
  expected <- -log10(stats::ppoints(length(observed)))
  finite <- is.finite(observed)
  draw(list(expected[finite], observed[finite], pch = 20, cex = 0.6,
            xlim = c(0, max(c(expected, 1))), ylim = c(0, max(c(observed[finite], 1))),
            main = "QQ plot of p-values",
            xlab = expression(Expected ~ -log[10](italic(p))),
            ylab = expression(Observed ~ -log[10](italic(p)))), list(...))
  graphics::abline(0, 1, col = "firebrick", lty = 2)
  # Both axes are sorted, so the points rise from the lower left corner and the
  # upper left one stays clear for the label unless most markers are hits.
  graphics::legend("topleft", legend = c(sprintf("lambda = %.3f", inflation_from_log10_p(observed)),
                                             "expected under the null"),
                   col = c(NA, "firebrick"), lty = c(NA, 2), bty = "n", cex = 0.9)
}

# graphics::plot with the caller's graphical parameters taking precedence over
# the defaults of the plot.
draw <- function(defaults, extra) {
  do.call(graphics::plot, utils::modifyList(defaults, extra))
}
