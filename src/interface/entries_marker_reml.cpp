// Native routine of the exact per-marker mixed-model test on rotated data,
// cmarker_reml.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "association/marker_reml.h"
#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/size_checks.h"
#include "interface/threads.h"
#include "interface/wrap.h"

// For rotated phenotype y, covariates fixed (n x c), eigenvalues `values` and rotated
// markers (n x m): per marker its estimate, standard error and REML delta, searched
// from the increasing grid of log delta `grid`.
extern "C" SEXP cmarker_reml(SEXP y, SEXP fixed, SEXP values, SEXP markers, SEXP grid, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    const lumbra::dense_vector phenotype = lumbra::as_dense_vector(y);
    const lumbra::dense_matrix covariates = lumbra::as_dense_matrix(fixed);
    const lumbra::dense_vector eigenvalues = lumbra::as_dense_vector(values);
    const lumbra::dense_matrix codes = lumbra::as_dense_matrix(markers);
    const lumbra::dense_vector points = lumbra::as_dense_vector(grid);
    using lumbra::extent;
    lumbra::require_equal_sizes("y", phenotype.size(), extent::entries, "fixed", covariates.rows(), extent::rows);
    lumbra::require_equal_sizes("y", phenotype.size(), extent::entries, "values", eigenvalues.size(),
                                extent::entries);
    lumbra::require_equal_sizes("y", phenotype.size(), extent::entries, "markers", codes.rows(), extent::rows);
    // The fit spends one degree of freedom per covariate and one on the marker, and at least one
    // must remain. With 3 covariates, 5 entries pass (5 - 3 - 1 = 1) and 4 are refused. Passing
    // also means y is not empty, and so neither is `values`, which the minimum on the next line
    // relies on.
    if (phenotype.size() < covariates.cols() + 2)
      throw std::invalid_argument("y: needs more entries than `fixed` has columns plus one");
    // Written as a negation because a NaN minimum compares false with 0 and so is refused too.
    if (!(eigenvalues.minCoeff() >= 0)) throw std::invalid_argument("values: must be non-negative");
    if (points.size() < 2) throw std::invalid_argument("grid: needs at least 2 points");
    // Strict increase rules out repeated points: for -2, 0, 0, 3 the loop stops at g = 2. The
    // first point has no predecessor, so it is only tested for being finite.
    for (Eigen::Index g = 0; g < points.size(); ++g)
      if (!std::isfinite(points[g]) || (g > 0 && !(points[g] > points[g - 1])))
        throw std::invalid_argument("grid: must be finite and increasing");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::marker_reml_inputs inputs{phenotype, covariates, eigenvalues, codes,
                                            std::vector<double>(points.data(), points.data() + points.size())};
    const lumbra::marker_reml_fits fits = lumbra::marker_reml_scan(inputs, team);
    lumbra::named_list out;
    // The estimates and standard errors go back as one-column matrices with a row per marker,
    // while delta is a plain vector.
    out.add("beta", lumbra::wrap_matrix(fits.estimate.data(), fits.estimate.size(), 1));
    out.add("se", lumbra::wrap_matrix(fits.se.data(), fits.se.size(), 1));
    out.add("delta", lumbra::wrap_vector(fits.delta));
    return out.finish();
  });
}
