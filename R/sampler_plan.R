#' Whether one chain gains from several threads
#'
#' [lmm()] fits one phenotype on several threads only where this rule says the
#' threads pay; several phenotypes always run one chain per thread.
#'
#' One chain on several threads is sampled by blocks: the observations are
#' split into one share per thread, and the coefficients of each dense term
#' into blocks of \eqn{b} consecutive ones. Per block the threads form
#' \eqn{X_b^\top r}{X_b'r} over their rows at once, one thread then draws the
#' block's \eqn{b} coefficients one after another from their full conditionals,
#' correcting each one's \eqn{x_j^\top r}{x_j'r} for the changes before it
#' through the block's Gram matrix \eqn{X_b^\top X_b}{X_b'X_b}, and the threads
#' update their residuals by \eqn{X_b \Delta\beta_b}{X_b delta_b}. That is the
#' same Gibbs sampler, coefficient for coefficient, as the chain on one thread:
#' its draws differ from the one-thread chain's by rounding only, and a chain
#' is repeated exactly by a call with the same seed and the same number of
#' threads. The threads meet once per block rather than once per coefficient;
#' a meeting costs about a microsecond whatever the size.
#'
#' The block size is \eqn{b = \min(64, \max(16, 4 \lceil 2^{14} T / n \rceil))}{b
#' = min(64, max(16, 4 * ceiling(2^14 * T / n)))} for \eqn{n} observations on
#' \eqn{T} threads: every thread's share of a block, \eqn{b n / T} design
#' values, is at least 65,536 (about eight microseconds of work, which dwarfs
#' the meeting), and is read from memory once and again from the core's cache.
#' A design of marker codes (-1 to 2) is read packed four values per byte. The Gram matrices take \eqn{b p} doubles for
#' \eqn{p} dense coefficients, formed once per chain (about \eqn{b / 4} sweeps'
#' work, shared by the threads). Measured (`bench/lmm_threads.R`), the threads
#' pay once every thread has at least 1000 observations of a design of at
#' least a million values. On cores that other work shares the calling thread
#' times its sweeps with and without the others and keeps to the faster way,
#' whose sums are the same, trying the other way now and then on an eighth of
#' a sweep.
#'
#' @param n Number of observations.
#' @param p Number of coefficients of the dense terms.
#' @param threads Number of threads asked for.
#' @return `TRUE` when `threads` threads are expected to sample one chain
#'   faster than one thread.
#' @examples
#' threaded_chain_pays(500, 2000, 2)     # FALSE: one thread is faster
#' threaded_chain_pays(50000, 2000, 2)   # TRUE
#' @export
threaded_chain_pays <- function(n, p, threads) {
  threads > 1 && n / threads >= 1000 && n * p >= 1e6
}

# Coefficients per hand-over of one chain on `threads` threads (see
# threaded_chain_pays()).
chain_block_size <- function(n, threads) {
  as.integer(min(64, max(16, 4 * ceiling(2^14 * threads / n))))
}

# The plan of one lmm() call: threads handed to the sampler, the block size of a
# chain on several threads (0: none) and the kernel that runs, as recorded in
# the fit.
sampler_plan <- function(n_phenotypes, n, p, threads) {
  if (n_phenotypes > 1)
    return(list(threads = threads, block_size = 0L,
                kernel = if (threads > 1) "one chain per thread" else "single-threaded sweep"))
  if (threaded_chain_pays(n, p, threads)) {
    b <- chain_block_size(n, threads)
    return(list(threads = threads, block_size = b,
                kernel = sprintf("block sweep on %d threads, %d coefficients per hand-over", threads, b)))
  }
  list(threads = 1L, block_size = 0L, kernel = "single-threaded sweep")
}
