# Skips a test whose compiled entry point is not in this build yet.
skip_without_entry <- function(...) {
  for (name in c(...)) skip_if_not(is.loaded(name, PACKAGE = "lumbra"), paste(name, "is not built"))
}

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
