#' Effective sample size of a Markov chain
#'
#' The number of independent draws that carry as much information about the
#' mean as the correlated draws of a chain: \eqn{n / \tau}{n / tau} with the
#' integrated autocorrelation time \eqn{\tau = 1 + 2 \sum_k \rho_k}{tau = 1 +
#' 2 sum(rho)}, estimated by Geyer's initial monotone sequence (sums of
#' adjacent autocorrelation pairs, taken while positive and made
#' non-increasing).
#'
#' @param x A numeric vector of draws (for example a variance chain after
#'   burn-in).
#' @return A number: near `length(x)` for independent draws, smaller for
#'   positively correlated ones (and at most `n * log10(n)` for antithetic
#'   ones); `NA` for fewer than 4 draws, and `length(x)` for a constant chain.
#' @examples
#' effective_size(rnorm(1000))
#' effective_size(cumsum(rnorm(1000)))   # a random walk: very few
#' @export
effective_size <- function(x) {
  x <- as_numeric_vector(x, "x")
  n <- length(x)
  if (n < 4) return(NA_real_)
  centred <- x - mean(x)
  if (all(abs(centred) <= 1e-12 * max(1, abs(mean(x))))) return(as.double(n))
  # The size is free of the scale; on a unit scale the squares neither overflow nor underflow.
  centred <- centred / max(abs(centred))
  # Autocovariances at all lags through the FFT of the zero-padded chain.
  size <- stats::nextn(2 * n)
  spectrum <- stats::fft(c(centred, numeric(size - n)))
  autocov <- Re(stats::fft(Mod(spectrum)^2, inverse = TRUE))[seq_len(n)] / size
  rho <- autocov / autocov[1]
  pairs <- floor(n / 2)
  gamma <- rho[2 * seq_len(pairs) - 1] + rho[2 * seq_len(pairs)]
  positive <- which(gamma <= 0)
  last <- if (length(positive)) positive[1] - 1 else pairs
  if (last < 1) return(as.double(n))
  gamma <- cummin(gamma[seq_len(last)])
  tau <- -1 + 2 * sum(gamma)
  min(n / max(tau, 1 / n), n * log10(n))
}
