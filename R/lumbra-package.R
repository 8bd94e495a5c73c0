#' lumbra: genomic relationship matrices, association scans and Bayesian mixed models
#'
#' Functions for genomic prediction with a multithreaded C++ core:
#' relationship matrices ([genomic_relationship()], [additive_relationship()],
#' [dominance_relationship()]), the association scan [gwas()], Bayesian linear
#' mixed models fitted by Gibbs sampling ([lmm()] with [lmm_term()] and
#' [lmm_control()]), matrix utilities ([matprod()], [weighted_tcrossprod()],
#' [weighted_cov()], [chol_solve()], [read_matrix()], [allele_frequencies()],
#' [column_means()]), PLINK binary files ([read_plink()], [write_plink()],
#' [bed_genotypes()] for genotypes read from disk in blocks) and a data
#' simulator ([simulate_data()]). Genotypes are
#' coded -1/0/1 (copies of the counted allele minus one) or 0/1/2, individuals
#' in rows and markers in columns. `vignette("lumbra")` walks through genomic
#' prediction, and [lumbra_demo()] runs it end to end.
#'
#' The compiled entry points remain callable as
#' \code{.Call("name", ..., PACKAGE = "lumbra")}.
#' @keywords internal
#' @useDynLib lumbra
#' @importFrom methods is new
"_PACKAGE"
