# The README demo: genomic prediction on simulated data, end to end. Prints a
# short report and writes the plots as PNG files into lumbra-demo/ (ignored by
# git and by R CMD build). Given the prefix of PLINK binary files as its
# argument, it starts from their genotypes.
library(lumbra)
# The cores this process may use (CPU affinity, cgroups, scheduler allocations);
# without parallelly, the cores of the machine.
threads <- if (requireNamespace("parallelly", quietly = TRUE)) {
  parallelly::availableCores()
} else {
  max(1L, parallel::detectCores(), na.rm = TRUE)
}
prefix <- commandArgs(trailingOnly = TRUE)
invisible(lumbra_demo(dir = "lumbra-demo", threads = unname(threads), plink = if (length(prefix)) prefix[1]))
