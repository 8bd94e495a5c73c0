# The streamed mixed-model scan, gwas(kinship = "loco", route = "streamed"):
# the relationship matrix is never formed, every step is a pass of products
# with the centred genotypes read block by block.
#
# Method (the infinitesimal model of BOLT-LMM-inf, Loh et al. 2015, Nat
# Genet 47:284): covariates are projected out of phenotypes and genotypes;
# K = C C' / S with C the centred markers and S their mean sum of squares per
# individual;
#  1. one pass: a starting heritability from the Haseman-Elston moment
#     equations, tr(K^2) by Hutchinson's estimator with 30 random probes
#     (randomized HE regression, Wu and Sankararaman 2018, Bioinformatics
#     34:i316);
#  2. BOLT-LMM's Monte Carlo REML: the root in log delta of the difference
#     between the data's and 3 to 15 simulated phenotypes' ratios |beta|^2 / |e|^2
#     of the best linear predictions, by the secant method, each step one
#     solve by conjugate gradients and one pass;
#  3. passes of conjugate gradients: V_c^-1 y for the matrix K_c of the
#     markers off each chromosome c (leave one chromosome out), all
#     chromosomes and phenotypes in the same passes, together with V_c^-1 x
#     for three calibration markers per chromosome;
#  4. one pass: the score x'V_c^-1 y of every marker, its variance
#     x'V_c^-1 x approximated by gamma |x|^2, gamma the ratio of the two
#     pooled over the calibration markers (BOLT-LMM's calibration of its
#     retrospective statistic), tested with a t distribution on n - c - 1 df.

# Random probes for the diagonals of V_c^-1 behind leave-one-out predictions.
loo_probes <- 30L

# Individuals above which route = "auto" takes the streamed route.
streamed_route_size <- 5000L

scan_route <- function(route, kinship, loco, N, dominance, incidence, test) {
  route <- check_choice(if (length(route) > 1) route[1] else route, "route", c("auto", "eigen", "streamed"))
  streamable <- loco && !dominance && is.null(incidence) && test == "p3d"
  if (route == "auto") return(if (streamable && N > streamed_route_size) "streamed" else "eigen")
  if (route == "streamed" && !streamable)
    fail("`route` \"streamed\" needs `kinship` \"loco\" (a given kinship matrix keeps the eigen route), no `dominance`, no `incidence` and `test` \"p3d\"")
  route
}

# The scan of every phenotype; the fits and null models in the form the eigen
# route stores them. With `chunk_size`, the tests run as futures of that many
# markers (see streamed_tests()).
streamed_scan <- function(genotypes, source, Y, groups, chromosome, threads, verbose, chunk_size = NULL) {
  m <- marker_count(genotypes)
  layout <- streamed_layout(genotypes, source, chromosome)
  results <- lapply(seq_len(ncol(Y)), function(j) empty_scan(m, FALSE))
  null_models <- vector("list", ncol(Y))
  for (group in groups) {
    fitted <- streamed_group(genotypes, Y, group, layout$columns, layout$chromosomes, threads, verbose,
                             chunk_size = chunk_size)
    for (j in names(fitted)) {
      results[[as.integer(j)]] <- fitted[[j]]$fit
      null_models[[as.integer(j)]] <- fitted[[j]]$null_model
    }
  }
  list(results = results, null_models = null_models)
}

# The markers used, chromosome by chromosome.
streamed_layout <- function(genotypes, source, chromosome) {
  m <- marker_count(genotypes)
  used <- if (isTRUE(source$record)) which(source$keep) else seq_len(m)
  chromosomes <- unique(chromosome[used])
  if (length(chromosomes) < 2)
    fail("`kinship` \"loco\" on the streamed route needs markers on at least two chromosomes; the markers used lie on %s",
         if (length(chromosomes)) sprintf("chromosome %s only", format(chromosomes)) else "none")
  counts <- table(factor(chromosome[used], levels = chromosomes))
  if (max(counts) > length(used) / 2)
    warning(sprintf("chromosome %s holds %d of the %d markers used: its leave-one-out relationship matrix rests on fewer than half of them",
                    names(counts)[which.max(counts)], max(counts), length(used)), call. = FALSE)
  list(chromosomes = chromosomes, columns = lapply(chromosomes, function(c) used[chromosome[used] == c]))
}

# The leave-one-chromosome-out genetic predictions of one phenotype `y` (NA
# for rows left out) after the covariates `Fk` of its rows kept, by the
# streamed mixed model: for each row the best linear prediction from the other
# rows' phenotypes, y_i - (V_c^-1 y)_i / (V_c^-1)_ii, the diagonal by
# Hutchinson's estimator with `loo_probes` probes; one column per chromosome
# of the rows kept, with the heritability behind them. Leave-one-out
# predictions stand for the out-of-fold predictions of regenie's step 1.
streamed_loco_predictions <- function(genotypes, source, y, name, Fk, chromosome, threads, verbose) {
  layout <- streamed_layout(genotypes, source, chromosome)
  group <- list(keep = !is.na(y), phenotypes = 1L, exact = FALSE, fixed = Fk)
  fitted <- streamed_group(genotypes, matrix(y, ncol = 1, dimnames = list(NULL, name)), group, layout$columns, layout$chromosomes, threads,
                           verbose, predict = TRUE)
  c(fitted[[1]], list(chromosomes = layout$chromosomes))
}

# The centred markers of the rows kept as an operator: `pass(V, labels)` gives,
# for each column of V, K_c V[, i] with c = labels[i] (0 for all markers), each
# chromosome's markers read once for all columns but those that leave it out;
# `cross(c, V)` is C_c' V for the markers of chromosome c. Sums of squares
# (`squares()`, per marker) are known after the first pass.
streamed_operator <- function(genotypes, rows, layout, threads) {
  n <- length(rows)
  source <- if (is_bed(genotypes)) genotypes else double_genotypes(genotypes)
  # Every sample of a file is read by whole bytes.
  if (is_bed(genotypes) && identical(as.integer(rows), seq_len(nrow(genotypes$samples)))) rows <- NULL
  column_squares <- numeric(marker_count(genotypes))
  squares <- numeric(length(layout))
  product <- function(c, V, kind) {
    found <- centred_product(source, layout[[c]], rows, V, kind, threads)
    column_squares[layout[[c]]] <<- found$squares
    squares[c] <<- sum(found$squares)
    found$product
  }
  scale <- function(labels) {
    # S of the markers off each chromosome: their sum of squares per individual.
    total <- sum(squares)
    ifelse(labels == 0, total, total - squares[pmax(labels, 1)]) / n
  }
  markers <- unlist(layout)
  sizes <- lengths(layout)
  segment <- rep(seq_along(layout), sizes)
  pass <- function(V, labels) {
    found <- left_out_product(source, markers, rows, V, sizes, labels, threads)
    read <- !is.na(found$squares)
    column_squares[markers[read]] <<- found$squares[read]
    squares[unique(segment[read])] <<- rowsum(found$squares[read], segment[read])[, 1]
    found$product * rep(1 / scale(labels), each = n)
  }
  # Genetic values C b / sqrt(S) for `draws` columns b of standard normal
  # marker effects: draws from N(0, K).
  simulate <- function(draws) {
    effects <- start_block(marker_count(genotypes), draws, seed = 2026L)
    total <- matrix(0, n, draws)
    for (c in seq_along(layout))
      total <- total + product(c, effects[layout[[c]], , drop = FALSE], "times")
    total / sqrt(sum(squares) / n)
  }
  list(n = n, threads = threads, pass = pass, cross = function(c, V) product(c, V, "cross"), squares = function() column_squares,
       simulate = simulate)
}

# One line per pass over the markers, with what the pass did.
pass_line <- function(verbose) {
  count <- 0L
  started <- proc.time()[["elapsed"]]
  function(what) {
    count <<- count + 1L
    if (verbose) cat(sprintf("  streamed scan, pass %d: %s (%.1f s)\n", count, what,
                             proc.time()[["elapsed"]] - started))
  }
}

# With `predict`, the fit stops at the solves and gives each phenotype's
# leave-one-chromosome-out predictions in place of its tests.
streamed_group <- function(genotypes, Y, group, layout, chromosomes, threads, verbose, predict = FALSE,
                           chunk_size = NULL) {
  rows <- which(group$keep)
  fitted <- group$phenotypes[!group$exact]
  out <- list()
  for (j in group$phenotypes[group$exact])
    out[[as.character(j)]] <- list(fit = empty_scan(marker_count(genotypes), FALSE), null_model = NULL)
  if (!length(fitted)) return(out)
  Q <- qr.Q(qr(group$fixed))
  project <- function(V) V - Q %*% crossprod(Q, V)
  operator <- streamed_operator(genotypes, rows, layout, threads)
  n <- operator$n
  residual_df <- n - ncol(Q)
  progress <- pass_line(verbose)
  Yt <- project(Y[rows, fitted, drop = FALSE])
  q <- ncol(Yt)

  # 1. Haseman-Elston regression.
  probes <- project(start_block(n, 30L))
  KV <- operator$pass(cbind(probes, Yt, Q), rep(0L, ncol(probes) + q + ncol(Q)))
  KP <- project(KV[, seq_len(ncol(probes)), drop = FALSE])
  trace_K2 <- mean(colSums(KP^2))
  trace_K <- n - sum(Q * KV[, ncol(probes) + q + seq_len(ncol(Q))])
  yKy <- colSums(Yt * KV[, ncol(probes) + seq_len(q), drop = FALSE])
  yy <- colSums(Yt^2)
  moments <- matrix(c(trace_K2, trace_K, trace_K, residual_df), 2, 2)
  components <- solve(moments, rbind(yKy, yy))
  sigma_g2 <- components[1, ]
  sigma_e2 <- components[2, ]
  h2 <- sigma_g2 / (sigma_g2 + sigma_e2)
  progress(sprintf("Haseman-Elston heritability %s", paste(format(h2, digits = 3), collapse = ", ")))
  h2 <- monte_carlo_reml(operator, project, Yt, progress, reml_draws(n))
  titles <- colnames(Y)[fitted]
  low <- !(h2 > 0.0011)
  high <- !(h2 < 0.989)
  if (any(low))
    warning(sprintf("phenotype %s: the heritability estimate lies at the boundary 0 (%s); %s",
                    paste0("\"", titles[low], "\"", collapse = ", "), paste(format(h2[low], digits = 3), collapse = ", "),
                    if (predict) "its genetic predictions are zero" else "its scan is the linear scan with the covariates"),
            call. = FALSE)
  if (any(high))
    warning(sprintf("phenotype %s: the heritability estimate lies at the boundary 1 (%s) and was set to 0.99",
                    paste0("\"", titles[high], "\"", collapse = ", "), paste(format(h2[high], digits = 3), collapse = ", ")),
            call. = FALSE)
  h2 <- pmin(pmax(h2, 0), 0.99)
  ratio <- h2 / (1 - h2)

  # 2. Conjugate gradients for every chromosome and phenotype, and for the
  # calibration markers.
  chromosome_count <- length(layout)
  column_squares <- operator$squares()
  calibration <- if (predict) integer(0) else unlist(lapply(layout, function(columns) {
    polymorphic <- columns[column_squares[columns] > 0]
    polymorphic[unique(round(seq(1, length(polymorphic), length.out = min(3L, length(polymorphic)))))]
  }))
  calibration_chromosome <- rep(seq_along(layout), vapply(layout, function(columns)
    sum(calibration %in% columns), 0L))
  Xc <- if (predict) matrix(0, n, 0) else marker_block(genotypes, calibration)[rows, , drop = FALSE]
  Xc <- project(Xc - rep(colMeans(Xc), each = n))
  # With `predict`, probes for the diagonal of every V_c^-1 (Hutchinson's
  # estimator), solved with the same passes.
  probes <- if (predict) project(start_block(n, loo_probes, seed = 2027L)) else matrix(0, n, 0)
  # One shift delta_k = 1 / ratio_k per phenotype: V_c^-1 b = delta_k (K_c + delta_k I)^-1 b. Each
  # phenotype's columns want its own shift, the calibration markers and probes every phenotype's, so
  # they are solved once for all phenotypes.
  probe_columns <- rep(seq_len(ncol(probes)), chromosome_count)
  right <- cbind(Yt[, rep(seq_len(q), chromosome_count), drop = FALSE], Xc, probes[, probe_columns, drop = FALSE])
  labels <- c(rep(seq_len(chromosome_count), each = q), calibration_chromosome,
              rep(seq_len(chromosome_count), each = ncol(probes)))
  shared <- q * chromosome_count + seq_len(ncol(Xc) + length(probe_columns))
  wanted <- outer(seq_len(q), seq_len(ncol(right)), function(k, j) j %in% shared | (j - 1L) %% q + 1L == k)
  delta <- 1 / ratio
  apply_K <- function(D, columns) project(operator$pass(D, labels[columns]))
  solved <- shifted_gradients(apply_K, right, delta, wanted, progress, threads = threads)
  # V_c^-1 b of the columns `columns` for phenotype k.
  inverse <- function(k, columns) delta[k] * shifted_columns(solved, k, columns)
  chromosome_solutions <- matrix(0, n, q * chromosome_count)
  for (k in seq_len(q)) {
    at <- (seq_len(chromosome_count) - 1L) * q + k
    chromosome_solutions[, at] <- inverse(k, at)
  }
  if (predict) {
    # u = V_c^-1 y; the prediction of row i from the others is y_i - u_i / (V_c^-1)_ii
    # (the in-sample prediction y - u holds each row's own value and overfits).
    probe_squares <- rowSums(probes^2)
    for (k in seq_len(q)) {
      at <- (seq_len(chromosome_count) - 1L) * q + k
      inverse_diagonal <- vapply(seq_len(chromosome_count), function(c) {
        columns <- q * chromosome_count + ncol(Xc) + (c - 1L) * ncol(probes) + seq_len(ncol(probes))
        rowSums(probes * inverse(k, columns)) / probe_squares
      }, numeric(n))
      inverse_diagonal <- pmin(pmax(inverse_diagonal, 1e-3), 1)
      out[[as.character(fitted[k])]] <- list(
        predictions = Yt[, k] - chromosome_solutions[, at, drop = FALSE] / inverse_diagonal, h2 = unname(h2[k]))
    }
    return(out)
  }

  # 3. The tests.
  gamma <- vapply(seq_len(q), function(k) sum(Xc * inverse(k, q * chromosome_count + seq_len(ncol(Xc)))) / sum(Xc^2), 0)
  sigma2 <- matrix(colSums(Yt[, rep(seq_len(q), chromosome_count), drop = FALSE] * chromosome_solutions) /
                     residual_df, q, chromosome_count)
  fits <- lapply(seq_len(q), function(k) empty_scan(marker_count(genotypes), FALSE))
  store <- function(c, columns, W) {
    # Rounding can leave a constant marker's norm a little below 0.
    norms <- pmax(column_squares[columns] - rowSums(W[, q + seq_len(ncol(Q)), drop = FALSE]^2), 0)
    ok <- norms > 1e-9 * column_squares[columns]
    for (k in seq_len(q)) {
      information <- gamma[k] * norms
      estimate <- W[, k] / information
      se <- sqrt(sigma2[k, c] / information)
      t <- estimate / se
      fits[[k]]$beta[columns, 1] <<- ifelse(ok, estimate, NA_real_)
      fits[[k]]$se[columns, 1] <<- ifelse(ok, se, NA_real_)
      fits[[k]]$p_value[columns, 1] <<- ifelse(ok, 2 * stats::pt(-abs(t), residual_df - 1), NA_real_)
    }
  }
  right <- function(c) cbind(chromosome_solutions[, (c - 1L) * q + seq_len(q), drop = FALSE], Q)
  if (is.null(chunk_size)) {
    for (c in seq_along(layout)) store(c, layout[[c]], operator$cross(c, right(c)))
  } else {
    streamed_tests(genotypes, rows, layout, right, chunk_size, store)
  }
  progress("tests")
  for (k in seq_len(q)) {
    model <- data.frame(chromosome = as.character(chromosomes), sigma_g2 = unname(ratio[k] * sigma2[k, ]),
                        sigma_e2 = unname(sigma2[k, ]), h2 = unname(h2[k]), delta = unname(1 / ratio[k]),
                        loglik = NA_real_)
    # Monte Carlo REML never evaluates the likelihood (see ?gwas).
    attr(model, "method") <- "monte carlo reml"
    out[[as.character(fitted[k])]] <- list(fit = fits[[k]], null_model = model)
  }
  out
}

# The scores C_c' [V_c^-1 y, Q] of the tests as futures of `chunk_size`
# markers of one chromosome each, in the current plan: a file's chunk travels as
# marker positions and is read by its worker, a matrix's as its block of
# markers. Each product has the bits of the plain call's (the compiled products
# do not depend on the thread count or on the markers around each one);
# `store(c, columns, W)` takes them as they come back.
streamed_tests <- function(genotypes, rows, layout, right, chunk_size, store) {
  pieces <- do.call(c, lapply(seq_along(layout), function(c)
    lapply(marker_chunks(length(layout[[c]]), chunk_size), function(at) list(c = c, columns = layout[[c]][at]))))
  file <- is_bed(genotypes)
  payload <- function(k) {
    piece <- pieces[[k]]
    list(c = piece$c, columns = piece$columns, rows = rows, V = right(piece$c),
         genotypes = if (file) genotypes else double_genotypes(marker_block(genotypes, piece$columns)))
  }
  label <- function(k) sprintf("tests of chunk %d of %d (markers %d to %d)", k, length(pieces),
                               pieces[[k]]$columns[1], pieces[[k]]$columns[length(pieces[[k]]$columns)])
  consume <- function(W, k) store(pieces[[k]]$c, pieces[[k]]$columns, W)
  future_stream(length(pieces), payload, streamed_chunk_scores, consume = consume, label = label,
                what = "the tests of the streamed scan", ordered = FALSE)
}

# Runs on a worker.
streamed_chunk_scores <- function(piece) {
  columns <- if (is_bed(piece$genotypes)) piece$columns else seq_len(ncol(piece$genotypes))
  centred_product(piece$genotypes, columns, piece$rows, piece$V, "cross", worker_threads())$product
}

# REML heritability of every column of the projected phenotypes Yt by Monte
# Carlo REML (BOLT-LMM): at delta = sigma_e^2 / sigma_g^2, u = (K + delta I)^-1 y
# gives the predictions beta = C'u / S and e = delta u, and REML holds where the
# data's log(|beta|^2 / |e|^2) equals that of phenotypes g + sqrt(delta) e
# simulated from the model at delta (`draws` of them, the same at every delta).
# One solve by multi-shift conjugate gradients gives u on a grid of log delta
# (steps of 0.5 over h2 from 0.001 to 0.99) for the phenotypes and for g and e
# apart, so every phenotype and every delta share its passes; K u is
# y - delta u less the solve's residual, so no pass is spent on it. The solve
# stops once each phenotype's root is bracketed by grid points solved (from the
# largest delta down, the first to converge); the root is interpolated by the
# parabola through the bracket and the next larger delta.
monte_carlo_reml <- function(operator, project, Yt, progress, draws) {
  n <- nrow(Yt)
  q <- ncol(Yt)
  genetic <- project(operator$simulate(draws))
  progress("simulated genetic values")
  noise <- project(start_block(n, draws, seed = 2025L))
  grid <- seq(log(0.01 / 0.99), log(0.999 / 0.001), length.out = 24L)
  shifts <- exp(grid)
  simulated <- q + seq_len(2L * draws)
  apply_K <- function(D, columns) project(operator$pass(D, rep(0L, ncol(D))))
  scores <- matrix(NA_real_, length(grid), q)
  root <- rep(NA_real_, q)
  # Score of phenotype k at grid point s from the frozen solves.
  score <- function(solved, s, k) {
    ratio <- function(z, Kz) sum(z * Kz) / sum(z^2)
    at <- function(columns, what) shifted_columns(solved, s, columns, what)
    root_delta <- sqrt(shifts[s])
    z <- at(q + seq_len(draws), "solution") + root_delta * at(q + draws + seq_len(draws), "solution")
    Kz <- at(q + seq_len(draws), "product") + root_delta * at(q + draws + seq_len(draws), "product")
    log(ratio(at(k, "solution"), at(k, "product"))) - log(mean(colSums(z * Kz)) / mean(colSums(z^2)))
  }
  # Walks down from the largest delta over the grid points solved: the score
  # rises with log delta, so the root lies below the first point whose score is
  # positive and above the next one negative; past either end it is that end.
  bracket <- function(solved) {
    frozen <- solved$frozen
    ready <- vapply(seq_along(grid), function(s) all(frozen[[s]][match(simulated, solved$members[[s]])]), TRUE)
    for (k in which(is.na(root))) {
      for (s in rev(seq_along(grid))) {
        if (!ready[s] || !frozen[[s]][match(k, solved$members[[s]])]) break
        if (is.na(scores[s, k])) scores[s, k] <<- score(solved, s, k)
        if (scores[s, k] > 0 && s > 1) next
        root[k] <<- if (s == length(grid) && scores[s, k] <= 0) grid[s] else if (scores[s, k] > 0) grid[1]
                    else interpolated_root(grid[s + 0:2], scores[s + 0:2, k])
        break
      }
    }
    all(!is.na(root))
  }
  B <- cbind(Yt, genetic, noise)
  solved <- shifted_gradients(apply_K, B, shifts, matrix(TRUE, length(shifts), ncol(B)), progress,
                              tolerance = 5e-3, enough = bracket, threads = operator$threads)
  if (!bracket(solved)) {
    # The solve stopped before the root: it lies below the lowest point solved.
    root[is.na(root)] <- vapply(which(is.na(root)), function(k) {
      solved_points <- which(!is.na(scores[, k]))
      grid[if (length(solved_points)) min(solved_points) else 1L]
    }, 0)
  }
  progress("Monte Carlo REML")
  1 / (1 + exp(root))
}

# The root of the parabola through three points (x ascending, the sign of y
# changing between the first two) between the first two; the line through
# them where the parabola does not cross there or a third point is missing.
interpolated_root <- function(x, y) {
  line <- x[1] - y[1] * (x[2] - x[1]) / (y[2] - y[1])
  if (length(x) < 3 || anyNA(y)) return(line)
  a <- ((y[3] - y[2]) / (x[3] - x[2]) - (y[2] - y[1]) / (x[2] - x[1])) / (x[3] - x[1])
  b <- (y[2] - y[1]) / (x[2] - x[1]) - a * (x[1] + x[2])
  c <- y[1] - a * x[1]^2 - b * x[1]
  if (abs(a) < 1e-12) return(line)
  roots <- (-b + c(-1, 1) * sqrt(max(b^2 - 4 * a * c, 0))) / (2 * a)
  inside <- roots[roots >= x[1] & roots <= x[2]]
  if (length(inside) && b^2 - 4 * a * c >= 0) inside[1] else line
}
# Simulated phenotypes of Monte Carlo REML for n individuals, BOLT-LMM's
# default: 4e9 / n^2 of them, from 3 to 15 (the estimate's Monte Carlo error
# shrinks with n).
reml_draws <- function(n) as.integer(max(3, min(15, floor(4e9 / n^2))))

# Conjugate gradients for A X = B column by column, A symmetric positive
# definite given as a function of a block; each step is one pass. Stops when
# every column's residual is below `tolerance` of its right-hand side (5e-4
# for the solves behind the tests, 5e-3 within Monte Carlo REML: BOLT-LMM's
# defaults) (200 passes at
# most, with a warning).
conjugate_gradients <- function(apply_A, B, progress, tolerance = 5e-4, most = 200L) {
  X <- matrix(0, nrow(B), ncol(B))
  R <- B
  D <- R
  start <- colSums(B^2)
  start[start == 0] <- 1
  rr <- colSums(R^2)
  for (step in seq_len(most)) {
    AD <- apply_A(D)
    curvature <- colSums(D * AD)
    alpha <- ifelse(curvature > 0, rr / curvature, 0)
    X <- X + D * rep(alpha, each = nrow(D))
    R <- R - AD * rep(alpha, each = nrow(D))
    updated <- colSums(R^2)
    worst <- sqrt(max(updated / start))
    progress(sprintf("conjugate gradients, largest relative residual %s", format(worst, digits = 3)))
    if (worst <= tolerance) return(X)
    D <- R + D * rep(ifelse(rr > 0, updated / rr, 0), each = nrow(D))
    rr <- updated
  }
  warning(sprintf("the conjugate gradients of the streamed scan stopped after %d passes with a relative residual of %s",
                  most, format(worst, digits = 3)), call. = FALSE)
  X
}
