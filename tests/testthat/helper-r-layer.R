# A small genotype matrix coded -1/0/1 with every marker polymorphic.
small_genotypes <- function(n = 30, m = 40, seed = 1) {
  simulate_genotypes(n, m, ld = 0.3, seed = seed)$genotypes
}

# Runs `expr` with a null graphics device so plot methods can be exercised.
with_null_device <- function(expr) {
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit({ grDevices::dev.off(); unlink(path) })
  force(expr)
}

# Evaluates `expr` without the warning about variance chains with a small
# effective sample size, which short test chains give by design.
without_ess_warning <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("effective sample size below 100", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning")
  })
}

# The argument lists of the plots drawn while evaluating `expr` on a null
# device, in order: what the package's plot methods hand to graphics::plot.
plots_drawn <- function(expr) {
  log <- new.env()
  log$calls <- list()
  suppressMessages(trace("draw", where = asNamespace("lumbra"), print = FALSE,
                         exit = bquote(assign("calls", c(.(log)$calls, list(utils::modifyList(defaults, extra))), envir = .(log)))))
  on.exit(suppressMessages(untrace("draw", where = asNamespace("lumbra"))))
  with_null_device(force(expr))
  log$calls
}
