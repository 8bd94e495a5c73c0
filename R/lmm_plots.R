# Trace and density plots of mixed model fits.

#' Trace and density plots of a mixed model fit
#'
#' For the residual variance and the variance of every random term (those
#' sampled with one common variance): the chain over all iterations, with the
#' end of the burn-in marked, and the density of the draws after the burn-in
#' with their posterior mean.
#'
#' @param x A result of [lmm()].
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' sim <- simulate_data(n = 100, m = 100, n_causal = 5, seed = 2)
#' fit <- lmm(sim$y, random = list(markers = sim$genotypes),
#'            control = lmm_control(niter = 500, burnin = 100, seed = 1))
#' plot(fit)
#' @export
plot.lumbra_lmm <- function(x, ...) plot_fit(x, "", ...)

plot_fit <- function(x, label, ...) {
  chains <- variance_chains(x)
  old <- graphics::par(mfrow = c(length(chains), 2), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (name in names(chains)) {
    samples <- chains[[name]]
    draw(list(seq_along(samples), samples, type = "l", col = "grey30", xlab = "Iteration",
              ylab = "Variance", main = sprintf("%sTrace: %s variance", label, name)), list(...))
    graphics::abline(v = x$burnin + 0.5, col = "firebrick", lty = 2)
    draws <- kept(samples, x$burnin)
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
