# Column statistics of simulated genotypes (coded -1, 0, 1).
library(lumbra)
set.seed(2026)
n <- 500
m <- 2000
frequencies <- runif(m, 0.05, 0.95)
genotypes <- sapply(frequencies, function(f) rbinom(n, 2, f) - 1)
storage.mode(genotypes) <- "double"
estimated <- .Call("cmaf", genotypes, PACKAGE = "lumbra")
variances <- .Call("ccolmv", genotypes, TRUE, PACKAGE = "lumbra")
cat(sprintf("%d individuals, %d markers\n", n, m))
cat(sprintf("allele frequency: mean absolute error %.4f against the simulated values\n",
            mean(abs(estimated - frequencies))))
cat(sprintf("genotype variance: mean %.3f, expected 2pq mean %.3f\n",
            mean(variances), mean(2 * frequencies * (1 - frequencies))))
