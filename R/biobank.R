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
#' The streamed scan takes one pass for the Haseman-Elston start, one for
#' the simulated genetic values, one solve by multi-shift conjugate gradients
#' for Monte Carlo REML at 24 variance ratios at once (20 to 40 passes, b =
#' the phenotypes + 2 x 3 to 15 simulated ones), the leave-one-chromosome-out
#' solves (15 to 40 passes, b = chromosomes x phenotypes + 3 calibration
#' markers per chromosome, the calibration shared by all phenotypes), and one
#' pass of tests: about 55 passes in all on simulated related samples (148
#' before the solves were shared across variance ratios). The
#' randomized components take a few tens of passes with b = k + 10. A pass
#' decodes the .bed calls in tiles of 1024 individuals, centres them as they
#' are decoded and multiplies them while they are in cache.
#'
#' Measured on this package's development machine (a shared 15-core x86-64
#' server, AVX-512, other work running beside it; bench/biobank.R, eight
#' threads, ten chromosomes, related individuals, a .bed file of 1.25 GB):
#' n = 50,000 and m = 100,000, one phenotype, took 308 s for 48 passes and
#' 786 MB (`bolt --lmmInfOnly` on the same file and cores 1535 s, 1393 MB),
#' 6.4 s a pass of n m = 5e9 genotype entries: 7.8e8 entries per second and
#' pass on eight threads, about 1e8 per thread. Ten phenotypes took 542 s
#' (1.76 times one) for 50 passes and 1.9 GB. Ten principal components of the
#' same file took 68 s for 7 passes and 436 MB (`plink2 --pca approx 10` 435
#' s, 3.2 GB), 9.7 s a pass with b = 20: 6.4e7 entries per second and thread.
#' The time of a pass grows linearly in n m; the number of passes grows
#' slowly with n (48 to 60 passes from n = 20,000 to 50,000).
#'
#' @section A plan for n = 500,000 and m = 1,000,000:
#' One pass reads n m = 5e11 genotype entries (a .bed file of 125 GB, read
#' from the page cache or the disk at every pass). At the measured 1e8
#' entries per second and thread a pass takes 5e3 thread seconds: 1.4 hours
#' on one thread, under 3 minutes on 32 threads of one node, so the 50 to 60
#' passes of the streamed scan take about 2.5 hours on one 32-thread node.
#' Memory on that node: one tile of 1024 individuals x 128 markers per
#' thread (1 MB), the 2-bit calls of 128 markers (16 MB), and about eight n x
#' b matrices of the solver, with b = 22 + 66 = 88 for one phenotype and 22
#' chromosomes: 8 x 500,000 x 88 x 8 bytes = 2.8 GB; every further phenotype
#' adds 22 columns (0.7 GB in the solver's eight matrices) to the
#' leave-one-chromosome-out solve and shares its passes.
#'
#' Over a SLURM plan the work of a pass splits by markers: the product is a
#' sum over blocks of markers, so each of w workers (say `future.batchtools`
#' with 50 nodes of 32 threads) holds the .bed byte range of m / w markers and
#' returns its n x b partial sum, which the calling process adds (500,000 x 88
#' doubles, 350 MB, per worker and pass). With 50 nodes a pass takes about 3
#' s of computing plus the transfer of the partial sums (17.5 GB a pass, about
#' 15 s on a 10 Gbit/s link), and the whole scan about 15 to 20 minutes. The
#' per-marker tests of the last pass split the same way (`future = TRUE` does
#' so today), and independent phenotypes (or groups of phenotypes with the
#' same missing values) split over workers without any exchange.
#'
#' The randomized principal components take the same kind of passes with b =
#' k + 10 = 20 columns: at 6.4e7 entries per second and thread a pass of the
#' file takes about 4 minutes on one 32-thread node, 30 minutes to 2 hours
#' for 7 to 30 passes, and split by markers over 50 nodes as the scan is,
#' about 5 s a pass.
#'
#' This plan is a calculation from the measured throughput: the package
#' itself runs the passes of one call on one machine; `future = TRUE` spreads
#' only the streamed route's per-marker tests.
#' @name lumbra_biobank
#' @seealso [gwas()], [principal_components()], [lumbra_future]
NULL
