# A .bed file set of n related individuals and m markers written block by block, never holding the n x m
# matrix, for benchmarks at biobank size: twenty subpopulations drifted apart (Balding-Nichols, Fst 0.05),
# half the sample founders and half full-sib pairs of children of consecutive founders, markers on
# `chromosomes` chromosomes of equal size. Ten phenotypes: h2 0.5 from 500 causal markers plus
# subpopulation means (variance 0.09) and noise; the first goes into the .fam, all ten with the map into
# <prefix>.rds. Blocks of markers are drawn on `workers` processes (fork), each its own stream.
write_related_bed <- function(prefix, n, m, chromosomes = 10L, workers = 4L, block = 1000L, seed = 1L) {
  stopifnot(n %% 4 == 0, n %% 4 == 0, m %% chromosomes == 0)
  set.seed(seed)
  half <- n / 2
  population <- rep(1:20, length.out = half)
  groups <- c(population, rep(population[seq(1, half, by = 2)], each = 2))
  causal <- sort(sample(m, 500))
  effects <- rnorm(500)
  starts <- seq(1L, m, by = block)
  parts <- sprintf("%s.part%05d", prefix, seq_along(starts))
  draw <- function(b) {
    set.seed(seed * 100003L + b)
    columns <- starts[b]:min(starts[b] + block - 1L, m)
    base <- runif(length(columns), 0.05, 0.5)
    X <- matrix(0L, n, length(columns))
    for (g in 1:20) {
      p <- rbeta(length(columns), base * 19, (1 - base) * 19)
      rows <- which(population == g)
      X[rows, ] <- rbinom(length(rows) * length(columns), 2L, rep(p, each = length(rows)))
    }
    a <- X[seq(1, half, by = 2), ]
    d <- X[seq(2, half, by = 2), ]
    for (child in 0:1)
      X[half + seq(1 + child, half, by = 2), ] <- rbinom(length(a), 1L, a / 2) + rbinom(length(d), 1L, d / 2)
    at <- which(causal %in% columns)
    genetic <- if (length(at)) X[, causal[at] - columns[1] + 1L, drop = FALSE] %*% effects[at] else numeric(n)
    # A count c of the first allele is the 2-bit call 00 (c = 2), 10 (c = 1) or 11 (c = 0).
    calls <- c(3L, 2L, 0L)[X + 1L]
    rm(X, a, d)
    dim(calls) <- c(4L, n / 4, length(columns))
    bytes <- calls[1, , ] + 4L * calls[2, , ] + 16L * calls[3, , ] + 64L * calls[4, , ]
    writeBin(as.raw(bytes), parts[b])
    as.vector(genetic)
  }
  genetic <- Reduce(`+`, parallel::mclapply(seq_along(starts), draw, mc.cores = workers, mc.preschedule = FALSE))
  out <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), out)
  for (part in parts) {
    writeBin(readBin(part, "raw", file.size(part)), out)
    unlink(part)
  }
  close(out)
  genetic <- as.vector(scale(genetic))
  set.seed(seed + 1L)
  Y <- sapply(1:10, function(k) sqrt(0.5) * genetic + 0.3 * rnorm(20)[groups] + sqrt(0.5) * rnorm(n))
  colnames(Y) <- paste0("trait", 1:10)
  ids <- paste0("i", seq_len(n))
  map <- data.frame(chromosome = rep(seq_len(chromosomes), each = m / chromosomes),
                    position = rep(seq_len(m / chromosomes), chromosomes))
  utils::write.table(data.frame(ids, ids, 0, 0, 0, Y[, 1]), paste0(prefix, ".fam"), quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(data.frame(map$chromosome, paste0("m", seq_len(m)), 0, map$position, "A", "G"),
                     paste0(prefix, ".bim"), quote = FALSE, row.names = FALSE, col.names = FALSE, sep = "\t")
  saveRDS(list(Y = Y, map = map, causal = causal), paste0(prefix, ".rds"))
  prefix
}
