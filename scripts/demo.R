# The README demo: genomic prediction on simulated data, end to end. Prints a
# short report and writes the plots as PNG files into lumbra-demo/.
library(lumbra)
threads <- min(4L, max(1L, parallel::detectCores(logical = FALSE), na.rm = TRUE))
invisible(lumbra_demo(dir = "lumbra-demo", threads = threads))
