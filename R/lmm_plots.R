# Trace and density plots of mixed model fits.

#' Trace and density plots of a mixed model fit
#'
#' For the residual variance and the variance of every random term (those
#' sampled with one common variance): the chain after the burn-in (the draws
#' the summaries use), and the density of those draws with their posterior
#' mean.
#'
#' @param x A result of [lmm()].
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_data(n = 100, m = 100, n_causal = 5, seed = 2)
#' fit <- lmm(sim$y, random = list(markers = sim$genotypes),
#'            control = lmm_control(niter = 3000, burnin = 500, seed = 1))
#' plot(fit)
#' @export
plot.lumbra_lmm <- function(x, ...) plot_fit(x, "", ...)

plot_fit <- function(x, label, ...) {
  chains <- variance_chains(x)
  old <- graphics::par(mfrow = c(length(chains), 2), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (name in names(chains)) {
    draws <- kept(chains[[name]], x$burnin)
    draw(list(x$burnin + seq_along(draws), draws, type = "l", col = "grey30", xlab = "Iteration",
              ylab = "Variance", main = sprintf("%sTrace after burn-in: %s variance", label, name)), list(...))
    draws <- draws[is.finite(draws)]
    if (length(draws) >= 2 && stats::sd(draws) > 0) {
      density <- stats::density(draws)
      draw(list(density, main = sprintf("%sDensity: %s variance", label, name), xlab = "Variance",
                ylab = "Density"), list(...))
      graphics::abline(v = mean(draws), col = "firebrick", lty = 2)
    } else {
      graphics::plot.new()
      graphics::title(main = sprintf("%sDensity: %s variance", label, name))
    }
  }
  invisible(x)
}

#' @rdname lmm_list_methods
#' @export
plot.lumbra_lmm_list <- function(x, ask = length(x) > 1 && grDevices::dev.interactive(), ...) {
  ask <- check_flag(ask, "ask")
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (name in names(x)) plot_fit(x[[name]], paste0(name, " - "), ...)
  invisible(x)
}
