// Native routines of the case-control scan: clogistic_scan for markers in memory and
// cbed_logistic_scan for the variants of a .bed file, decoded block by block on the
// worker threads.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "association/logistic_scan.h"
#include "plink/bed_markers.h"
#include "plink/plink_bed.h"
#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"

namespace {

using Eigen::Index;

// `settings`: the |score z| from which markers are refitted, the minor-allele count in
// the smaller group below which the refit is Firth's, and whether markers are centred.
lumbra::logistic_scan_settings scan_settings(SEXP settings) {
  const lumbra::dense_vector values = lumbra::as_dense_vector(settings);
  if (values.size() != 3) throw std::invalid_argument("`settings` must have 3 entries");
  lumbra::logistic_scan_settings out;
  out.refit_statistic = values[0];
  out.firth_count = values[1];
  out.centre = values[2] != 0.0;
  return out;
}

SEXP wrap_tests(const std::vector<int>& tests) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(tests.size())));
  std::copy(tests.begin(), tests.end(), INTEGER(out));
  UNPROTECT(1);
  return out;
}

SEXP scan(SEXP y, SEXP fixed, SEXP fitted, SEXP coefficients, SEXP settings, SEXP threads, Index markers,
          Index rows, const lumbra::marker_columns& columns) {
  const lumbra::dense_vector outcome = lumbra::as_dense_vector(y);
  const lumbra::dense_matrix covariates = lumbra::as_dense_matrix(fixed);
  const lumbra::dense_vector probabilities = lumbra::as_dense_vector(fitted);
  const lumbra::dense_vector estimates = lumbra::as_dense_vector(coefficients);
  using lumbra::extent;
  lumbra::require_equal_sizes("fixed", covariates.rows(), extent::rows, "y", outcome.size(), extent::entries);
  lumbra::require_equal_sizes("fitted", probabilities.size(), extent::entries, "y", outcome.size(), extent::entries);
  lumbra::require_equal_sizes("coefficients", estimates.size(), extent::entries, "fixed", covariates.cols(),
                              extent::columns);
  lumbra::require_equal_sizes("markers", rows, extent::rows, "y", outcome.size(), extent::entries);
  for (Index i = 0; i < outcome.size(); ++i) {
    if (outcome[i] != 0.0 && outcome[i] != 1.0) throw std::invalid_argument("`y` must hold only 0 and 1");
    if (!(probabilities[i] > 0.0 && probabilities[i] < 1.0))
      throw std::invalid_argument("`fitted` must hold probabilities strictly between 0 and 1");
  }
  const lumbra::logistic_scan_settings options = scan_settings(settings);
  const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);

  lumbra::logistic_scan model(outcome, covariates, probabilities, estimates, options);
  model.run(markers, columns, team, [](Index) { lumbra::check_interrupt(); });
  const lumbra::logistic_scan_result& result = model.result();
  lumbra::named_list out;
  out.add("estimate", lumbra::wrap_vector(result.estimate));
  out.add("se", lumbra::wrap_vector(result.se));
  out.add("statistic", lumbra::wrap_vector(result.statistic));
  out.add("likelihood_ratio", lumbra::wrap_vector(result.likelihood_ratio));
  out.add("case_mean", lumbra::wrap_vector(result.case_mean));
  out.add("control_mean", lumbra::wrap_vector(result.control_mean));
  out.add("test", wrap_tests(result.test));
  return out.finish();
}

}  // namespace

// The scan of the columns of `markers` (codes -1/0/1, missing calls already imputed) on
// its rows `rows` (1-based; NULL for all).
extern "C" SEXP clogistic_scan(SEXP markers, SEXP rows, SEXP y, SEXP fixed, SEXP fitted, SEXP coefficients,
                               SEXP settings, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix codes = lumbra::as_dense_matrix(markers);
    const Index all = codes.rows();
    const std::vector<int> picked = Rf_isNull(rows) ? std::vector<int>()
                                                    : lumbra::as_zero_based(rows, static_cast<int>(all), "rows");
    const Index n = Rf_isNull(rows) ? all : static_cast<Index>(picked.size());
    lumbra::marker_columns columns = [&](Index first, Index count, double* buffer) -> const double* {
      if (Rf_isNull(rows)) return codes.data() + first * all;
      for (Index b = 0; b < count; ++b) {
        const double* from = codes.data() + (first + b) * all;
        for (Index i = 0; i < n; ++i) buffer[b * n + i] = from[picked[static_cast<std::size_t>(i)]];
      }
      return buffer;
    };
    return scan(y, fixed, fitted, coefficients, settings, threads, codes.cols(), n, columns);
  });
}

// The scan of the listed variants of a .bed file (1-based `columns`) on the samples
// `rows` (1-based; NULL for all), each variant decoded and its missing calls imputed by
// the mean over every sample, as the linear scan of a file does.
extern "C" SEXP cbed_logistic_scan(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows,
                                   SEXP count_second, SEXP y, SEXP fixed, SEXP fitted, SEXP coefficients,
                                   SEXP settings, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const lumbra::bed::decoder codes(lumbra::as_flag(count_second), NA_REAL);
    lumbra::bed_markers markers(file.source, codes, file.variants.data(), file.variants.size(), file.row_list(),
                                file.rows.size(), false);
    lumbra::marker_columns supply = [&](Index first, Index count, double* buffer) -> const double* {
      markers(first, count, buffer);
      return buffer;
    };
    return scan(y, fixed, fitted, coefficients, settings, threads, static_cast<Index>(markers.count()),
                static_cast<Index>(markers.rows()), supply);
  });
}
