with_individual_names <- function(R, X) {
  ids <- rownames(X)
  if (!is.null(ids)) dimnames(R) <- list(ids, ids)
  R
}

check_lambda <- function(lambda) check_number(lambda, "lambda", 0, 1)

#' Genomic relationship matrix
#'
#' The genomic relationship matrix of the individuals (rows) of a genotype
#' matrix. Without weights it is \eqn{C C' / \sum_j v_j}{CC'/sum(v)}, where
#' \eqn{C} holds the marker columns centred on their means and \eqn{v_j} their
#' sample variances. With weights \eqn{w_j} each marker is standardised by its
#' variance and weighted: \eqn{\sum_j c_{ij} c_{kj} w_j / v_j \,/ \sum_j w_j}{sum_j
#' c_ij c_kj w_j / v_j / sum(w)}, so equal weights give the matrix of
#' standardised markers divided by their number. Finally the matrix is blended
#' with the identity: \eqn{(1 - \lambda) G + \lambda I}{(1 - lambda) G + lambda I}.
#'
#' @inheritParams allele_frequencies
#' @param weights `NULL` (the default) for the plain form, or a numeric vector
#'   of non-negative weights with one entry per marker (column of `genotypes`).
#'   When the columns carry marker names the weights must carry them too and
#'   are matched to markers by name (the names must agree), unless
#'   `ids = "position"`; without names on either side, by position.
#' @param ids `"match"` (the default) matches named `weights` to the markers
#'   by name and refuses unnamed ones for named markers; `"position"` takes
#'   them in the order of the columns.
#' @param lambda A number in \[0, 1\] blending the matrix with the identity.
#' @param drop_monomorphic If `TRUE` (the default), markers with the same
#'   genotype in every individual are left out; they carry no information and
#'   would make the weighted form infinite.
#' @param threads Number of threads for the matrix product.
#' @param impute `"mean"` (the default) replaces a missing call (`NA`) by its
#'   marker's mean over the observed calls; `"none"` makes a missing call an error.
#' @param min_maf Markers whose minor allele frequency (over the observed calls)
#'   is below this are left out; 0 (the default) keeps all.
#' @param max_missing Markers with a larger fraction of missing calls are left
#'   out; 1 (the default) keeps all. A marker without any observed call is
#'   always left out.
#' @param hwe_p Markers whose Hardy-Weinberg exact-test p-value (over the
#'   observed calls, as in [genotype_qc()]) is below this are left out; 0 (the
#'   default) keeps all.
#' @param min_call_rate Markers whose share of observed calls is below this are
#'   left out (the same filter as `max_missing = 1 - min_call_rate`; the stricter
#'   of the two holds); 0 (the default) keeps all.
#' @inheritParams lumbra_future
#' @return A symmetric numeric matrix with one row and column per individual,
#'   named by the row names of `genotypes`. When `genotypes` has missing calls,
#'   a filter is set or `genotypes` is a [bed_genotypes()] file, the attributes
#'   `markers` (the positions of the markers used, named by marker) and `imputed`
#'   (the number of missing calls replaced) record what the matrix is made of.
#' @seealso [additive_relationship()], [dominance_relationship()].
#' @examples
#' sim <- simulate_genotypes(20, 200, seed = 1)
#' G <- genomic_relationship(sim$genotypes)
#' dim(G)
#' range(diag(G))
#' @export
genomic_relationship <- function(genotypes, weights = NULL, lambda = 0, coding = "auto",
                                 drop_monomorphic = TRUE, threads = default_threads(),
                                 impute = c("mean", "none"), min_maf = 0, max_missing = 1,
                                 hwe_p = 0, min_call_rate = 0, future = FALSE, chunk_size = 8192,
                                 ids = c("match", "position")) {
  threads <- check_threads(threads)
  lambda <- check_lambda(lambda)
  use_weights <- !is.null(weights)
  if (use_weights) {
    weights <- as_numeric_vector(weights, "weights")
    if (any(weights < 0)) fail("`weights` must not be negative")
    joined <- join_rows(list(join_input("genotypes", colnames(genotypes), NCOL(genotypes), "columns"),
                             join_input("weights", names(weights), length(weights), "entries")),
                        check_ids(ids), subset = FALSE, what = "markers", hint = "name the entries of `%s` by marker")
    weights <- take_rows(weights, joined$rows$weights)
  }
  prepared <- prepare_genotypes(genotypes, coding, drop_monomorphic, impute,
                                check_filters(min_maf, max_missing, hwe_p, min_call_rate), threads)
  if (use_weights) {
    weights <- weights[prepared$keep]
    if (sum(weights) <= 0) fail("`weights` of the polymorphic markers sum to 0")
  } else {
    weights <- numeric(0)
  }
  if (use_future(future, chunk_size))
    return(future_relationship(prepared, "genomic", weights, lambda, threads, chunk_size, colnames(genotypes)))
  if (is_bed(genotypes)) return(bed_relationship(prepared, "genomic", weights, lambda, threads))
  R <- with_thread_default(.Call("cgrm", prepared$X, weights, use_weights, lambda, threads, PACKAGE = "lumbra"))
  record_markers(with_individual_names(R, prepared$X), prepared, colnames(genotypes))
}

#' Additive relationship matrix
#'
#' The additive genomic relationship matrix from allele frequencies
#' \eqn{p_j}, with \eqn{Z} the allele counts centred on \eqn{2 p_j}.
#' `scaling = "vanraden"` gives \eqn{Z Z' / (2 \sum_j p_j (1 - p_j))}{ZZ' / (2 sum p(1-p))}
#' blended with the identity by `lambda`; `scaling = "yang"` gives the average
#' over markers of the standardised products, \eqn{z_{ij} z_{kj} / (2 p_j (1 -
#' p_j))}{z_ij z_kj / (2 p (1 - p))}, with the diagonal corrected for sampling
#' (Yang et al. 2010), where `lambda` has no role.
#'
#' @inheritParams genomic_relationship
#' @param scaling `"vanraden"` (the default) or `"yang"`.
#' @param lambda A number in \[0, 1\] blending the matrix with the identity;
#'   must be 0 with `scaling = "yang"`.
#' @return A symmetric numeric matrix with one row and column per individual.
#' @examples
#' sim <- simulate_genotypes(20, 200, seed = 1)
#' A <- additive_relationship(sim$genotypes)
#' A_yang <- additive_relationship(sim$genotypes, scaling = "yang")
#' mean(diag(A))
#' @export
additive_relationship <- function(genotypes, scaling = c("vanraden", "yang"), lambda = 0,
                                  coding = "auto", drop_monomorphic = TRUE,
                                  threads = default_threads(), impute = c("mean", "none"),
                                  min_maf = 0, max_missing = 1, hwe_p = 0, min_call_rate = 0, future = FALSE,
                                  chunk_size = 8192) {
  threads <- check_threads(threads)
  if (missing(scaling)) scaling <- "vanraden"
  check_choice(scaling, "scaling", c("vanraden", "yang"))
  lambda <- check_lambda(lambda)
  if (scaling == "yang" && lambda != 0)
    fail("`lambda` must be 0 with `scaling` \"yang\", which does not blend with the identity")
  prepared <- prepare_genotypes(genotypes, coding, drop_monomorphic, impute,
                                check_filters(min_maf, max_missing, hwe_p, min_call_rate), threads)
  if (use_future(future, chunk_size))
    return(future_relationship(prepared, paste0("additive_", scaling), NULL, lambda, threads, chunk_size,
                               colnames(genotypes)))
  if (is_bed(genotypes))
    return(bed_relationship(prepared, paste0("additive_", scaling), NULL, lambda, threads))
  R <- with_thread_default(.Call("camat", prepared$X, lambda, if (scaling == "yang") 1L else 0L,
                                 threads, PACKAGE = "lumbra"))
  record_markers(with_individual_names(R, prepared$X), prepared, colnames(genotypes))
}

#' Dominance relationship matrix
#'
#' The dominance relationship matrix \eqn{H H' / \sum_j 2 p_j q_j (1 - 2 p_j q_j)}{HH' / sum 2pq(1 - 2pq)}
#' where \eqn{h_{ij}} is \eqn{1 - 2 p_j q_j} for a heterozygote and
#' \eqn{-2 p_j q_j} for a homozygote, blended with the identity by `lambda`.
#'
#' @inheritParams genomic_relationship
#' @return A symmetric numeric matrix with one row and column per individual.
#' @examples
#' sim <- simulate_genotypes(20, 200, seed = 1)
#' D <- dominance_relationship(sim$genotypes, lambda = 0.01)
#' dim(D)
#' @export
dominance_relationship <- function(genotypes, lambda = 0, coding = "auto",
                                   drop_monomorphic = TRUE, threads = default_threads(),
                                   impute = c("mean", "none"), min_maf = 0, max_missing = 1,
                                   hwe_p = 0, min_call_rate = 0, future = FALSE, chunk_size = 8192) {
  threads <- check_threads(threads)
  lambda <- check_lambda(lambda)
  prepared <- prepare_genotypes(genotypes, coding, drop_monomorphic, impute,
                                check_filters(min_maf, max_missing, hwe_p, min_call_rate), threads)
  if (use_future(future, chunk_size))
    return(future_relationship(prepared, "dominance", NULL, lambda, threads, chunk_size, colnames(genotypes)))
  if (is_bed(genotypes)) return(bed_relationship(prepared, "dominance", NULL, lambda, threads))
  R <- with_thread_default(.Call("cdmat", prepared$X, lambda, threads, PACKAGE = "lumbra"))
  record_markers(with_individual_names(R, prepared$X), prepared, colnames(genotypes))
}
