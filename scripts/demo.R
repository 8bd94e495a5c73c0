# The README demo: genomic prediction on simulated data, end to end. Prints a
# short report and writes the plots as PNG files into lumbra-demo/. Given the
# prefix of PLINK binary files as its argument, it starts from their genotypes.
library(lumbra)
threads <- min(4L, max(1L, parallel::detectCores(logical = FALSE), na.rm = TRUE))
prefix <- commandArgs(trailingOnly = TRUE)
invisible(lumbra_demo(dir = "lumbra-demo", threads = threads, plink = if (length(prefix)) prefix[1]))
