# Genotype counts 0/1/2 of individuals in subpopulations drifted from common allele frequencies
# (Balding-Nichols: each subpopulation's frequencies from Beta(shape p, shape (1 - p)), Fst 1 / (1 + shape)),
# 5000 markers at a time. Row i < length(population) belongs to subpopulation population[i]; rows past
# them are left to `more(X, columns)`, called after each group of markers (for children of the rows).
drifted_counts <- function(population, m, n = length(population), shape = 19, more = NULL) {
  X <- matrix(0L, n, m)
  for (start in seq(1, m, by = 5000)) {
    columns <- start:min(start + 4999, m)
    base <- runif(length(columns), 0.05, 0.5)
    for (g in sort(unique(population))) {
      p <- rbeta(length(columns), base * shape, (1 - base) * shape)
      rows <- which(population == g)
      X[rows, columns] <- rbinom(length(rows) * length(columns), 2, rep(p, each = length(rows)))
    }
    if (!is.null(more)) X <- more(X, columns)
  }
  X
}

