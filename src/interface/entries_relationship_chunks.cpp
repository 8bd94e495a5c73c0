// Relationship matrices gathered chunk by chunk of markers: chunks of an in-memory
// matrix packed four genotypes per byte, the exact statistics of a group of chunks
// (packed, or read from a .bed file) by the plain call's kernel, the sum of groups'
// cross products in the caller's buffer and the matrix finished in it. The finish is
// relationship_in_place, so a matrix gathered in chunks is the same bits as cgrm,
// camat (scaling 0) and cdmat give on the codes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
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
#include "plink/bed_codes.h"
#include "linalg/blocked_product.h"
#include "genotypes/packed_codes.h"
#include "plink/plink_bed.h"
#include "genotypes/relationship_statistics.h"

namespace lumbra {
namespace {

using Index = Eigen::Index;

std::string label_of(SEXP labels, std::size_t k) {
  if (TYPEOF(labels) == STRSXP && static_cast<R_xlen_t>(k) < XLENGTH(labels))
    return CHAR(STRING_ELT(labels, static_cast<R_xlen_t>(k)));
  return "chunk " + std::to_string(k + 1);
}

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

// The lower triangle of the (symmetric) cross product, column by column, as
// integers when every entry fits: a quarter of the doubles of the whole matrix
// travel back.
SEXP wrap_cross(const Eigen::MatrixXd& cross) {
  const Index n = cross.rows();
  const R_xlen_t size = static_cast<R_xlen_t>(n) * (n + 1) / 2;
  const double limit = std::numeric_limits<int>::max();
  const bool fits = cross.size() == 0 || cross.cwiseAbs().maxCoeff() <= limit;
  SEXP out = allocate(fits ? INTSXP : REALSXP, size);
  R_xlen_t at = 0;
  for (Index j = 0; j < n; ++j)
    for (Index i = j; i < n; ++i, ++at) {
      if (fits) INTEGER(out)[at] = static_cast<int>(cross(i, j));
      else REAL(out)[at] = cross(i, j);
    }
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

// The chunks of a group as one matrix of codes: `decode(k, codes, first)` writes
// chunk k from column `first` and says whether all its calls were there. A chunk
// that fails is named by its label.
template <class Decode>
std::unique_ptr<genotype_codes> group_codes(const std::vector<Index>& sizes, SEXP labels, code_form form,
                                            Index rows, Decode decode) {
  Index total = 0;
  for (const Index size : sizes) total += size;
  std::unique_ptr<genotype_codes> codes(new genotype_codes(rows, total, form));
  Index first = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::string label = label_of(labels, k);
    bool complete = false;
    try {
      complete = decode(k, *codes, first);
    } catch (const std::exception& e) {
      throw std::runtime_error(label + " failed: " + e.what());
    }
    if (!complete) throw std::runtime_error(label + " failed: the chunk has missing calls");
    first += sizes[k];
  }
  return codes;
}

SEXP wrap_statistics(const genotype_codes& codes, int team) {
  genotype_statistics statistics = statistics_of(codes, product_settings_for(team));
  named_list out;
  out.add("cross", wrap_cross(statistics.cross));
  out.add("column_sums", wrap_counts(statistics.column_sums));
  out.add("column_squares", wrap_counts(statistics.column_squares));
  out.add("dominance_rows",
          codes.form() == code_form::dominance ? wrap_split(statistics.dominance_rows) : R_NilValue);
  return out.finish();
}

}  // namespace
}  // namespace lumbra

// The columns `columns` (1-based) of X packed four per byte (genotype + 1 in two
// bits), ceil(n / 4) x length(columns) raw, or NULL when one of their entries is not
// exactly -1, 0, 1 or 2.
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
    SEXP out = PROTECT(lumbra::allocate_matrix(RAWSXP, lumbra::packed_stride(genotypes.rows()), positions.size()));
    const bool exact = lumbra::pack_codes(genotypes, picked, RAW(out), team);
    UNPROTECT(1);
    return exact ? out : R_NilValue;
  });
}

// The genotypes of packed columns of `rows` individuals as a double matrix.
extern "C" SEXP cunpack_codes(SEXP bytes, SEXP rows) {
  return lumbra::run_entry([&] {
    const int n = lumbra::as_int(rows);
    if (n < 0) throw std::invalid_argument("rows must be at least 0");
    if (TYPEOF(bytes) != RAWSXP || !Rf_isMatrix(bytes) || Rf_nrows(bytes) != lumbra::packed_stride(n))
      throw std::invalid_argument("bytes must be a raw matrix of " + std::to_string(lumbra::packed_stride(n)) +
                                  " rows for " + std::to_string(n) + " individuals");
    const Eigen::Index m = Rf_ncols(bytes);
    SEXP out = lumbra::allocate_matrix(REALSXP, n, m);
    lumbra::unpack_codes(RAW(bytes), n, m, REAL(out));
    return out;
  });
}

// TRUE where the exact statistics and their finish are built.
extern "C" SEXP cexact_relationships() {
  return lumbra::run_entry([&] {
    return lumbra::call_r([&] { return Rf_ScalarLogical(lumbra::exact_relationships_available() ? 1 : 0); });
  });
}

// The exact statistics of a group of packed chunks (a list of raw matrices of
// ceil(rows / 4) rows, markers in list order) with one label per chunk, naming a
// chunk that fails: list(cross, column_sums, column_squares, dominance_rows), the
// last (dominance only) as n x 2 high and low parts (high * 2^32 + low, each exact in
// a double and exact when summed over up to 2^20 groups).
extern "C" SEXP cchunk_statistics(SEXP chunks, SEXP rows, SEXP dominance, SEXP labels, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    if (!lumbra::exact_relationships_available())
      throw std::invalid_argument("exact relationship statistics are not built on this platform");
    if (TYPEOF(chunks) != VECSXP) throw std::invalid_argument("chunks must be a list");
    const int n = lumbra::as_int(rows);
    if (n < 1) throw std::invalid_argument("rows must be at least 1");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::code_form form = lumbra::as_flag(dominance) ? lumbra::code_form::dominance
                                                               : lumbra::code_form::genotype;
    const Eigen::Index stride = lumbra::packed_stride(n);
    std::vector<Eigen::Index> sizes;
    for (R_xlen_t k = 0; k < XLENGTH(chunks); ++k) {
      SEXP chunk = VECTOR_ELT(chunks, k);
      if (TYPEOF(chunk) != RAWSXP || !Rf_isMatrix(chunk) || Rf_nrows(chunk) != stride)
        throw std::invalid_argument(lumbra::label_of(labels, static_cast<std::size_t>(k)) +
                                    " failed: the chunk is not a raw matrix of " + std::to_string(stride) +
                                    " rows (" + std::to_string(n) + " individuals packed four per byte)");
      sizes.push_back(Rf_ncols(chunk));
    }
    const std::unique_ptr<lumbra::genotype_codes> codes = lumbra::group_codes(
        sizes, labels, form, n, [&](std::size_t k, lumbra::genotype_codes& target, Eigen::Index first) {
          return lumbra::bed::decode_packed(RAW(VECTOR_ELT(chunks, static_cast<R_xlen_t>(k))),
                                            static_cast<std::size_t>(stride), sizes[k],
                                            lumbra::bed::packing::code_plus_one, target, first, team);
        });
    return lumbra::wrap_statistics(*codes, team);
  });
}

// The same statistics of a group of chunks read from the .bed file `path` of
// `samples` x `variants`: `columns` the group's variants (1-based) in order, `sizes`
// how many of them each chunk has.
extern "C" SEXP cbed_chunk_statistics(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP sizes,
                                      SEXP count_second, SEXP dominance, SEXP labels, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    if (!lumbra::exact_relationships_available())
      throw std::invalid_argument("exact relationship statistics are not built on this platform");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::code_form form = lumbra::as_flag(dominance) ? lumbra::code_form::dominance
                                                               : lumbra::code_form::genotype;
    const bool second = lumbra::as_flag(count_second);
    const std::vector<std::int64_t> counts = lumbra::as_counts(sizes, "sizes");
    std::vector<Eigen::Index> chunk_sizes;
    std::int64_t total = 0;
    for (const std::int64_t c : counts) {
      if (c < 0) throw std::invalid_argument("sizes must not be negative");
      chunk_sizes.push_back(static_cast<Eigen::Index>(c));
      total += c;
    }
    std::unique_ptr<lumbra::bed_arguments> file;
    try {
      file.reset(new lumbra::bed_arguments(path, samples, variants, columns, R_NilValue));
    } catch (const std::exception& e) {
      throw std::runtime_error(lumbra::label_of(labels, 0) + " failed: " + e.what());
    }
    if (static_cast<std::int64_t>(file->variants.size()) != total)
      throw std::invalid_argument("sizes add up to " + std::to_string(total) + ", columns has " +
                                  std::to_string(file->variants.size()) + " entries");
    const lumbra::bed::file& source = file->source;
    const Eigen::Index largest =
        chunk_sizes.empty() ? 0 : *std::max_element(chunk_sizes.begin(), chunk_sizes.end());
    std::vector<unsigned char> buffer(static_cast<std::size_t>(largest) * source.stride());
    const std::unique_ptr<lumbra::genotype_codes> codes = lumbra::group_codes(
        chunk_sizes, labels, form, static_cast<Eigen::Index>(source.samples()),
        [&](std::size_t k, lumbra::genotype_codes& target, Eigen::Index first) {
          return lumbra::bed::decode_codes(source, second, file->variants.data() + first, chunk_sizes[k], target,
                                           first, buffer.data(), team);
        });
    return lumbra::wrap_statistics(*codes, team);
  });
}

namespace {

// `total` when it is the caller's own buffer, which no other variable shares, else a
// copy of it: a routine that works in place never changes what another name sees.
SEXP own_buffer(SEXP total) {
  if (TYPEOF(total) != REALSXP || !Rf_isMatrix(total) || Rf_nrows(total) != Rf_ncols(total))
    throw std::invalid_argument("total must be a square double matrix");
  if (!MAYBE_SHARED(total)) return total;
  return lumbra::call_r([&] { return Rf_duplicate(total); });
}

}  // namespace

// Adds the cross product `part` of a chunk or group to the running total `total`
// (double, n x n) in place, the caller's own buffer, and returns it (a copy when
// `total` is shared): `part` is a numeric n x n matrix, or the lower triangle column
// by column (integer or double, n (n + 1) / 2 entries), which is added to the lower
// triangle alone.
extern "C" SEXP cadd_cross(SEXP total_, SEXP part) {
  return lumbra::run_entry([&]() -> SEXP {
    if (TYPEOF(part) != REALSXP && TYPEOF(part) != INTSXP) throw std::invalid_argument("part must be numeric");
    SEXP total = own_buffer(total_);
    const R_xlen_t n = Rf_nrows(total);
    double* sum = REAL(total);
    const bool whole = Rf_isMatrix(part) && Rf_nrows(part) == n && Rf_ncols(part) == n;
    if (!whole && (Rf_isMatrix(part) || XLENGTH(part) != n * (n + 1) / 2))
      throw std::invalid_argument("part must be an n x n matrix or the n (n + 1) / 2 entries of its lower triangle");
    const bool integers = TYPEOF(part) == INTSXP;
    const int* add_int = integers ? INTEGER(part) : nullptr;
    const double* add_real = integers ? nullptr : REAL(part);
    if (whole) {
      for (R_xlen_t k = 0; k < n * n; ++k) sum[k] += integers ? add_int[k] : add_real[k];
      return total;
    }
    R_xlen_t at = 0;
    for (R_xlen_t j = 0; j < n; ++j)
      for (R_xlen_t i = j; i < n; ++i, ++at) sum[i + j * n] += integers ? add_int[at] : add_real[at];
    return total;
  });
}

// Copies the lower triangle of the square double matrix `total` onto its upper
// triangle, in place, and returns it (a copy when `total` is shared).
extern "C" SEXP cmirror_lower(SEXP total_) {
  return lumbra::run_entry([&]() -> SEXP {
    SEXP total = own_buffer(total_);
    const Eigen::Index n = Rf_nrows(total);
    lumbra::mirror_lower(REAL(total), n, n);
    return total;
  });
}

// Finishes, in place, the matrix whose summed cross product is `total` (double, n x n,
// both triangles; the caller's own buffer, which becomes the matrix, or a copy when it
// is shared): `column_sums`
// and `column_squares` of all markers, `dominance_rows` the summed n x 2 parts (NULL
// unless `kind` is 2); kind 0 genomic, 1 additive, 2 dominance. Returns `total`.
extern "C" SEXP crelationship_finish(SEXP total_, SEXP column_sums, SEXP column_squares, SEXP dominance_rows,
                                     SEXP kind, SEXP lambda, SEXP threads) {
  return lumbra::run_entry([&] {
    if (!lumbra::exact_relationships_available())
      throw std::invalid_argument("exact relationship statistics are not built on this platform");
    if (TYPEOF(total_) != REALSXP || !Rf_isMatrix(total_) || Rf_nrows(total_) != Rf_ncols(total_))
      throw std::invalid_argument("total must be a square double matrix");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const int which = lumbra::as_int(kind);
    if (which < 0 || which > 2) throw std::invalid_argument("kind must be 0, 1 or 2");
    const lumbra::relationship_kind form = which == 0   ? lumbra::relationship_kind::genomic
                                           : which == 1 ? lumbra::relationship_kind::additive
                                                        : lumbra::relationship_kind::dominance;
    const Eigen::Index n = Rf_nrows(total_);
    lumbra::genotype_statistics statistics;
    statistics.form = form == lumbra::relationship_kind::dominance ? lumbra::code_form::dominance
                                                                   : lumbra::code_form::genotype;
    statistics.column_sums = lumbra::as_counts(column_sums, "column_sums");
    statistics.column_squares = lumbra::as_counts(column_squares, "column_squares");
    if (statistics.column_sums.size() != statistics.column_squares.size())
      throw std::invalid_argument("column_sums and column_squares differ in length");
    if (form == lumbra::relationship_kind::dominance) {
      const lumbra::dense_matrix parts = lumbra::as_dense_matrix(dominance_rows);
      if (parts.cols() != 2 || parts.rows() != n)
        throw std::invalid_argument("dominance_rows must have one row per individual and 2 columns");
      const std::vector<std::int64_t> halves = lumbra::as_counts(dominance_rows, "dominance_rows");
      statistics.dominance_rows.resize(static_cast<std::size_t>(n));
      for (Eigen::Index i = 0; i < n; ++i)
        statistics.dominance_rows[static_cast<std::size_t>(i)] =
            halves[static_cast<std::size_t>(i)] * (std::int64_t(1) << 32) + halves[static_cast<std::size_t>(n + i)];
    }
    const double shrink = lumbra::as_double(lambda);
    SEXP total = own_buffer(total_);
    lumbra::relationship_in_place(statistics, REAL(total), n, form, shrink, team);
    return total;
  });
}
