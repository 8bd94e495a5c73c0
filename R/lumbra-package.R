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
#' \code{.Call("name", ..., PACKAGE = "lumbra")}; their failures arrive as R
#' errors whose class names the C++ exception (for example
#' `c("std::invalid_argument", "C++Error", "error", "condition")`).
#'
#' @section Threads:
#' Every function that does heavy work takes `threads` (default
#' [default_threads()]). Entry points that take a thread count set the OpenMP
#' default and Eigen's thread count for the process; the package's R functions
#' put back the OpenMP default they found after each call, so other packages'
#' parallel code keeps its setting. A count above four threads per processor
#' (or `OMP_THREAD_LIMIT`) is reduced to that maximum, and a count the system
#' cannot start is an R error rather than the end of the process.
#'
#' @section Exact results:
#' When every genotype is exactly -1, 0, 1 or 2, the genomic matrix (without
#' weights), the VanRaden additive matrix and the dominance matrix are formed
#' from one-byte copies of the codes in integer arithmetic and centred with
#' exact integer corrections: the same bits on any number of threads, with
#' either kernel and on any machine, equal to the double formulas up to
#' rounding. Other entries (fractions, `NA`, codes outside -1..2) and weights
#' take the double route. On CPUs with AVX-512 VNNI the integer cross product
#' runs on 512-bit byte dot products, elsewhere on AVX2 or portable code; all
#' give the same bits. Setting the environment variable
#' `LUMBRA_PORTABLE_KERNELS=1` makes the dense products use the portable kernel
#' instead of the AVX2/FMA one chosen for CPUs that have it (same numbers up to
#' rounding); `LUMBRA_AVX2_KERNELS=1` keeps the integer cross product on its
#' AVX2 kernel.
#'
#' @section Results and the BLAS:
#' The package's products, relationship matrices, scans and chains run on its
#' own compiled kernels, not on the BLAS R was linked with, so they give the
#' same numbers with the reference BLAS, OpenBLAS or MKL. The steps that call
#' R's LAPACK and BLAS (the eigendecomposition of the relationship matrix in
#' [gwas()] with `kinship` and in [principal_components()], and the REML fit of
#' the null model) agree between BLAS libraries up to rounding; eigenvectors,
#' and so principal components, are defined only up to their sign, which may
#' differ. A multithreaded BLAS (OpenBLAS's pthread build, the usual set-up of
#' R on Debian and Ubuntu) starts threads of its own in those steps; when
#' several R processes share a machine (future workers, for example), limit it
#' with the environment variable `OPENBLAS_NUM_THREADS` set before R starts.
#' @keywords internal
#' @useDynLib lumbra
#' @importFrom methods is new
"_PACKAGE"
