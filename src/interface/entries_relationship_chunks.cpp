// Relationship matrices gathered chunk by chunk of markers: the exact statistics of
// one chunk of genotype codes, and the finished matrix from statistics summed over
// chunks. Both routes end in relationship_from_statistics, so a matrix gathered in
// chunks is the same bits as cgrm, camat (scaling 0) and cdmat give on the codes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "toolkit/code_bytes.h"
#include "toolkit/plink_bed.h"
#include "toolkit/relationship_statistics.h"

namespace lumbra {
namespace {

using Index = Eigen::Index;

SEXP allocate(SEXPTYPE type, R_xlen_t length) {
  return call_r([&] { return Rf_allocVector(type, length); });
}

SEXP allocate_matrix(SEXPTYPE type, Index rows, Index columns) {
  if (rows > std::numeric_limits<int>::max() || columns > std::numeric_limits<int>::max())
    throw std::length_error("chunk of " + std::to_string(rows) + " x " + std::to_string(columns) +
                            " exceeds R's limits");
  return call_r([&] { return Rf_allocMatrix(type, static_cast<int>(rows), static_cast<int>(columns)); });
}

SEXP wrap_counts(const std::vector<std::int64_t>& values) {
  SEXP out = allocate(INTSXP, static_cast<R_xlen_t>(values.size()));
  int* data = INTEGER(out);
  for (std::size_t j = 0; j < values.size(); ++j) data[j] = static_cast<int>(values[j]);
  return out;
}

// The cross product as integers when every entry fits, which halves what travels back.
SEXP wrap_cross(const Eigen::MatrixXd& cross) {
  const double limit = std::numeric_limits<int>::max();
  if (cross.size() > 0 && cross.cwiseAbs().maxCoeff() > limit) return wrap_matrix(cross);
  SEXP out = allocate_matrix(INTSXP, cross.rows(), cross.cols());
  int* data = INTEGER(out);
  for (Index k = 0; k < cross.size(); ++k) data[k] = static_cast<int>(cross.data()[k]);
  return out;
}

SEXP wrap_split(const std::vector<std::int64_t>& values) {
  SEXP out = allocate_matrix(REALSXP, static_cast<Index>(values.size()), 2);
  double* data = REAL(out);
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Floor division, so the low part lies in [0, 2^32) also for negative sums.
    std::int64_t high = values[i] / (std::int64_t(1) << 32);
    if (values[i] - high * (std::int64_t(1) << 32) < 0) --high;
    data[i] = static_cast<double>(high);
    data[n + i] = static_cast<double>(values[i] - high * (std::int64_t(1) << 32));
  }
  return out;
}

std::vector<std::int64_t> as_counts(SEXP value, const char* name) {
  if (TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP)
    throw std::invalid_argument(std::string(name) + " must be a numeric vector");
  const R_xlen_t length = XLENGTH(value);
  std::vector<std::int64_t> out(static_cast<std::size_t>(length));
  for (R_xlen_t j = 0; j < length; ++j) {
    const double v = TYPEOF(value) == INTSXP ? INTEGER(value)[j] : REAL(value)[j];
    if (!(std::fabs(v) < 9007199254740992.0) || v != std::floor(v))
      throw std::invalid_argument(std::string(name) + " must hold whole numbers");
    out[static_cast<std::size_t>(j)] = static_cast<std::int64_t>(v);
  }
  return out;
}

}  // namespace
}  // namespace lumbra

// The bytes (code + 1) of the columns `columns` (1-based) of X, or NULL when one of
// their entries is not exactly -1, 0, 1 or 2.
extern "C" SEXP cpack_codes(SEXP X, SEXP columns, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    const lumbra::dense_vector positions = lumbra::as_dense_vector(columns);
    const int team = std::max(1, std::min(lumbra::as_int(threads), lumbra::most_threads()));
    std::vector<Eigen::Index> picked(static_cast<std::size_t>(positions.size()));
    for (Eigen::Index j = 0; j < positions.size(); ++j) {
      const double p = positions[j];
      if (!(p >= 1 && p <= static_cast<double>(genotypes.cols())) || p != std::floor(p))
        throw std::invalid_argument("columns: entry " + std::to_string(j + 1) + " is not a column of X");
      picked[static_cast<std::size_t>(j)] = static_cast<Eigen::Index>(p) - 1;
    }
    SEXP out = PROTECT(lumbra::allocate_matrix(RAWSXP, genotypes.rows(), positions.size()));
    const bool exact = lumbra::pack_code_bytes(genotypes, picked, RAW(out), team);
    UNPROTECT(1);
    return exact ? out : R_NilValue;
  });
}

// The bytes (code + 1) of the variants `columns` (1-based) of the .bed file `path`
// of `samples` x `variants`, or NULL when one of their calls is missing.
extern "C" SEXP cbed_code_bytes(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP count_second) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const lumbra::bed::file& source = file.source;
    const std::vector<int>& which = file.variants;
    SEXP out = PROTECT(lumbra::allocate_matrix(RAWSXP, static_cast<Eigen::Index>(source.samples()),
                                               static_cast<Eigen::Index>(which.size())));
    bool complete = false;
    try {
      complete = lumbra::bed_code_bytes(source, lumbra::as_flag(count_second), which, RAW(out));
    } catch (...) {
      UNPROTECT(1);
      throw;
    }
    UNPROTECT(1);
    return complete ? out : R_NilValue;
  });
}

// The exact statistics of one chunk of code bytes: list(cross, column_sums,
// column_squares, dominance_rows), the last (dominance only) as n x 2 high and low
// parts (high * 2^32 + low, each exact in a double and exact when summed over up to
// 2^20 chunks); NULL where the exact arithmetic is not built.
extern "C" SEXP crelationship_chunk(SEXP bytes, SEXP dominance, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    if (!lumbra::exact_relationships_available()) return R_NilValue;
    if (TYPEOF(bytes) != RAWSXP || !Rf_isMatrix(bytes)) throw std::invalid_argument("bytes must be a raw matrix");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const Eigen::Index n = Rf_nrows(bytes), m = Rf_ncols(bytes);
    const lumbra::code_form form = lumbra::as_flag(dominance) ? lumbra::code_form::dominance
                                                               : lumbra::code_form::genotype;
    lumbra::genotype_statistics statistics;
    {
      const std::unique_ptr<lumbra::genotype_codes> codes = lumbra::codes_of_bytes(RAW(bytes), n, m, form, team);
      statistics = lumbra::statistics_of(*codes, lumbra::product_settings_for(team));
    }
    lumbra::named_list out;
    out.add("cross", lumbra::wrap_cross(statistics.cross));
    out.add("column_sums", lumbra::wrap_counts(statistics.column_sums));
    out.add("column_squares", lumbra::wrap_counts(statistics.column_squares));
    out.add("dominance_rows", form == lumbra::code_form::dominance ? lumbra::wrap_split(statistics.dominance_rows)
                                                                   : R_NilValue);
    return out.finish();
  });
}

// The matrix from statistics summed over chunks: `cross` the summed cross products,
// `column_sums` and `column_squares` of all markers, `dominance_rows` the summed
// n x 2 parts (NULL unless `kind` is 2); kind 0 genomic, 1 additive, 2 dominance.
extern "C" SEXP crelationship_finish(SEXP cross, SEXP column_sums, SEXP column_squares, SEXP dominance_rows,
                                     SEXP kind, SEXP lambda, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const int which = lumbra::as_int(kind);
    if (which < 0 || which > 2) throw std::invalid_argument("kind must be 0, 1 or 2");
    const lumbra::relationship_kind form = which == 0   ? lumbra::relationship_kind::genomic
                                           : which == 1 ? lumbra::relationship_kind::additive
                                                        : lumbra::relationship_kind::dominance;
    lumbra::genotype_statistics statistics;
    statistics.form = form == lumbra::relationship_kind::dominance ? lumbra::code_form::dominance
                                                                   : lumbra::code_form::genotype;
    statistics.cross = lumbra::as_dense_matrix(cross);
    statistics.column_sums = lumbra::as_counts(column_sums, "column_sums");
    statistics.column_squares = lumbra::as_counts(column_squares, "column_squares");
    if (statistics.column_sums.size() != statistics.column_squares.size())
      throw std::invalid_argument("column_sums and column_squares differ in length");
    if (form == lumbra::relationship_kind::dominance) {
      const lumbra::dense_matrix parts = lumbra::as_dense_matrix(dominance_rows);
      if (parts.cols() != 2) throw std::invalid_argument("dominance_rows must have 2 columns");
      const Eigen::Index n = parts.rows();
      const std::vector<std::int64_t> high = lumbra::as_counts(dominance_rows, "dominance_rows");
      statistics.dominance_rows.resize(static_cast<std::size_t>(n));
      for (Eigen::Index i = 0; i < n; ++i)
        statistics.dominance_rows[static_cast<std::size_t>(i)] =
            high[static_cast<std::size_t>(i)] * (std::int64_t(1) << 32) + high[static_cast<std::size_t>(n + i)];
    }
    return lumbra::wrap_matrix(lumbra::relationship_from_statistics(std::move(statistics), form,
                                                                    lumbra::as_double(lambda), team));
  });
}
