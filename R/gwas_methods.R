# Methods of association scans: printing and summaries.

# -log10 p of a column of a scan; scans made before the log10_p columns
# existed fall back to the p-values.
scan_scores <- function(x, column = "p") {
  score_column <- sub("p$", "log10_p", column)
  if (score_column %in% names(x)) x[[score_column]] else -log10(x[[column]])
}

top_markers <- function(x, n) {
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  utils::head(shown[order(-scan_scores(x)), , drop = FALSE], n)
}

print_null_model <- function(model) {
  if (is.null(model)) return(invisible())
  if (!is.null(model$cases)) {
    cat(sprintf("Null model (logistic): %d cases, %d controls, log-likelihood %.3f\n",
                model$cases, model$controls, model$loglik))
    return(invisible())
  }
  if (nrow(model) == 1) {
    cat(sprintf("Null model (REML): sigma_g^2 = %.4g, sigma_e^2 = %.4g, h2 = %.3f, log-likelihood %.3f\n",
                model$sigma_g2, model$sigma_e2, model$h2, model$loglik))
  } else if (all(is.na(model$loglik))) {
    cat("Null models (Monte Carlo REML of the streamed route), leaving out each chromosome:\n")
    print(model, row.names = FALSE, digits = 4)
  } else {
    cat("Null models (REML), leaving out each chromosome:\n")
    print(model, row.names = FALSE, digits = 4)
  }
}

#' @export
print.lumbra_gwas <- function(x, n = 6, ...) {
  cat(sprintf("Association scan of %d markers on %d observations (%d residual df)\n",
              nrow(x), attr(x, "n"), attr(x, "df")))
  print_null_model(attr(x, "null_model"))
  shown <- top_markers(x, n)
  if (nrow(shown)) {
    cat(sprintf("Top %d by p-value:\n", nrow(shown)))
    print(shown, row.names = FALSE, digits = 4)
  }
  invisible(x)
}

#' @export
summary.lumbra_gwas <- function(object, alpha = 0.05, n = 10, ...) {
  check_number(alpha, "alpha", 0, 1)
  score <- scan_scores(object)
  tested <- sum(!is.na(score))
  threshold <- alpha / max(tested, 1)
  out <- list(markers = nrow(object), tested = tested, n = attr(object, "n"), df = attr(object, "df"),
              lambda = inflation_from_log10_p(score), alpha = alpha, threshold = threshold,
              significant = sum(score >= -log10(threshold), na.rm = TRUE), top = top_markers(object, n),
              null_model = attr(object, "null_model"))
  class(out) <- "summary.lumbra_gwas"
  out
}

#' @export
print.summary.lumbra_gwas <- function(x, ...) {
  cat(sprintf("Association scan: %d markers (%d tested), %d observations, %d residual df\n",
              x$markers, x$tested, x$n, x$df))
  print_null_model(x$null_model)
  cat(sprintf("Genomic inflation factor (lambda): %.3f\n", x$lambda))
  cat(sprintf("Bonferroni threshold at %g: p <= %.3g; %d markers pass\n",
              x$alpha, x$threshold, x$significant))
  if (nrow(x$top)) {
    cat("Top markers:\n")
    print(x$top, row.names = FALSE, digits = 4)
  }
  invisible(x)
}

#' @export
print.lumbra_gwas_list <- function(x, n = 3, ...) {
  cat(sprintf("Association scans of %d phenotypes: %s\n", length(x), paste(names(x), collapse = ", ")))
  for (name in names(x)) {
    cat(sprintf("\n== %s ==\n", name))
    print(x[[name]], n = n, ...)
  }
  invisible(x)
}

#' @export
summary.lumbra_gwas_list <- function(object, ...) {
  out <- lapply(object, summary, ...)
  class(out) <- "summary.lumbra_gwas_list"
  out
}

#' @export
print.summary.lumbra_gwas_list <- function(x, ...) {
  for (name in names(x)) {
    cat(sprintf("== %s ==\n", name))
    print(x[[name]], ...)
  }
  invisible(x)
}
