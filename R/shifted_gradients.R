# Conjugate gradients for (A + s I) Z = B at several shifts s at once, A
# symmetric positive semi-definite given as `apply_A(D, columns)`, the product
# of the block D with the operator of the system's columns `columns`; every
# step is one such product (one pass over the genotypes).
#
# The Krylov space of a right-hand side is the same at every shift, so one
# sequence of products serves them all (multi-shift conjugate gradients,
# Jegerlehner 1996, arXiv:hep-lat/9612014): column j runs conjugate gradients at
# the smallest of its shifts, the slowest to converge, and each other shift
# follows by scalar recurrences, its residual zeta times the seed's with
# |zeta| <= 1. Its iterates are those of conjugate gradients run at that shift
# alone. `wanted` (shifts x columns, logical) marks the shifts of each column.
#
# A pair (shift, column) is frozen once its residual is at most `tolerance`
# times its right-hand side: its solution Z and product A Z = B - s Z - zeta R
# are kept as they are then, so what a pair returns does not depend on the
# other columns solved beside it. A column stops when all its pairs are frozen;
# `enough(state)` may end the whole solve sooner. The state (also returned)
# holds, for each shift, the columns that want it (`members`), their
# `solution`, `product` and `frozen`. The shifted updates run in compiled code
# on `threads` threads.
shifted_gradients <- function(apply_A, B, shifts, wanted, progress, tolerance = 5e-4, most = 200L,
                              enough = function(state) FALSE, threads = 1L) {
  n <- nrow(B)
  S <- length(shifts)
  wanted <- matrix(wanted, S, ncol(B))
  seed <- apply(wanted, 2, function(w) min(shifts[w]))
  members <- lapply(seq_len(S), function(s) which(wanted[s, ]))
  solution <- lapply(members, function(j) matrix(0, n, length(j)))
  product <- solution
  direction <- lapply(members, function(j) B[, j, drop = FALSE])
  zeta <- lapply(members, function(j) rep(1, length(j)))
  zeta_before <- zeta
  frozen <- lapply(members, function(j) rep(FALSE, length(j)))
  start <- colSums(B^2)
  start[start == 0] <- 1
  R <- B
  D <- B
  rr <- colSums(R^2)
  alpha_before <- rep(1, ncol(B))
  beta_before <- rep(0, ncol(B))
  running <- rep(TRUE, ncol(B))
  stopped <- FALSE
  scaled <- function(M, v) M * rep(v, each = n)
  for (step in seq_len(most)) {
    on <- which(running)
    whole <- length(on) == ncol(B)
    Don <- if (whole) D else D[, on, drop = FALSE]
    stepped <- seed_step(Don, apply_A(Don, on), if (whole) R else R[, on, drop = FALSE], seed[on], rr[on], threads)
    alpha <- beta <- numeric(ncol(B))
    alpha[on] <- stepped$alpha
    beta[on] <- stepped$beta
    updated <- rr
    updated[on] <- stepped$updated
    if (whole) {
      R <- stepped$residual
      D <- stepped$direction
    } else {
      R[, on] <- stepped$residual
      D[, on] <- stepped$direction
    }
    residual <- sqrt(updated / start)
    open <- 0
    for (s in seq_len(S)) {
      at <- which(!frozen[[s]])
      if (!length(at)) next
      j <- members[[s]][at]
      z0 <- zeta_before[[s]][at]
      z1 <- zeta[[s]][at]
      denominator <- alpha[j] * beta_before[j] * (z0 - z1) + z0 * alpha_before[j] * (1 + (shifts[s] - seed[j]) * alpha[j])
      z2 <- ifelse(denominator != 0, z0 * z1 * alpha_before[j] / denominator, 0)
      ratio <- ifelse(z1 != 0, z2 / z1, 0)
      if (length(at) == length(members[[s]])) {
        stepped <- shifted_step(solution[[s]], direction[[s]], R, j, alpha[j] * ratio, z2, beta[j] * ratio^2, threads)
        solution[[s]] <- stepped$solution
        direction[[s]] <- stepped$direction
      } else {
        stepped <- shifted_step(solution[[s]][, at, drop = FALSE], direction[[s]][, at, drop = FALSE], R, j,
                                alpha[j] * ratio, z2, beta[j] * ratio^2, threads)
        solution[[s]][, at] <- stepped$solution
        direction[[s]][, at] <- stepped$direction
      }
      zeta_before[[s]][at] <- z1
      zeta[[s]][at] <- z2
      pair_residual <- abs(z2) * residual[j]
      done <- pair_residual <= tolerance
      if (any(done)) {
        k <- at[done]
        product[[s]][, k] <- B[, j[done], drop = FALSE] - shifts[s] * solution[[s]][, k, drop = FALSE] -
          scaled(R[, j[done], drop = FALSE], z2[done])
        frozen[[s]][k] <- TRUE
      }
      open <- max(open, pair_residual[!done])
    }
    alpha_before[on] <- alpha[on]
    beta_before[on] <- beta[on]
    rr <- updated
    running[] <- FALSE
    for (s in seq_len(S)) running[members[[s]][!frozen[[s]]]] <- TRUE
    pairs <- sum(lengths(frozen))
    progress(sprintf("conjugate gradients, %d of %d solves within tolerance, largest relative residual of the others %s",
                     sum(unlist(frozen)), pairs, format(open, digits = 3)))
    state <- list(members = members, solution = solution, product = product, frozen = frozen)
    stopped <- !any(running) || enough(state)
    if (stopped) break
  }
  if (!stopped)
    warning(sprintf("the conjugate gradients of the streamed scan stopped after %d passes with a relative residual of %s",
                    most, format(open, digits = 3)), call. = FALSE)
  state
}

# The solutions of `columns` at shift s from shifted_gradients()' result
# (`what` "solution" or "product").
shifted_columns <- function(solved, s, columns, what = "solution") {
  solved[[what]][[s]][, match(columns, solved$members[[s]]), drop = FALSE]
}

# For the seed systems (A + s I) x = b given AD = A D: the step length alpha, the
# residual R - alpha (AD + s D), its squared norm `updated`, beta = updated / rr
# and the next direction, one fused pass in compiled code.
seed_step <- function(D, AD, R, shift, rr, threads) {
  with_thread_default(.Call("cseed_step", D, AD, R, as.double(shift), as.double(rr), as.integer(threads),
                            PACKAGE = "lumbra"))
}

# solution + direction diag(a) and residual[, columns] diag(z) + direction diag(b),
# one fused pass in compiled code.
shifted_step <- function(solution, direction, residual, columns, a, z, b, threads) {
  with_thread_default(.Call("cshifted_step", solution, direction, residual, as.integer(columns), as.double(a),
                            as.double(z), as.double(b), as.integer(threads), PACKAGE = "lumbra"))
}
