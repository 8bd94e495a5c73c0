#' Genome-wide association scan
#'
#' Fits, for every marker separately, the least-squares model
#' \eqn{T y = T F a + T x_j g_j + e}{Ty = TFa + Tx g + e} of the phenotype on
#' the fixed covariates \eqn{F} plus the marker, after premultiplying by a
#' transform \eqn{T} (the identity by default), and tests each marker effect
#' with a two-sided t-test. The markers are spread over threads.
#'
#' @section When to use `kinship`:
#' In a population of related individuals (families, breeding lines,
#' structured or admixed samples) the plain scan finds a marker associated
#' whenever it tracks relatedness, and the genomic inflation factor lies well
#' above 1. Give then a relationship matrix as `kinship` (for example
#' `genomic_relationship(genotypes)`): the scan fits the mixed model
#' \eqn{y = F a + x_j g_j + u + e}{y = Fa + xg + u + e},
#' \eqn{u \sim N(0, \sigma_g^2 K)}{u ~ N(0, sigma_g^2 K)},
#' \eqn{e \sim N(0, \sigma_e^2 I)}{e ~ N(0, sigma_e^2 I)}, estimating the
#' variance components once by REML without markers and keeping their ratio
#' for every marker (the P3D or EMMAX approach). It uses one
#' eigendecomposition \eqn{K = U S U'}{K = USU'}: phenotype, covariates and
#' markers are rotated by \eqn{U'}, the REML fit is a one-dimensional search
#' over \eqn{\delta = \sigma_e^2 / \sigma_g^2}{delta = sigma_e^2 / sigma_g^2}
#' on the rotated data, and the scan is a weighted least-squares fit. With
#' `kinship = "loco"` and a `map`, each chromosome is tested against the
#' genomic relationship matrix of the markers on all other chromosomes (leave
#' one chromosome out), so a marker is not absorbed by the relatedness it
#' contributes to. Principal components (`n_pcs`) are a cheaper correction
#' for coarse population structure and can be combined with `kinship`. With
#' `dominance` the markers cannot be rotated ahead of their dominance codes,
#' so the scan applies the rotation to every marker and is slower.
#'
#' @section Streamed route:
#' The eigen route forms every relationship matrix and its eigendecomposition:
#' O(n^2) memory and O(n^3) time, exact and fast up to a few thousand
#' individuals. `route = "streamed"` (with `kinship = "loco"`) never forms an
#' n x n matrix: every step is a pass of products with the centred genotypes
#' read block by block (from memory or a [bed_genotypes()] file), so memory is
#' O(n (block + phenotypes)) and each pass costs time linear in n m. It fits
#' the infinitesimal mixed model of BOLT-LMM-inf (Loh et al. 2015, Nature
#' Genetics 47:284) with the covariates projected out: a starting heritability
#' by randomized Haseman-Elston regression (one pass), the REML heritability
#' by BOLT-LMM's Monte Carlo REML (the root of its REML equation interpolated
#' on a grid of variance ratios, all solved at once by multi-shift conjugate
#' gradients, Jegerlehner 1996, for every phenotype in the same passes), the
#' leave-one-chromosome-out solves \eqn{V_c^{-1} y}{V_c^-1 y} by conjugate
#' gradients for all chromosomes and phenotypes in the same passes (the
#' calibration markers' solves shared by all phenotypes' variance ratios), and
#' one pass of tests: each marker's score
#' \eqn{x' V_c^{-1} y}{x'V_c^-1 y} over its variance, approximated by a
#' constant times \eqn{|x|^2}{|x|^2} calibrated on three markers per
#' chromosome whose \eqn{x' V_c^{-1} x}{x'V_c^-1 x} is solved exactly. The
#' result has the columns, null-model record and methods
#' of the eigen route and agrees with it closely (the heritability is one per
#' phenotype, not one per chromosome). Phenotypes with the same missing values
#' share every pass. `verbose = TRUE` prints a line per pass. It needs markers
#' on at least two chromosomes, and warns when one chromosome holds more than
#' half of them or the heritability estimate lies at a boundary. Its null
#' model's `loglik` is `NA`: Monte Carlo REML finds the root of the REML
#' equation from solves alone and never evaluates the likelihood, whose
#' \eqn{\log|V|}{log|V|} needs the n x n matrix (or passes of a stochastic
#' log-determinant estimate the fit does not otherwise need); its attribute
#' `method` records `"monte carlo reml"`.
#' `route = "auto"` (the default) takes the streamed route for
#' `kinship = "loco"` above 5000 individuals (without `dominance`,
#' `incidence` or `test = "exact"`), the eigen route otherwise; a given
#' `kinship` matrix always takes the eigen route. The result's attribute
#' `route` records the route taken.
#'
#' @section Choosing `test`:
#' The default `test = "p3d"` keeps the variance ratio of the null model for
#' every marker, which is what the mixed model gives whenever a marker explains
#' a negligible share of the phenotypic variance: almost all markers of a
#' polygenic trait. A marker with a large effect (a major gene, a cis-eQTL, a
#' marker explaining more than a few percent of the variance) takes variance
#' from the polygenic term once it is fitted; keeping the null ratio then
#' understates its significance. `test = "exact"` re-estimates the ratio by
#' REML for every marker with the marker among the covariates, on the rotated
#' data (the Wald test of GEMMA's `-lmm 1`): a grid over log delta one unit
#' apart, then Brent's method between the neighbours of its best point, so a
#' restricted likelihood with several maxima keeps the highest one on the grid;
#' each likelihood costs O(n) after the rotation, some 40 per marker. Its
#' estimates of \eqn{h^2}{h2} per marker are the column `h2`. Choose it for
#' the final p-values of the leading markers or for traits with loci of large
#' effect; P3D is the cheaper scan and ranks markers the same way elsewhere.
#'
#' @section Case-control scans (`family = "binomial"`):
#' For a binary phenotype (disease status, resistance yes or no) use
#' `family = "binomial"`; `y` is coded 0 (control) and 1 (case), `TRUE` and
#' `FALSE`, or a factor of two levels whose first level is the control. The
#' linear scan of such a phenotype gives p-values that are miscalibrated when
#' cases are few (a few percent of the sample) or the minor allele is rare:
#' the residual variance then differs between genotypes and the t-test's
#' small p-values are wrong. The case-control scan fits the logistic
#' regression \eqn{\mathrm{logit}\,P(y = 1) = F a + x_j g_j}{logit P(y = 1) = Fa + xg}
#' in three steps:
#' 1. The null model of the covariates alone (`fixed`, the intercept and any
#'    principal components) is fitted once per phenotype; its record (cases,
#'    controls, log-likelihood, deviance, iterations, and its coefficients as
#'    an attribute) is the `null_model` attribute of the result. Covariates
#'    that separate cases from controls are an error.
#' 2. Every marker gets the score test from the null model's fitted
#'    probabilities \eqn{\mu}{mu}: \eqn{U = x'(y - \mu)}{U = x'(y - mu)}, its
#'    variance \eqn{V = x'Wx - x'WF(F'WF)^{-1}F'Wx}{V = x'Wx - x'WF (F'WF)^-1 F'Wx}
#'    with \eqn{W = \mathrm{diag}(\mu(1-\mu))}{W = diag(mu (1 - mu))}, the
#'    statistic \eqn{U/\sqrt V}{U / sqrt(V)} and a two-sided normal p-value;
#'    the estimate \eqn{U/V}{U/V} (the first Newton step from the null model)
#'    and se \eqn{1/\sqrt V}{1 / sqrt(V)}. This pass costs about as much as
#'    the linear scan.
#' 3. Markers whose score p-value is below `refit_p` are refitted by
#'    Newton-Raphson logistic regression, or by Firth's penalised likelihood
#'    (the log-likelihood plus half the log-determinant of the information
#'    \eqn{X'WX}{X'WX} of the whole design \eqn{X = [F, x_j]}{X = [F, x]})
#'    when the minor allele has fewer than `firth_mac` copies in the smaller
#'    group, or the ordinary fit does not converge within 25 iterations or
#'    separates (a fitted probability within about \eqn{10^{-13}}{1e-13} of 0
#'    or 1). This is plink2's `--glm firth-fallback` rule; `refit_p = 1`
#'    refits every marker as plink2 does. A refitted marker is tested by the
#'    likelihood ratio against the null model (for Firth's fit, the penalised
#'    likelihood ratio against Firth's fit without the marker): its
#'    `statistic` is the signed square root of that ratio and `p` its
#'    p-value, while `p_wald` holds the Wald p-value of `estimate` and `se`
#'    (the one plink2 prints). With few cases and a rare allele the Wald test
#'    is the less accurate of the two. Firth's estimate stays finite when a
#'    marker separates cases from controls. Where Firth's fit does not
#'    converge either, the score test stands.
#'
#' The columns are then `marker`, `estimate` (log odds ratio per copy of the
#' counted allele), `se`, `statistic` (a z statistic), `p`, `log10_p`,
#' `p_wald` (`NA` for the score test), `test` (a factor: `"score"`,
#' `"logistic"` or `"firth"`), and `case_frequency` and `control_frequency`
#' of the counted allele (over the calls used, a missing call counted at its
#' imputed mean), `chromosome` and `position` with a map, and the columns
#' `allele_counted`, `allele_other`, `frequency` and `n_obs` of the linear
#' scan, computed the same way. Missing genotype calls are imputed and markers filtered as
#' in the linear scan, also for a [bed_genotypes()] file, which is read
#' block by block. `transform`, `incidence`, `dominance` and a `kinship`
#' matrix are not available with `"binomial"`; for population structure add
#' principal components (`n_pcs`) or covariates, and for relatedness use
#' `kinship = "loco"`.
#'
#' With `kinship = "loco"` (needs a `map`, markers on two chromosomes or
#' more) the logistic model gets a polygenic offset, as in step 2 of regenie
#' (Mbatchou et al. 2021, Nat Genet 53:1097):
#' 1. The streamed mixed model (see `route`) is fitted to the 0/1 phenotype
#'    after the covariates (its heritability on the observed scale by
#'    Monte Carlo REML), and for each chromosome \eqn{c} and individual
#'    \eqn{i} the best linear prediction of \eqn{i}'s genetic value from the
#'    other individuals' phenotypes and the markers off \eqn{c}:
#'    \eqn{g_{ci} = y_i - (V_c^{-1}y)_i / (V_c^{-1})_{ii}}{g_ci = y_i - (V_c^-1 y)_i / (V_c^-1)_ii},
#'    the diagonal by Hutchinson's estimator with 30 random probes. Leaving
#'    the individual out stands for regenie's out-of-fold predictions: the
#'    in-sample prediction holds the individual's own phenotype and would
#'    deflate the tests.
#' 2. The offset of chromosome \eqn{c} is \eqn{g_c / (p(1-p))}{g_c / (p (1 - p))},
#'    \eqn{p} the proportion of cases: the first-order change of the logit at
#'    the prevalence (regenie's step 1 predicts on the logit scale by ridge
#'    logistic regression instead).
#' 3. The null model is fitted once per chromosome with its offset, and each
#'    marker's score test, refit and Firth fit use the offset of its
#'    chromosome. `null_model` has one row per chromosome with the
#'    heritability `h2` and the standard deviation `offset_sd` of the offset.
#'
#' This costs the passes of the streamed route (whatever the sample size)
#' with 31 right-hand sides per chromosome. A shared non-genetic family
#' effect is not in the model, and with a strong one some inflation remains.
#'
#' Observations with a missing phenotype or a missing covariate in `fixed`
#' are left out together with their rows of `fixed` and their rows and
#' columns of `kinship` (not possible with a `transform`).
#'
#' @section Individuals matched by ID:
#' When `genotypes` (row names, or the individual IDs of a [bed_genotypes()]
#' file), `y` (names or row names), `fixed` or `data` (row names, or the
#' column named by `id`) and `kinship` (row names) all carry individual IDs,
#' their rows are matched by ID: the individuals present in all of them are
#' used, in the order of `genotypes`, a message says how many each input
#' lost, and the result's attribute `individuals` records it (rows, used and
#' dropped per input). Only those individuals enter the scan, as if the
#' inputs had been subset to them beforehand: a file is read only on their
#' rows, and the marker filters (`min_maf`, `max_missing`, `hwe_p`,
#' `min_call_rate`), the imputed means of missing calls, the allele
#' frequencies, the principal components of `n_pcs` and the relationship
#' matrices of `kinship = "loco"` are computed over them. An individual among
#' them whose phenotype is missing is left out of that phenotype's tests but
#' counts in these. When some inputs carry IDs and others do not, the call is an
#' error that says how to name them, unless `ids = "position"` asks to match
#' rows by position; inputs without IDs on every side are matched by position.
#' Covariates that are linear combinations of the others are dropped with a
#' warning, as [lm()] does. Markers without variation among the observations
#' (and, with `dominance`, markers without heterozygotes or with heterozygotes
#' only) have no estimable effect and get `NA`.
#'
#' @param y Phenotypes: a numeric vector with one entry per observation, or a
#'   matrix or data frame with one column per phenotype. Missing values are
#'   allowed.
#' @param genotypes Genotype matrix, one column per marker, coded -1/0/1 or
#'   0/1/2 (see `coding`), `NA` for a missing call; one row per observation, or
#'   one row per genotyped individual when `incidence` is given. A
#'   [bed_genotypes()] file is read block by block instead; a [read_plink()]
#'   result stands for its genotypes and map.
#' @param fixed `NULL` (the default), a numeric matrix or data frame of fixed
#'   covariates with one row per observation, or a one-sided formula (such as
#'   `~ sex + age`, factors allowed) evaluated in `data`. An observation
#'   with a missing covariate is left out.
#' @param intercept If `TRUE` (the default), an intercept column is added to a
#'   matrix `fixed` unless it already holds a constant column. A formula
#'   decides its intercept itself.
#' @param transform `NULL` for the identity, or a dense or sparse matrix with
#'   one column per observation that premultiplies phenotype, covariates and
#'   markers.
#' @param incidence `NULL` when the rows of `genotypes` are the observations;
#'   otherwise a matrix with one row per observation and one column per row of
#'   `genotypes`, or a character vector or factor giving, for each
#'   observation, the row name of its genotype.
#' @param dominance If `TRUE`, every marker is fitted with a second covariate,
#'   1 for heterozygotes and 0 for homozygotes, reported in the `dominance_*`
#'   columns.
#' @param map `NULL`, or a data frame with one row per marker and columns
#'   `chromosome` and `position` used by the Manhattan plot and by
#'   `kinship = "loco"`. By default the map of a [bed_genotypes()] file or of
#'   a [read_plink()] result given as `genotypes`; a `map` given wins.
#' @param coding Genotype coding, as in [allele_frequencies()].
#' @param verbose If `TRUE`, a progress line (markers done, time spent and
#'   time left) is updated in place during the scan, and with
#'   `kinship = "loco"` another one before it during the pass over the markers
#'   that builds the relationship matrices.
#' @param threads Number of threads of the scan and of the rotation.
#' @param kinship `NULL` (the default) for the scan without a polygenic term;
#'   a relationship matrix with one row and column per observation (per row
#'   of `genotypes` with `incidence`), symmetric and positive semi-definite,
#'   such as a result of [genomic_relationship()]; or `"loco"` for the
#'   leave-one-chromosome-out genomic relationship matrices (needs `map`); or
#'   a list of such matrices named by chromosome, as `keep_kinship` keeps them.
#'   With `family = "binomial"` only `NULL` or `"loco"` (polygenic offsets,
#'   see the section on case-control scans).
#' @param data A data frame in which a formula `fixed` is evaluated.
#' @param n_pcs Number of leading principal components of the genotypes (see
#'   [principal_components()], also of a [bed_genotypes()] file, by its
#'   `method = "auto"`) added to the fixed covariates; 0 by default.
#' @param impute `"mean"` (the default) replaces a missing genotype call by its
#'   marker's mean over the observed calls; `"none"` makes it an error.
#' @param min_maf,max_missing,hwe_p,min_call_rate Markers with a lower minor
#'   allele frequency, a larger fraction of missing calls, a lower Hardy-Weinberg
#'   exact-test p-value or a lower call rate are not tested (their rows hold
#'   `NA`); the defaults test all (see [genomic_relationship()]).
#' @param future If `TRUE`, the blocks of markers are scanned as futures under
#'   the current [future::plan()], `chunk_size` markers per future, and the
#'   results concatenated in marker order; every marker's fit is the plain
#'   call's (see [lumbra_future]). The null models and the rotation are fitted
#'   once on the calling process and travel to every future.
#'   On the streamed route the passes of the fit run on the calling process,
#'   every phenotype of a group sharing each, and the per-marker tests run as
#'   futures of `chunk_size` markers of one chromosome (a file's read by its
#'   worker), with the plain call's bits.
#' @param chunk_size Markers per future with `future = TRUE`.
#' @param keep_kinship With `kinship = "loco"`, if `TRUE` the per-chromosome
#'   relationship matrices are kept in the result's attribute `kinships` (a list
#'   named by chromosome, rows and columns named by individual), which `kinship`
#'   takes back for another phenotype or a rerun without rebuilding them.
#' @param test With `kinship`: `"p3d"` (the default) tests every marker at the
#'   variance ratio of the null model, `"exact"` at its own REML ratio (see
#'   "Choosing `test`"). Not with `dominance`.
#' @param route With `kinship`: `"auto"`, `"eigen"` or `"streamed"` (see
#'   "Streamed route").
#' @param family `"gaussian"` (the default) for the linear scan of a
#'   quantitative phenotype; `"binomial"` for the case-control scan of a binary
#'   one (see the section on case-control scans).
#' @param refit_p With `family = "binomial"`, markers whose score-test p-value
#'   is below this (0.05 by default) are refitted by logistic regression; 1
#'   refits every marker, 0 none.
#' @param firth_mac With `family = "binomial"`, a refitted marker whose minor
#'   allele has fewer than this many copies (10 by default) in the smaller of
#'   the two groups (cases or controls) is fitted by Firth's penalised
#'   likelihood rather than by ordinary logistic regression; `Inf` fits every
#'   refitted marker by Firth's method.
#' @param ids `"match"` (the default) matches the rows of the inputs by their
#'   IDs (see the section on individuals); `"position"` takes them in the order
#'   given, whatever IDs they carry.
#' @param id `NULL`, or the name of the column of `data` that holds the
#'   individual IDs of its rows (such as `"IID"` of [read_phenotypes()]); a `y`
#'   without names then has the IDs of `data`'s rows, as a column of `data`
#'   does.
#' @return For one phenotype, a data frame of class `"lumbra_gwas"` with one
#'   row per marker and the columns `marker`, `estimate`, `se`, `t`, `p` and
#'   `log10_p` (\eqn{-\log_{10} p}{-log10(p)} computed on the log scale, so it
#'   stays finite and ordered where `p` underflows to 0), the `dominance_*`
#'   columns with `dominance`, `h2` (the REML heritability with the marker
#'   fitted) with `test = "exact"`, and `chromosome`, `position` with a `map`;
#'   then, as plink2 and GEMMA write them, `allele_counted` and `allele_other`,
#'   `frequency` (of the counted allele) and `n_obs` (the observations with a
#'   call), both over the observations the phenotype used (see [write_gwas()]
#'   for plink2's text table). The alleles are those of a [bed_genotypes()]
#'   file or a [read_plink()] result (its `counted` allele), else of a `map`
#'   with columns `allele1` and `allele2`, of which a matrix is taken to count
#'   allele 1 (as [write_plink()] writes it); without such a map the two
#'   allele columns are left out, since a matrix does not say which allele it
#'   counts. Its
#'   attributes hold `n`, `df`, the `covariates` used, the genomic inflation
#'   factor `lambda` and, with `kinship`, the `null_model`: a data frame with
#'   `sigma_g2`, `sigma_e2`, the heritability `h2`, `delta` and the REML
#'   log-likelihood `loglik` (with the constant \eqn{\frac12 \log|F'F|}{log|F'F| / 2}
#'   included; one row per chromosome with `"loco"`). For
#'   several phenotypes, a named list of such data frames of class
#'   `"lumbra_gwas_list"`. Both have `print`, `summary` and `plot` methods.
#'   With inputs matched by ID, the attribute `individuals` is a data frame
#'   with the `rows`, `used` and `dropped` individuals of each `input`.
#'   With missing calls, filters or a file, each scan also has the attributes
#'   `markers` (the positions of the markers tested) and `imputed` (the
#'   missing calls replaced among them).
#' @seealso [genomic_relationship()], [principal_components()],
#'   [genomic_inflation()], [plot.lumbra_gwas()].
#' @examples
#' sim <- simulate_data(n = 200, m = 300, n_causal = 5, h2 = 0.6, seed = 3)
#' scan <- gwas(sim$y, sim$genotypes, map = sim$map)
#' scan
#' summary(scan)
#' plot(scan)
#' mixed <- gwas(sim$y, sim$genotypes, map = sim$map,
#'               kinship = genomic_relationship(sim$genotypes))
#' attr(mixed, "null_model")
#' @export
gwas <- function(y, genotypes, fixed = NULL, intercept = TRUE, transform = NULL, incidence = NULL,
                 dominance = FALSE, map = NULL, coding = "auto", verbose = FALSE,
                 threads = default_threads(), kinship = NULL, data = NULL, n_pcs = 0,
                 impute = c("mean", "none"), min_maf = 0, max_missing = 1, hwe_p = 0, min_call_rate = 0,
                 future = FALSE, chunk_size = 8192, test = c("p3d", "exact"), route = c("auto", "eigen", "streamed"),
                 family = c("gaussian", "binomial"), refit_p = 0.05, firth_mac = 10,
                 ids = c("match", "position"), id = NULL, keep_kinship = FALSE) {
  filters <- check_filters(min_maf, max_missing, hwe_p, min_call_rate)
  if (is.null(map)) map <- carried_map(genotypes)
  counted <- counted_allele(genotypes)
  if (inherits(genotypes, "lumbra_plink")) genotypes <- genotypes$genotypes
  genotypes <- joinable_genotypes(genotypes)
  if (check_family(family) == "binomial")
    return(logistic_gwas(y, genotypes, fixed, intercept, transform, incidence, dominance, map, coding, verbose,
                         threads, kinship, data, n_pcs, impute, filters, future, chunk_size,
                         refit_p, firth_mac, ids, id, counted))
  threads <- check_threads(threads)
  test <- check_choice(if (length(test) > 1) test[1] else test, "test", c("p3d", "exact"))
  future <- use_future(future, chunk_size)
  dominance <- check_flag(dominance, "dominance")
  verbose <- check_flag(verbose, "verbose")
  intercept <- check_flag(intercept, "intercept")
  n_pcs <- check_count(n_pcs, "n_pcs")
  keep_kinship <- check_flag(keep_kinship, "keep_kinship")
  phenotypes <- scan_phenotypes(y)
  Y <- phenotypes$Y
  N <- nrow(Y)
  use_incidence <- !is.null(incidence)
  loco <- is.character(kinship) && identical(kinship, "loco")
  if (!is.null(kinship) && !is.null(transform))
    fail("give either `transform` or `kinship`, not both")
  if (keep_kinship && !loco)
    fail("`keep_kinship` keeps the per-chromosome matrices of `kinship` \"loco\"; `kinship` is %s", describe(kinship))
  # Per-chromosome matrices given back (from an earlier scan's `kinships`): the
  # rows are joined through the first, in whose order all of them are.
  given_loco <- is.list(kinship) && !is.data.frame(kinship)
  if (given_loco) {
    if (is.null(map)) fail("`kinship` as a list of per-chromosome matrices needs a `map` giving the chromosome of every marker")
    if (use_incidence) fail("`kinship` as a list of per-chromosome matrices does not go with `incidence`")
    kinship_list <- check_kinship_list(kinship, map$chromosome)
    kinship <- kinship_list[[1]]
  }
  if (!is.null(kinship) && !loco) kinship <- check_kinship(kinship)
  if (use_incidence) {
    incidence <- as_incidence(incidence, genotypes, N)
    check_finite_values(incidence, "incidence")
  }
  rows <- scan_rows(Y, genotypes, fixed, data, intercept, id, check_ids(ids), kinship, use_incidence)
  Y <- rows$Y
  Fm <- rows$Fm
  kinship <- rows$kinship
  if (given_loco) kinship_list <- lapply(kinship_list, take_rows, at = rows$joined$rows$kinship, both = TRUE)
  joined <- rows$joined
  N <- nrow(Y)
  # The genotypes of the individuals used, and as given: the scan's own copy has
  # its missing calls imputed.
  genotypes <- rows$genotypes
  original <- genotypes
  # A plain scan of a file tallies its calls as it fits them: the file is read once.
  source <- scan_source(genotypes, coding, impute, filters, threads,
                        deferred = is.null(kinship) && !future && !use_incidence)
  genotypes <- source$genotypes
  m <- marker_count(genotypes)
  markers <- marker_names(genotypes)
  if (n_pcs > 0) {
    pcs <- principal_components(genotypes, n_pcs, coding = "centered", threads = threads)
    Fm <- cbind(Fm, if (use_incidence) incidence %*% pcs else unname(pcs))
  }
  if (!is.null(map)) map <- check_map(map, m)
  if (loco && is.null(map)) fail("`kinship` \"loco\" needs a `map` giving the chromosome of every marker")
  route <- scan_route(route, kinship, loco, N, dominance, incidence, test)
  if (test == "exact" && (is.null(kinship) || dominance))
    fail("`test` \"exact\" re-estimates the variance ratio of the mixed model per marker: it needs a `kinship` and no `dominance`")
  if (keep_kinship && route == "streamed")
    fail("`keep_kinship` needs the per-chromosome matrices, which `route` \"streamed\" never forms; give `route = \"eigen\"`")
  if (!is.null(transform)) {
    if (anyNA(Y))
      fail("`y` has %d missing values; with a `transform` they cannot be left out", sum(is.na(Y)))
    transform <- as_any_matrix(transform, "transform")
    check_finite_values(transform, "transform")
    check_size(ncol(transform), N, "transform", "columns", "y", "entries")
  }

  incomplete <- !stats::complete.cases(Fm)
  if (any(incomplete)) {
    if (!is.null(transform))
      fail("`fixed` has %d rows with missing values; with a `transform` they cannot be left out", sum(incomplete))
    Y[incomplete, ] <- NA
  }

  k <- if (dominance) 2L else 1L
  groups <- lapply(missing_value_groups(Y), prepare_rows, Y = Y, Fm = Fm, transform = transform, k = k,
                   kinship_given = !is.null(kinship))
  block_columns <- max(1L, as.integer(2^22 %/% max(N, 1)))
  kinships <- NULL
  strata <- if (route == "streamed") list() else if (loco || given_loco) {
    chromosome <- map$chromosome
    kinships <- if (given_loco) kinship_list
                else named_kinships(loco_kinships(genotypes, chromosome, block_columns, threads,
                                                  if (verbose) progress_line(m, "markers into the relationship matrices")),
                                    genotype_ids(genotypes))
    lapply(names(kinships), function(c) list(kinship = kinships[[c]], chromosome = c,
                                            columns = which(as.character(chromosome) == c)))
  } else {
    list(list(kinship = kinship, chromosome = NULL, columns = seq_len(m)))
  }

  results <- lapply(seq_len(ncol(Y)), function(j) empty_scan(m, dominance))
  null_models <- vector("list", ncol(Y))
  details <- vector("list", ncol(Y))
  progress <- if (verbose && route == "eigen") progress_line(m) else NULL
  done <- 0L
  polymorphic <- NULL
  for (g in groups) for (j in g$phenotypes) details[[j]] <- g$details
  if (route == "streamed") {
    streamed <- streamed_scan(genotypes, source, Y, groups, map$chromosome, threads, verbose,
                              if (future) chunk_size else NULL)
    results <- streamed$results
    null_models <- streamed$null_models
  }
  for (stratum in strata) {
    K <- stratum$kinship
    if (!is.null(K) && use_incidence) K <- incidence %*% K %*% t(incidence)
    setups <- lapply(groups, function(g) prepare_group(g, Y, K, transform, incidence, dominance, test))
    for (g in seq_along(setups)) for (j in groups[[g]]$phenotypes) {
      model <- setups[[g]]$phenotypes[[as.character(j)]]$null_model
      if (!is.null(model)) {
        if (!is.null(stratum$chromosome)) model <- cbind(chromosome = stratum$chromosome, model)
        null_models[[j]] <- rbind(null_models[[j]], model)
      }
    }
    columns <- stratum$columns
    if (!future && fused_file_scan(genotypes, setups)) {
      scanned <- scan_file(genotypes, source, columns, setups, results, dominance, threads)
      results <- scanned$results
      source <- scanned$source
      done <- done + length(columns)
      if (verbose) progress$update(done)
      next
    }
    if (future) {
      results <- future_scan(genotypes, source, columns, setups, results, dominance, block_columns, chunk_size)
      next
    }
    # In-memory markers that need no row subset, rotation or incidence are scanned
    # where they are, in one call, rather than copied block by block (blocks remain
    # for the progress line).
    in_place <- !verbose && !is_bed(genotypes) && !use_incidence &&
      all(vapply(setups, function(s) is.null(s$rotation) && is.null(s$keep), NA))
    step <- if (in_place) max(1L, length(columns)) else block_columns
    # A rotation of all rows of in-memory markers reads a contiguous run of them
    # where it is, rather than from a copy of the block.
    direct <- function(setup, part) !is_bed(genotypes) && !use_incidence && !is.null(setup$rotation) &&
      is.null(setup$keep) && part[length(part)] - part[1] + 1L == length(part)
    for (start in block_starts(length(columns), step)) {
      part <- columns[start:min(start + step - 1L, length(columns))]
      in_place_setups <- vapply(setups, direct, NA, part = part)
      block <- if (!all(in_place_setups)) marker_block(genotypes, part) else NULL
      if (any(in_place_setups) && is.null(polymorphic)) polymorphic <- polymorphic_columns(genotypes)
      for (setup in setups) {
        fits <- untested_markers(if (direct(setup, part))
          scan_block(genotypes, setup, dominance, threads, columns = part, estimable = polymorphic[part])
        else scan_block(block, setup, dominance, threads), source, part)
        for (j in names(fits)) results[[as.integer(j)]] <- store_fit(results[[as.integer(j)]], part, fits[[j]])
      }
      done <- done + length(part)
      if (verbose) progress$update(done)
    }
  }
  if (!is.null(progress)) progress$close()
  source <- settled_source(source)

  # The counted allele's frequency and the observed calls over the rows each group
  # of phenotypes used.
  alleles <- scan_alleles(genotypes, map, counted)
  group_of <- integer(ncol(Y))
  for (g in seq_along(groups)) group_of[groups[[g]]$phenotypes] <- g
  tallies <- lapply(groups, function(g) scan_tallies(original, source, tally_rows(g$keep, incidence), threads))
  out <- lapply(seq_len(ncol(Y)), function(j) {
    result <- scan_result(results[[j]], markers, dominance, map, details[[j]], null_models[[j]], colnames(Y)[j])
    result <- record_markers(add_tallies(result, tallies[[group_of[j]]], alleles), source, markers)
    if (!is.null(kinship)) attr(result, "route") <- route
    if (keep_kinship) attr(result, "kinships") <- kinships
    record_individuals(result, joined)
  })
  if (phenotypes$single) return(out[[1]])
  names(out) <- colnames(Y)
  class(out) <- "lumbra_gwas_list"
  out
}

block_starts <- function(m, size) if (m == 0) integer(0) else seq(1L, m, by = size)

# Access to the marker side of the scan. The scan reads genotypes only through
# marker_block(), one block of columns at a time, so other genotype sources
# can be plugged in here.
scan_genotypes <- function(genotypes, coding) {
  # The range of a double matrix without NA serves both checks: finite values
  # whose squares cannot overflow pass check_finite_values, and the coding is
  # decided from it.
  if (is.matrix(genotypes) && is.double(genotypes) && length(genotypes) && !anyNA(genotypes)) {
    span <- c(min(genotypes), max(genotypes))
    if (all(is.finite(span)) && max(abs(span)) <= sqrt(.Machine$double.xmax / nrow(genotypes)))
      return(as_genotypes(genotypes, coding = coding, range_x = span))
  }
  if (is.matrix(genotypes) && is.numeric(genotypes)) check_finite_values(genotypes, "genotypes", allow_na = TRUE)
  as_genotypes(genotypes, coding = coding)
}
genotype_rows <- function(genotypes) nrow(genotypes)
genotype_ids <- function(genotypes) rownames(genotypes)
marker_count <- function(genotypes) ncol(genotypes)
marker_names <- function(genotypes) {
  if (is.null(colnames(genotypes))) sprintf("marker%d", seq_len(ncol(genotypes))) else colnames(genotypes)
}
marker_block <- function(genotypes, columns) {
  if (is_bed(genotypes)) return(bed_block(genotypes, columns))
  if (length(columns) == ncol(genotypes) && identical(columns, seq_len(ncol(genotypes)))) return(genotypes)
  genotypes[, columns, drop = FALSE]
}

# Phenotypes as an N x q matrix with a name per column; `single` when one
# phenotype was given, whose result is then a data frame rather than a list.
scan_phenotypes <- function(y) {
  if (is.numeric(y) && !is.matrix(y)) check_finite_values(y, "y", allow_na = TRUE)
  single <- NCOL(y) == 1
  if (single) {
    values <- as_numeric_vector(y, "y", allow_na = TRUE)
    name <- if ((is.matrix(y) || is.data.frame(y)) && !is.null(colnames(y))) colnames(y)[1] else "y"
    Y <- matrix(values, ncol = 1, dimnames = list(names(values), name))
  } else {
    if (!(is.matrix(y) || is.data.frame(y)))
      fail("`y` must be a numeric vector, matrix or data frame, not %s", describe(y))
    Y <- as_numeric_matrix(y, "y", allow_na = TRUE)
    if (ncol(Y) == 0) fail("`y` has no phenotype columns")
    names <- colnames(Y)
    if (is.null(names)) names <- paste0("y", seq_len(ncol(Y)))
    names[is.na(names) | names == ""] <- paste0("y", which(is.na(names) | names == ""))
    colnames(Y) <- make.unique(names)
  }
  check_finite_values(Y, "y", allow_na = TRUE)
  list(Y = Y, single = single)
}

# The phenotypes, covariates, relationship matrix and genotypes of a scan
# joined by join_rows(): without an incidence, one row per individual common to
# all inputs, the genotypes (a file read only on those rows) included, so their
# filters, frequencies and imputed means are those of the individuals analysed;
# with one, the observations, and the relationship matrix joined to the
# genotypes.
scan_rows <- function(Y, genotypes, fixed, data, intercept, id, ids, kinship = NULL, use_incidence = FALSE) {
  N <- nrow(Y)
  fixed_rows <- scan_fixed_design(fixed, data, intercept, id)
  Fm <- fixed_rows$design
  y_ids <- rownames(Y)
  if (is.null(y_ids) && !is.null(id) && nrow(Fm) == N) y_ids <- rownames(Fm)
  phenotype_inputs <- list(join_input("y", y_ids, N, "entries"),
                           if (!is.null(fixed)) join_input(fixed_rows$name, rownames(Fm), nrow(Fm)))
  kinship_input <- if (is.matrix(kinship)) join_input("kinship", rownames(kinship), nrow(kinship), "rows and columns")
  genotype_input <- join_input("genotypes", genotype_ids(genotypes), genotype_rows(genotypes))
  if (use_incidence) {
    # Observations meet through the incidence, genotyped individuals through their IDs.
    joined <- join_rows(phenotype_inputs, ids, keep_all = TRUE, subset = FALSE, hint = id_hint)
    if (!is.null(kinship_input)) {
      genotyped <- join_rows(list(genotype_input, kinship_input), ids, subset = FALSE, hint = id_hint)
      kinship <- take_rows(kinship, genotyped$rows$kinship, both = TRUE)
    }
  } else {
    joined <- join_rows(c(list(genotype_input), phenotype_inputs, list(kinship_input)),
                        ids, sizes_against = 2L, hint = id_hint)
    kinship <- take_rows(kinship, joined$rows$kinship, both = TRUE)
    genotypes <- genotype_subset(genotypes, joined$rows$genotypes)
  }
  Y <- take_rows(Y, joined$rows$y)
  rownames(Y) <- joined$ids
  Fm <- if (is.null(fixed)) matrix(1, nrow(Y), 1, dimnames = list(NULL, "intercept"))
        else take_rows(Fm, joined$rows[[fixed_rows$name]])
  list(Y = Y, Fm = Fm, kinship = kinship, genotypes = genotypes, joined = joined)
}

# The genotypes checked as far as joining their rows needs, before they are
# read: a vector is one marker, as a one-column matrix.
joinable_genotypes <- function(genotypes) {
  check_genotype_value(genotypes)
  if (is.null(dim(genotypes))) genotypes <- as_numeric_matrix(genotypes, "genotypes", allow_na = TRUE)
  genotypes
}

# The genotypes of the individuals `rows` (NULL: all): a file restricted to them
# (read only on those rows from then on), the rows of a matrix.
genotype_subset <- function(genotypes, rows) {
  if (is.null(rows)) return(genotypes)
  if (is_bed(genotypes)) return(bed_rows(genotypes, rows))
  genotypes[rows, , drop = FALSE]
}

# Fixed covariates as a numeric matrix, one row per row of `fixed` (or of
# `data`), named by their IDs where they have them; `name` is the argument the
# rows belong to. Rows with a missing value are kept here, NA included; the scan
# leaves them out with their phenotypes.
scan_fixed_design <- function(fixed, data, intercept, id) {
  load_class_package(fixed)
  if (!is.null(data) && !inherits(fixed, "formula"))
    fail("`data` is used only with a formula `fixed`, such as ~ sex + age")
  if (!is.null(id) && is.null(data)) fail("`id` names the ID column of `data`, but `data` is not given")
  if (is.null(fixed)) return(list(design = matrix(1, 0, 1), name = "fixed"))
  if (inherits(fixed, "formula")) {
    if (!is.null(data) && !is.data.frame(data)) fail("`data` must be a data frame, not %s", describe(data))
    Fm <- formula_design(fixed, data, allow_na = TRUE)
    rownames(Fm) <- if (!is.null(data)) data_ids(data, id) else NULL
    check_finite_values(Fm, "fixed", allow_na = TRUE)
    return(list(design = Fm, name = if (is.null(data)) "fixed" else "data"))
  }
  Fm <- as_numeric_matrix(fixed, "fixed", allow_na = TRUE)
  check_finite_values(Fm, "fixed", allow_na = TRUE)
  if (is.null(colnames(Fm))) colnames(Fm) <- paste0("fixed", seq_len(ncol(Fm)))
  complete <- Fm[stats::complete.cases(Fm), , drop = FALSE]
  if (intercept && !any(apply(complete, 2, function(col) length(col) > 0 && all(col == col[1]) && col[1] != 0)))
    Fm <- cbind(intercept = 1, Fm)
  list(design = Fm, name = "fixed")
}

# Phenotypes that share their pattern of missing values share the rows kept,
# and with a kinship its eigendecomposition and rotation.
missing_value_groups <- function(Y) {
  pattern <- apply(is.na(Y), 2, function(col) paste(which(col), collapse = ","))
  lapply(unique(pattern), function(key) {
    phenotypes <- which(pattern == key)
    list(keep = !is.na(Y[, phenotypes[1]]), phenotypes = phenotypes)
  })
}

# Covariate columns that are linear combinations of earlier ones are dropped,
# with the rank rule of lm().
drop_aliased <- function(Fk) {
  if (ncol(Fk) == 0) return(Fk)
  decomposition <- qr(Fk, tol = 1e-7)
  if (decomposition$rank == ncol(Fk)) return(Fk)
  aliased <- sort(decomposition$pivot[-seq_len(decomposition$rank)])
  warning(sprintf("`fixed` columns %s are linear combinations of the others (aliased) and were dropped",
                  paste0("\"", colnames(Fk)[aliased], "\"", collapse = ", ")), call. = FALSE)
  Fk[, -aliased, drop = FALSE]
}

# A phenotype the covariates fit exactly leaves nothing to test.
perfect_fit <- function(y, Fk) {
  if (all(y == y[1])) return(TRUE)
  fit <- stats::lm.fit(Fk, y)
  sum(fit$residuals^2) <= 1e-20 * sum(fit$fitted.values^2)
}

# The rows a group of phenotypes keeps, its covariates without aliased
# columns, its residual df, and which phenotypes the covariates fit exactly;
# settled once, whatever the number of relationship matrices.
prepare_rows <- function(group, Y, Fm, transform, k, kinship_given) {
  keep <- group$keep
  Fk <- drop_aliased(Fm[keep, , drop = FALSE])
  rows_after <- if (is.null(transform)) sum(keep) else nrow(transform)
  df <- rows_after - ncol(Fk) - k
  if (df < 1)
    fail("too few observations: %d after the transform for %d fixed covariates and %d marker terms (phenotype \"%s\")",
         rows_after, ncol(Fk), k, colnames(Y)[group$phenotypes[1]])
  group$fixed <- Fk
  group$details <- list(n = rows_after, df = df, covariates = colnames(Fk))
  group$exact <- vapply(group$phenotypes, function(j) {
    exact <- perfect_fit(Y[keep, j], Fk)
    if (exact)
      warning(sprintf("phenotype \"%s\" has no variation left after the fixed covariates: essentially perfect fit, its tests are unreliable%s",
                      colnames(Y)[j], if (kinship_given) " and were not run" else ""), call. = FALSE)
    exact
  }, NA)
  group
}

# Everything a group of phenotypes needs before the markers for one
# relationship matrix (or none): the rotation by its eigenvectors, and per
# phenotype its (rotated) values, null model and transform.
prepare_group <- function(group, Y, K, transform, incidence, dominance, test = "p3d") {
  keep <- group$keep
  n <- sum(keep)
  Fk <- group$fixed
  setup <- list(keep = if (all(keep)) NULL else keep, use_incidence = !is.null(incidence),
                incidence = if (is.null(incidence)) matrix(0, 0, 0) else incidence[keep, , drop = FALSE],
                rotation = NULL, sparse = TRUE, fixed = Fk, phenotypes = list(), test = test)
  if (!is.null(K)) {
    eig <- kinship_eigen(K[keep, keep, drop = FALSE])
    U <- eig$vectors
    Fs <- crossprod(U, Fk)
    # The dominance code of a rotated marker is not the rotated dominance
    # code, so with dominance the rotation stays inside a dense transform.
    if (!dominance) {
      setup$rotation <- U
      setup$values <- eig$values
      setup$transposed <- new.env(parent = emptyenv())
      setup$fixed <- Fs
    } else {
      setup$sparse <- FALSE
    }
  }
  for (i in seq_along(group$phenotypes)) {
    j <- group$phenotypes[i]
    y <- Y[keep, j]
    entry <- list(y = y, null_model = NULL, exact = group$exact[i])
    if (is.null(K)) {
      # NULL stands for the identity, made only where a scan needs it as a matrix.
      entry$transform <- transform
      setup$sparse <- is.null(transform) || is_sparse(transform)
    } else {
      ys <- as.vector(crossprod(U, y))
      entry$null_model <- if (entry$exact)
        data.frame(sigma_g2 = NA_real_, sigma_e2 = NA_real_, h2 = NA_real_, delta = NA_real_, loglik = NA_real_)
      else fit_null_model(ys, Fs, eig$values)
      weights <- 1 / sqrt(eig$values + entry$null_model$delta)
      if (dominance) {
        entry$transform <- t(U) * weights
      } else {
        entry$y <- ys
        entry$transform <- diagonal_transform(weights)
      }
    }
    setup$phenotypes[[as.character(j)]] <- entry
  }
  setup
}

identity_transform <- function(n) diagonal_transform(rep(1, n))
diagonal_transform <- function(d) {
  methods::as(methods::as(methods::as(Matrix::Diagonal(x = d), "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

# The scan of one block of marker columns for every phenotype of a group.
# With `columns` (a contiguous run of markers) `block` is the whole in-memory
# matrix, rotated in place without a copy of the run, and `estimable` says which
# of the run's markers vary; only for a rotation of every row without incidence.
scan_block <- function(block, setup, dominance, threads, columns = NULL, estimable = NULL) {
  use_incidence <- setup$use_incidence
  incidence <- setup$incidence
  if (!is.null(columns)) {
    X <- rotate_markers(setup, block, threads, as.double(c(columns[1], columns[length(columns)])))
  } else {
    X <- if (use_incidence || is.null(setup$keep)) block else block[setup$keep, , drop = FALSE]
    estimable <- estimable_markers(X, dominance)
  }
  if (is.null(columns) && !is.null(setup$rotation)) {
    if (use_incidence) X <- incidence %*% X
    X <- rotate_markers(setup, X, threads)
    use_incidence <- FALSE
    incidence <- matrix(0, 0, 0)
  }
  fits <- lapply(setup$phenotypes, function(entry) {
    if (entry$exact && !is.null(entry$null_model)) return(list(estimable = rep(FALSE, ncol(X))))
    if (setup$test == "exact") return(c(marker_reml_fits(entry$y, setup$fixed, setup$values, X, threads),
                                        list(estimable = estimable)))
    transform <- if (is.null(entry$transform)) identity_transform(length(entry$y)) else entry$transform
    fit <- with_thread_default(.Call("cGWAS", entry$y, X, transform, incidence, setup$fixed,
                                     dominance, use_incidence, setup$sparse, FALSE, threads,
                                     PACKAGE = "lumbra"))
    fit$estimable <- estimable
    fit
  })
  fits
}

# U'X for the markers X: by tables of signed sums when X holds only the codes
# -1/0/1 (no multiplications), by the dense product otherwise (imputed means).
# The transpose the dense product needs is made once per setup, at its first use.
# `columns`, NULL or the first and last of a run of columns, picks the markers of X.
rotate_markers <- function(setup, X, threads, columns = NULL) {
  rotated <- .Call("ccode_product", setup$rotation, X, columns, threads, PACKAGE = "lumbra")
  if (is.null(rotated)) {
    if (!is.null(columns)) X <- X[, columns[1]:columns[2], drop = FALSE]
    cache <- setup$transposed
    if (is.null(cache$Ut)) cache$Ut <- t(setup$rotation)
    rotated <- with_thread_default(.Call("ccp_dense_dense", cache$Ut, X, threads, PACKAGE = "lumbra"))
  }
  rotated
}

# Whether the markers are a file scanned without a rotation, which the fused
# compiled scan does (scan_file(), and on the workers with `future = TRUE`).
fused_file_scan <- function(genotypes, setups) {
  is_bed(genotypes) && !any(vapply(setups, function(s) !is.null(s$rotation), NA))
}

# The scan of a file's markers without a rotation: each marker is decoded, imputed
# and fitted in compiled code, and only the markers the filters keep are read (every
# one for a deferred source: those without a call come back untested, and the
# source is settled from the tallies of the first fit). list(results, source).
scan_file <- function(genotypes, source, columns, setups, results, dominance, threads) {
  if (isTRUE(source$deferred) && !every_marker(columns, nrow(genotypes$map)))
    source <- settled_source(source)
  tested <- if (isTRUE(source$deferred)) columns else columns[source$keep[columns]]
  if (!length(tested)) return(list(results = results, source = source))
  for (setup in setups) for (j in names(setup$phenotypes)) {
    entry <- setup$phenotypes[[j]]
    if (entry$exact && !is.null(entry$null_model)) next
    fit <- with_thread_default(.Call("cbed_scan", genotypes$bed, nrow(genotypes$samples), nrow(genotypes$map),
                                     as.integer(tested), if (is.null(setup$keep)) NULL else which(setup$keep),
                                     genotypes$counted == "A2", entry$y, entry$transform, setup$fixed,
                                     dominance, setup$sparse, threads, PACKAGE = "lumbra"))
    source <- settled_source(source, fit)
    results[[as.integer(j)]] <- store_fit(results[[as.integer(j)]], tested, fit, masked = TRUE)
  }
  list(results = results, source = source)
}

empty_scan <- function(m, dominance) {
  k <- if (dominance) 2L else 1L
  list(beta = matrix(NA_real_, m, k), se = matrix(NA_real_, m, k), p_value = matrix(NA_real_, m, k))
}

# Whether `columns` are the markers 1 to m in order (without forming 1:m).
every_marker <- function(columns, m) {
  length(columns) == m && (m == 0 || columns[1] == 1 && columns[m] == m && !is.unsorted(columns, strictly = TRUE))
}

# The fit of the markers `columns` into a scan's result; `masked` when the fit's
# values are NA already wherever it is not estimable.
store_fit <- function(result, columns, fit, masked = FALSE) {
  if (is.null(fit$beta)) return(result)
  ok <- fit$estimable
  untested <- !masked && !all(ok)
  # A fit of every marker in order replaces the result whole.
  whole <- every_marker(columns, nrow(result$beta))
  for (name in intersect(c("beta", "se", "p_value", "log10_p", "h2"), names(fit))) {
    values <- fit[[name]]
    if (untested) values[!ok, ] <- NA_real_
    if (whole) {
      result[[name]] <- values
      next
    }
    if (is.null(result[[name]])) result[[name]] <- matrix(NA_real_, nrow(result$beta), ncol(values))
    result[[name]][columns, ] <- values
  }
  result
}

# -log10 of the two-sided t-test p-value, on the log scale throughout.
log10_p_value <- function(t, df) -(stats::pt(-abs(t), df, log.p = TRUE) + log(2)) / log(10)

scan_result <- function(fit, markers, dominance, map, details, null_model, phenotype) {
  # The data frame built as a list: data.frame() costs more than the scan of a
  # large file's markers from their codes.
  result <- list(marker = unname(markers), estimate = unname(fit$beta[, 1]), se = unname(fit$se[, 1]))
  attr(result, "row.names") <- .set_row_names(length(markers))
  class(result) <- "data.frame"
  result$t <- result$estimate / result$se
  result$p <- fit$p_value[, 1]
  # A file's scan brings -log10 p from the same tail as p.
  log10_p <- function(k, t) if (is.null(fit$log10_p)) log10_p_value(t, details$df) else fit$log10_p[, k]
  result$log10_p <- log10_p(1, result$t)
  if (!is.null(fit$h2)) result$h2 <- fit$h2[, 1]
  if (dominance) {
    result$dominance_estimate <- fit$beta[, 2]
    result$dominance_se <- fit$se[, 2]
    result$dominance_t <- result$dominance_estimate / result$dominance_se
    result$dominance_p <- fit$p_value[, 2]
    result$dominance_log10_p <- log10_p(2, result$dominance_t)
  }
  if (!is.null(map)) {
    result$chromosome <- map$chromosome
    result$position <- map$position
  }
  attr(result, "n") <- details$n
  attr(result, "df") <- details$df
  attr(result, "covariates") <- details$covariates
  attr(result, "phenotype") <- phenotype
  if (!is.null(null_model)) {
    rownames(null_model) <- NULL
    attr(result, "null_model") <- null_model
  }
  attr(result, "lambda") <- inflation_from_log10_p(result$log10_p)
  class(result) <- c("lumbra_gwas", "data.frame")
  result
}

# One console line updated in place, in the manner of R's text progress bars;
# `what` names the units counted.
progress_line <- function(total, what = "markers") {
  started <- proc.time()[["elapsed"]]
  clock <- function(seconds) {
    seconds <- round(seconds)
    sprintf("%d:%02d:%02d", seconds %/% 3600, (seconds %/% 60) %% 60, seconds %% 60)
  }
  width <- 30
  show <- function(done) {
    spent <- proc.time()[["elapsed"]] - started
    share <- if (total > 0) done / total else 1
    left <- if (done > 0) spent * (total - done) / done else NA
    bar <- strrep("=", round(width * share))
    cat(sprintf("\r  |%-*s| %3d%%  %d/%d %s  elapsed %s  left %s", width, bar,
                round(100 * share), done, total, what, clock(spent),
                if (is.na(left)) "--:--:--" else clock(left)))
    utils::flush.console()
  }
  show(0)
  list(update = show, close = function() cat("\n"))
}

as_incidence <- function(incidence, genotypes, N) {
  rows <- genotype_rows(genotypes)
  if (is.character(incidence) || is.factor(incidence)) {
    ids <- as.character(incidence)
    check_size(length(ids), N, "incidence", "entries", "y", "entries")
    if (is.null(genotype_ids(genotypes)))
      fail("`genotypes` needs row names to be matched by the names in `incidence`")
    at <- match(ids, genotype_ids(genotypes))
    if (anyNA(at))
      fail("`incidence` names %d genotypes not among the row names of `genotypes`, e.g. \"%s\"",
           sum(is.na(at)), ids[is.na(at)][1])
    out <- matrix(0, N, rows)
    out[cbind(seq_len(N), at)] <- 1
    return(out)
  }
  incidence <- as_numeric_matrix(incidence, "incidence")
  check_size(nrow(incidence), N, "incidence", "rows", "y", "entries")
  check_size(ncol(incidence), rows, "incidence", "columns", "genotypes", "rows")
  incidence
}

check_map <- function(map, m) {
  if (!is.data.frame(map) || !all(c("chromosome", "position") %in% names(map)))
    fail("`map` must be a data frame with columns \"chromosome\" and \"position\"")
  check_size(nrow(map), m, "map", "rows", "genotypes", "columns")
  if (!is.numeric(map$position) || anyNA(map$position))
    fail("`map` column \"position\" must hold numbers without NA")
  if (anyNA(map$chromosome)) fail("`map` column \"chromosome\" must not hold NA")
  map
}

# A marker whose covariate is constant (or, with dominance, whose dominance
# code is constant) is collinear with the intercept and has no estimable effect.
estimable_markers <- function(X, dominance) {
  ok <- polymorphic_columns(X)
  if (dominance) {
    heterozygotes <- colSums(X == 0)
    ok <- ok & heterozygotes > 0 & heterozygotes < nrow(X)
  }
  ok
}

#' Genomic inflation factor
#'
#' The median of the 1-df chi-square statistics that correspond to a set of
#' p-values, divided by its expectation under the null hypothesis
#' (`qchisq(0.5, 1)`); values well above 1 point to population structure or
#' other confounding.
#'
#' @param p A numeric vector of p-values; missing values are ignored.
#' @return A number.
#' @examples
#' genomic_inflation(runif(1000))
#' @export
genomic_inflation <- function(p) {
  p <- as_numeric_vector(p, "p", allow_na = TRUE)
  p <- p[!is.na(p)]
  if (length(p) == 0) return(NA_real_)
  if (any(p < 0 | p > 1)) fail("`p` must hold probabilities in [0, 1]")
  stats::median(stats::qchisq(p, 1, lower.tail = FALSE)) / stats::qchisq(0.5, 1)
}

# The genomic inflation factor from -log10 p, so that p-values that underflow
# keep their chi-square statistic. The statistic grows with the score, so the
# median statistic is that of the middle score (the mean of the two middle ones
# for an even count): two quantiles instead of one per marker, the middle scores
# found in compiled code without a sorted copy of the scores in R.
inflation_from_log10_p <- function(score) {
  middle <- .Call("cmiddle_values", as.double(score), PACKAGE = "lumbra")
  if (!length(middle)) return(NA_real_)
  statistic <- stats::qchisq(-middle * log(10), 1, lower.tail = FALSE, log.p = TRUE)
  mean(statistic) / stats::qchisq(0.5, 1)
}
