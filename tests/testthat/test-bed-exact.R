# A .bed file without missing calls among the used markers is decoded to codes and
# its relationship matrices take the exact integer route: the same bits as the
# matrix of codes, on every thread count, block size and under a future plan.
# Files with missing calls, weights and the Yang form keep the double route.

exact_forms <- list(
  genomic = function(g, ...) genomic_relationship(g, lambda = 0.05, ...),
  additive = function(g, ...) additive_relationship(g, lambda = 0.1, ...),
  dominance = function(g, ...) dominance_relationship(g, lambda = 0.01, ...))

complete_codes <- function(n, m, seed) {
  set.seed(seed)
  X <- matrix(sample(-1:1, n * m, replace = TRUE, prob = c(0.3, 0.45, 0.25)), n, m)
  X[, 4] <- 1    # monomorphic: dropped on both routes
  X[, 11] <- 0   # all heterozygous, also dropped
  dimnames(X) <- list(paste0("i", seq_len(n)), paste0("m", seq_len(m)))
  X
}

values <- function(M) as.vector(M)

test_that("a complete file gives the bits of the matrix of codes for every thread count and block size", {
  # 29 samples leave three padding calls in each variant's last byte; 32 none.
  for (n in c(29L, 32L)) {
    X <- complete_codes(n, 263, seed = n)
    prefix <- write_plink(tempfile("exact"), X)
    cases <- list(
      list(file = bed_genotypes(prefix), matrix = X, args = list()),
      list(file = bed_genotypes(prefix, counted = "A2"), matrix = -X, args = list()),
      list(file = bed_genotypes(prefix), matrix = X, args = list(min_maf = 0.2)))
    for (block in c(3L, 1000000L)) {
      old <- options(lumbra.block_markers = block)
      for (case in cases) {
        for (form in names(exact_forms)) {
          want <- do.call(exact_forms[[form]], c(list(case$matrix, threads = 1L), case$args))
          for (threads in 1:3) {
            got <- do.call(exact_forms[[form]], c(list(case$file, threads = threads), case$args))
            expect_identical(values(got), values(want),
                             label = paste(form, "n", n, "block", block, "threads", threads,
                                           names(case$args)))
          }
        }
      }
      options(old)
    }
  }
})

test_that("the exact route on a file is the formula written out", {
  X <- complete_codes(29, 263, seed = 3)
  prefix <- write_plink(tempfile("exact"), X)
  g <- bed_genotypes(prefix)
  Xu <- X[, -c(4, 11)]
  C <- sweep(Xu, 2, colMeans(Xu))
  p <- colMeans(Xu + 1) / 2
  pq2 <- 2 * p * (1 - p)
  H <- sweep(1 - abs(Xu), 2, pq2)
  blend <- function(M, lambda) (1 - lambda) * M + lambda * diag(nrow(M))
  want <- list(genomic = blend(tcrossprod(C) / sum(apply(Xu, 2, var)), 0.05),
               additive = blend(tcrossprod(sweep(Xu + 1, 2, 2 * p)) / sum(pq2), 0.1),
               dominance = blend(tcrossprod(H) / sum(pq2 * (1 - pq2)), 0.01))
  old <- options(lumbra.block_markers = 5L)
  on.exit(options(old))
  for (form in names(exact_forms)) {
    got <- exact_forms[[form]](g, threads = 2L)
    expect_equal(values(got), values(want[[form]]), tolerance = 1e-12, label = form)
    expect_identical(dimnames(got), list(rownames(X), rownames(X)))
    expect_identical(unname(attr(got, "markers")), setdiff(seq_len(263), c(4L, 11L)))
    expect_identical(attr(got, "imputed"), 0)
  }
})

test_that("missing calls keep the double route unless the filters leave them out", {
  X <- complete_codes(29, 263, seed = 7)
  gapped <- X
  gapped[cbind(c(2, 9, 20, 28), c(5, 40, 40, 262))] <- NA
  prefix <- write_plink(tempfile("gapped"), gapped)
  g <- bed_genotypes(prefix)
  old <- options(lumbra.block_markers = 3L)
  on.exit(options(old))
  for (form in names(exact_forms)) {
    for (threads in c(1L, 3L)) {
      # Imputed means are not codes: agreement up to the order of the sums.
      got <- exact_forms[[form]](g, threads = threads)
      expect_equal(values(got), values(exact_forms[[form]](gapped)), tolerance = 1e-12,
                   label = paste(form, threads))
      expect_identical(attr(got, "imputed"), 4)
      # Without the markers that have missing calls the file is complete again.
      kept <- exact_forms[[form]](g, max_missing = 0, threads = threads)
      expect_identical(values(kept), values(exact_forms[[form]](X[, -c(5, 40, 262)])),
                       label = paste(form, threads, "max_missing = 0"))
    }
  }
  # A caller whose counts missed a call gets the double route all the same.
  used <- setdiff(seq_len(263), c(4L, 11L))
  routine <- function(complete) {
    .Call("cbed_relationship", g$bed, 29L, 263L, used, 0L, NULL, 0, FALSE, 3L, complete, NULL, 2L,
          PACKAGE = "lumbra")
  }
  expect_identical(routine(TRUE), routine(FALSE))
  # Weights and the Yang form stay in double on a complete file too.
  complete <- bed_genotypes(write_plink(tempfile("complete"), X))
  w <- seq(0.5, 2, length.out = 263)
  expect_equal(values(genomic_relationship(complete, weights = w, threads = 2L, ids = "position")),
               values(genomic_relationship(X, weights = w, ids = "position")), tolerance = 1e-12)
  expect_equal(values(additive_relationship(complete, scaling = "yang", threads = 2L)),
               values(additive_relationship(X, scaling = "yang")), tolerance = 1e-12)
})

test_that("a file's blocks of markers give the same bits on each kernel of the integer cross product", {
  # 200 samples: four panels of 48 and a part one; blocks of 700 markers leave a slice
  # of 2048 bytes and a part one in the last.
  X <- complete_codes(200, 2100, seed = 14)
  g <- bed_genotypes(write_plink(tempfile("kernels"), X))
  old <- options(lumbra.block_markers = 700L)
  on.exit(options(old))
  for (form in names(exact_forms)) {
    want <- values(exact_forms[[form]](X))
    expect_identical(values(exact_forms[[form]](g, threads = 3L)), want, label = form)
    expect_identical(values(with_avx2_kernels(exact_forms[[form]](g, threads = 2L))), want, label = form)
    expect_identical(values(with_portable_kernels(exact_forms[[form]](g))), want, label = form)
  }
})

test_that("the plain file path and the future path give the same bits", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  X <- complete_codes(30, 263, seed = 13)
  g <- bed_genotypes(write_plink(tempfile("future"), X))
  old_plan <- future::plan(future::sequential)
  old <- options(lumbra.block_markers = 3L)
  on.exit({ future::plan(old_plan); options(old) })
  for (form in names(exact_forms)) {
    plain <- exact_forms[[form]](g, threads = 3L)
    for (chunk in c(50, 1e6))
      expect_identical(values(exact_forms[[form]](g, future = TRUE, chunk_size = chunk)), values(plain),
                       label = paste(form, chunk))
  }
})
