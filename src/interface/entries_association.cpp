// Entry point of the genome-wide association scan, cGWAS, and the native routine
// cbed_scan that scans the variants of a .bed file as it decodes them.
#include <string>
#include <vector>

#include "association/association_model.h"
#include "association/association_sizes.h"
#include "plink/bed_markers.h"
#include "interface/console.h"
#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "plink/plink_bed.h"

// R's Student t distribution function. Declared here rather than through Rmath.h, whose
// short-name macros (beta, gamma, ...) would rename members of the model.
extern "C" double Rf_pt(double x, double n, int lower_tail, int log_p);

namespace {

double t_upper_tail(double t, double df) { return Rf_pt(t, df, 0, 0); }
double t_log_upper_tail(double t, double df) { return Rf_pt(t, df, 0, 1); }

struct scan_flags {
  bool dominance;
  bool use_incidence;
  bool verbose;
  // A file's markers fitted from their 2-bit calls where the model allows it.
  bool from_codes = false;
  // The file counts its second allele (A2).
  bool count_second = false;
  int team;
};

// Progress lines for every multiple of 1000 markers passed, and the user's interrupt,
// both between rounds of the scan on R's thread.
class scan_progress {
 public:
  explicit scan_progress(bool verbose) : verbose_(verbose) {}
  void operator()(Eigen::Index done) {
    lumbra::check_interrupt();
    if (!verbose_) return;
    for (; next_ <= done; next_ += 1000) lumbra::console_write("\n" + std::to_string(next_));
  }

 private:
  bool verbose_;
  Eigen::Index next_ = 1000;
};

// With `file_markers` the markers come from it and `markers` is not read.
template <class Transform>
SEXP scan(const Transform& transform, SEXP y, SEXP fixed, SEXP markers, SEXP incidence, scan_flags flags,
          lumbra::bed_markers* file_markers = nullptr) {
  const lumbra::dense_vector phenotype = lumbra::as_dense_vector(y);
  const lumbra::dense_matrix covariates = lumbra::as_dense_matrix(fixed);
  const lumbra::dense_matrix genotypes =
      file_markers ? lumbra::dense_matrix(nullptr, static_cast<Eigen::Index>(file_markers->rows()), 0)
                   : lumbra::as_dense_matrix(markers);
  const lumbra::dense_matrix assignment = lumbra::as_dense_matrix(incidence);
  lumbra::check_association_sizes({transform.cols(), phenotype.size(), covariates.rows(), genotypes.rows(),
                                   assignment.rows(), assignment.cols(), flags.use_incidence});

  // Only the micro-kernel is taken from the product settings: the scan's products run
  // inside its own parallel region, where R's interrupt check must not run.
  lumbra::GWA<Transform> model(transform, phenotype, covariates, genotypes, assignment,
                               lumbra::product_settings_for(1).instructions);
  const lumbra::kernels::instruction_set instructions = lumbra::instructions_for_call();
  if (file_markers) {
    model.supply_markers(static_cast<Eigen::Index>(file_markers->count()), genotypes.rows(), std::ref(*file_markers));
    if (flags.from_codes)
      model.supply_products(
          [&](const double* basis, Eigen::Index, Eigen::Index columns) {
            return file_markers->prepare_products(basis, columns, instructions);
          },
          [&](Eigen::Index first, Eigen::Index count, double* squares, double* products) {
            file_markers->products(first, count, squares, products);
          });
  }
  model.initialize(flags.dominance, flags.use_incidence);
  if (flags.verbose) lumbra::console_write("\nMarkers done:");
  scan_progress progress(flags.verbose);
  const bool p_values_done = file_markers && model.p_values_in_scan();
  model.run_GWAS(flags.team, std::ref(progress));
  // R's t distribution may warn, and a warning may be turned into an error.
  if (!p_values_done)
    lumbra::call_r([&] {
      if (file_markers)
        model.compute_p_values(&t_upper_tail, &t_log_upper_tail);
      else
        model.compute_p_values(&t_upper_tail);
      return R_NilValue;
    });
  if (flags.verbose) lumbra::console_write("\n\n");

  // A file's markers that cannot be estimated have NA, not the NaN of a singular fit.
  if (file_markers) {
    const std::vector<char>& estimable = file_markers->estimable();
    for (std::size_t k = 0; k < estimable.size(); ++k)
      if (!estimable[k]) {
        const Eigen::Index row = static_cast<Eigen::Index>(k);
        model.beta.row(row).setConstant(NA_REAL);
        model.se.row(row).setConstant(NA_REAL);
        model.p_value.row(row).setConstant(NA_REAL);
        if (model.log10_p.rows() > row) model.log10_p.row(row).setConstant(NA_REAL);
      }
  }
  const lumbra::association_result result = model.summary();
  lumbra::named_list out;
  out.add("p_value", lumbra::wrap_matrix(result.p_value));
  out.add("beta", lumbra::wrap_matrix(result.beta));
  out.add("se", lumbra::wrap_matrix(result.se));
  if (file_markers) {
    out.add("log10_p", lumbra::wrap_matrix(model.log10_p));
    const std::vector<char>& estimable = file_markers->estimable();
    SEXP flags_out = PROTECT(Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(estimable.size())));
    for (std::size_t k = 0; k < estimable.size(); ++k) LOGICAL(flags_out)[k] = estimable[k];
    out.add("estimable", flags_out);
    UNPROTECT(1);
    // The tallies marker_summary() forms from the calls, so the file is read once.
    const std::vector<std::int64_t>& calls = file_markers->calls();
    const Eigen::Index count = static_cast<Eigen::Index>(estimable.size());
    const std::size_t counted = flags.count_second ? 3 : 0;
    Eigen::VectorXd observed(count), frequency(count);
    for (Eigen::Index k = 0; k < count; ++k) {
      const std::int64_t* kinds = calls.data() + 4 * k;
      observed[k] = static_cast<double>(static_cast<std::int64_t>(file_markers->samples()) - kinds[1]);
      frequency[k] = (2.0 * static_cast<double>(kinds[counted]) + static_cast<double>(kinds[2])) / (2.0 * observed[k]);
    }
    out.add("observed", lumbra::wrap_vector(observed));
    out.add("frequency", lumbra::wrap_vector(frequency));
  }
  return out.finish();
}

}  // namespace

LUMBRA_ENTRY SEXP cGWAS(SEXP y, SEXP markers, SEXP transform, SEXP incidence, SEXP fixed, SEXP dominance,
                        SEXP use_incidence, SEXP sparse, SEXP verbose, SEXP threads) {
  return lumbra::run_entry([&] {
    scan_flags flags;
    flags.dominance = lumbra::as_flag(dominance);
    const bool sparse_transform = lumbra::as_flag(sparse);
    flags.use_incidence = lumbra::as_flag(use_incidence);
    flags.verbose = lumbra::as_flag(verbose);
    flags.team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    if (sparse_transform)
      return scan(lumbra::as_sparse_matrix(transform), y, fixed, markers, incidence, flags);
    return scan(lumbra::as_dense_matrix(transform), y, fixed, markers, incidence, flags);
  });
}

// The scan of the listed variants of a .bed file (1-based `columns`) on the samples
// `rows` (1-based; NULL for all), each variant imputed by its mean over every sample
// and fitted on one worker thread without a matrix of markers in between: without a
// transform or dominance from the cross products its 2-bit calls give, otherwise
// decoded; a variant without an observed call is not estimable, and a variant that is
// not has NA throughout. The list has "log10_p", "estimable", and per variant over
// every sample "observed" (its calls) and "frequency" (of the counted allele among
// them), besides the scan's.
extern "C" SEXP cbed_scan(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows, SEXP count_second,
                          SEXP y, SEXP transform, SEXP fixed, SEXP dominance, SEXP sparse, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const lumbra::bed::decoder codes(lumbra::as_flag(count_second), NA_REAL);
    scan_flags flags;
    flags.count_second = lumbra::as_flag(count_second);
    flags.dominance = lumbra::as_flag(dominance);
    flags.use_incidence = false;
    flags.verbose = false;
    flags.team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    lumbra::bed_markers markers(file.source, codes, file.variants.data(), file.variants.size(), file.row_list(),
                                file.rows.size(), flags.dominance);
    SEXP no_incidence = PROTECT(lumbra::new_matrix(0, 0));
    SEXP result;
    if (Rf_isNull(transform)) {
      // No transform: the identity on the phenotype's rows, held here so that a plain
      // scan of a file needs no sparse matrix from R.
      const int n = static_cast<int>(Rf_xlength(y));
      std::vector<int> outer(static_cast<std::size_t>(n) + 1), inner(static_cast<std::size_t>(n));
      for (int i = 0; i <= n; ++i) outer[static_cast<std::size_t>(i)] = i;
      for (int i = 0; i < n; ++i) inner[static_cast<std::size_t>(i)] = i;
      std::vector<double> ones(static_cast<std::size_t>(n), 1.0);
      const lumbra::sparse_matrix identity(n, n, n, outer.data(), inner.data(), ones.data());
      flags.from_codes = !flags.dominance;
      result = scan(identity, y, fixed, R_NilValue, no_incidence, flags, &markers);
    } else {
      result = lumbra::as_flag(sparse)
                   ? scan(lumbra::as_sparse_matrix(transform), y, fixed, R_NilValue, no_incidence, flags, &markers)
                   : scan(lumbra::as_dense_matrix(transform), y, fixed, R_NilValue, no_incidence, flags, &markers);
    }
    UNPROTECT(1);
    return result;
  });
}
