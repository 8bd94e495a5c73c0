#' Mixed-model scans and principal components at biobank scale
#'
#' How the streamed mixed-model scan (`gwas(kinship = "loco", route =
#' "streamed")`) and the randomized principal components
#' (`principal_components(method = "randomized")`) scale, and a plan on paper
#' for n = 500,000 individuals and m = 1,000,000 markers.
#'
#' @section What a pass costs:
#' Both methods see the genotypes only through passes: every pass reads each
#' block of markers once (from memory or a [bed_genotypes()] file) and forms
#' \eqn{C_J (C_J' V)}{C_J (C_J' V)} for a block \eqn{V} of b vectors of length
#' n, so a pass costs about 4 n m b operations and O(n (block + b)) memory.
#' The streamed scan takes one pass for the Haseman-Elston start, for every
#' step of Monte Carlo REML one solve by conjugate gradients (10 to 20 passes)
#' and one pass, the leave-one-chromosome-out solves (10 to 20 passes, b =
#' chromosomes x phenotypes x 4, the calibration markers included), and one
#' pass of tests: 100 to 130 passes in all on simulated related samples (117
#' at n = 2000, m = 10,000, ten chromosomes). The randomized components take
#' a few tens of passes with b = k + 10.
#'
#' Measured on this package's development machine (a shared 15-core x86-64
#' server, AVX2, reference BLAS): the streamed scan of n = 2000 individuals
#' and m = 10,000 markers from a .bed file, ten chromosomes, three threads,
#' took 43 s for 117 passes, 0.37 s a pass, that is 5.4e7 genotype entries
#' per second and pass on three threads (1.8e7 per thread). The time of a
#' pass grows linearly in n m; the number of passes does not grow with n.
#'
#' @section A plan for n = 500,000 and m = 1,000,000:
#' One pass reads n m = 5e11 genotype entries (a .bed file of 125 GB). At the
#' measured 1.8e7 entries per second and thread a pass takes 2.8e4 thread
#' seconds: 7.7 hours on one thread, 14 minutes on 32 threads of one node,
#' so the 120 passes of the streamed scan would take about 28 hours on one
#' 32-thread node. Memory on that node: the block of markers (64 MB of
#' doubles by default) and about eight n x b matrices of the solver, with b =
#' 22 x 4 = 88 for one phenotype and 22 chromosomes, 8 x 500,000 x 88 x 8
#' bytes = 2.8 GB; every further phenotype adds 88 columns (0.35 GB) to the
#' leave-one-chromosome-out solve and shares its passes.
#'
#' Over a SLURM plan the work of a pass splits by markers: the product is a
#' sum over blocks of markers, so each of w workers (say `future.batchtools`
#' with 50 nodes of 32 threads) holds the .bed byte range of m / w markers and
#' returns its n x b partial sum, which the calling process adds (500,000 x 88
#' doubles, 350 MB, per worker and pass). With 50 nodes a pass takes about
#' 17 s of computing plus the transfer of the partial sums, and the whole scan
#' about 35 to 60 minutes. The per-marker tests of the last pass split the same
#' way, and independent phenotypes (or groups of phenotypes with the same
#' missing values) split over workers without any exchange.
#'
#' The randomized principal components were measured at n = 10,000, m =
#' 20,000 from a .bed file, k = 10, four threads: 47 s for 8 passes and the
#' pass of the loadings, 3.8e7 entries per second and pass (1e7 per thread).
#' For the file above that is 26 minutes a pass on one 32-thread node, 4 to 13
#' hours for 10 to 30 passes, and split by markers over 50 nodes as the scan
#' is, 30 s a pass.
#'
#' This plan is a calculation from the measured throughput: the package
#' itself runs the passes of one call on one machine; `future = TRUE` does not
#' spread the streamed route's passes.
#' @name lumbra_biobank
#' @seealso [gwas()], [principal_components()], [lumbra_future]
NULL
