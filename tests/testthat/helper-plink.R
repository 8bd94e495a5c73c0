# PLINK file sets written by hand: the .bed bytes as given, a .bim with the given
# lines and a .fam with one line per sample.
write_plink_by_hand <- function(bed, bim, fam, prefix = tempfile("plink")) {
  writeBin(as.raw(bed), paste0(prefix, ".bed"))
  writeLines(bim, paste0(prefix, ".bim"))
  writeLines(fam, paste0(prefix, ".fam"))
  prefix
}

# The six samples by three markers of the hand-decoded fixture.
fixture_bim <- c("1 snp1 0 1 G A", "1 snp2 0 2 1 2", "1 snp3 0 3 A C")
fixture_fam <- c("f1 i1 0 0 1 -9", "f2 i2 0 0 2 0", "f3 i3 i1 i2 1 1.5",
                 "f4 i4 0 0 0 2", "f5 i5 0 0 1 -9", "f6 i6 0 0 2 3")
fixture_bed <- c(0x6c, 0x1b, 0x01, 0xdc, 0x0f, 0xe7, 0x0f, 0x6b, 0x01)

# Genotypes coded -1/0/1 with a share of missing calls, every marker polymorphic.
genotypes_with_missing <- function(n, m, missing = 0.1, seed = 1) {
  set.seed(seed)
  X <- matrix(sample(-1:1, n * m, replace = TRUE, prob = c(0.25, 0.5, 0.25)), n, m)
  X[1:2, ] <- cbind(-1, 1)[rep(1, 2), rep(1:2, length.out = m)]
  X[2, ] <- -X[1, ]
  X[3:n, ][runif((n - 2) * m) < missing] <- NA
  dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", seq_len(m)))
  storage.mode(X) <- "double"
  X
}
