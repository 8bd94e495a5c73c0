#' Whether one chain gains from the threaded sweep
#'
#' [lmm()] fits one phenotype on several threads only where this rule says the
#' threads pay. The threaded sweep splits the observations into one block per
#' thread, and the threads meet once per coefficient: that meeting costs about
#' a microsecond, whatever the size, while a block's work grows with its rows.
#' Measured (`bench/lmm_threads.R`), the threads pay once every thread has at
#' least 5000 observations of a design of at least a million values; below that
#' one thread is as fast or faster, and on a machine whose cores are busy the
#' meetings cost more. Several phenotypes always run one chain per thread.
#'
#' @param n Number of observations.
#' @param p Number of coefficients of the dense terms.
#' @param threads Number of threads asked for.
#' @return `TRUE` when `threads` threads are expected to sweep one chain faster
#'   than one thread.
#' @examples
#' threaded_chain_pays(500, 2000, 2)     # FALSE: one thread is faster
#' threaded_chain_pays(50000, 2000, 2)   # TRUE
#' @export
threaded_chain_pays <- function(n, p, threads) {
  threads > 1 && n / threads >= 5000 && n * p >= 1e6
}

# The plan of one lmm() call: threads handed to the sampler and the kernel that
# runs, as recorded in the fit.
sampler_plan <- function(n_phenotypes, n, p, threads) {
  if (n_phenotypes > 1)
    return(list(threads = threads, kernel = if (threads > 1) "one chain per thread" else "single-threaded sweep"))
  if (threaded_chain_pays(n, p, threads))
    return(list(threads = threads, kernel = sprintf("threaded sweep on %d threads", threads)))
  list(threads = 1L, kernel = "single-threaded sweep")
}
