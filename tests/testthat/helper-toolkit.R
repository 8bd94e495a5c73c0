# Calls a compiled entry point of the package.
lumbra_call <- function(name, ...) .Call(name, ..., PACKAGE = "lumbra")

# Genotypes coded -1, 0, 1 (individuals in rows), stored as doubles.
random_genotypes <- function(n, m) matrix(sample(c(-1, 0, 1), n * m, replace = TRUE), n, m)
