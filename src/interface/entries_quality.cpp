// Native routines for genotype quality control: cbed_qc (one pass over a .bed file),
// cbed_row_counts (calls by kind over a subset of samples) and chardy_weinberg
// (exact-test p-values from genotype counts).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/wrap.h"
#include "quality/call_tallies.h"
#include "quality/hardy_weinberg.h"

namespace {

// NA_INTEGER is negative, so NA gives a team of one, as zero and negative counts do.
int team_size(SEXP threads) {
  const int t = lumbra::as_int(threads);
  return t > 0 ? t : 1;
}

// Shapes a flat run of counts into columns of `rows` entries: 12 counts with 4 rows make 3
// columns. The length must be a multiple of `rows`, because the loop copies every count. The test
// for zero rows avoids a division by zero.
SEXP wrap_counts(const std::vector<std::int64_t>& counts, Eigen::Index rows) {
  const Eigen::Index columns = rows > 0 ? static_cast<Eigen::Index>(counts.size()) / rows : 0;
  SEXP result = lumbra::new_matrix(rows, columns);
  for (std::size_t k = 0; k < counts.size(); ++k) REAL(result)[k] = static_cast<double>(counts[k]);
  return result;
}

SEXP wrap_doubles(const std::vector<double>& values) {
  // The Map only views the vector's memory, so no intermediate Eigen copy is made; `values` must
  // outlive the call.
  return lumbra::wrap_vector(Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size())));
}

}  // namespace

// One call to tally_calls supplies all four entries, so the file is not tallied again for each.
// `calls` has four rows and a column per variant, while the two sample entries are matrices of a
// single row.
extern "C" SEXP cbed_qc(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const lumbra::call_tallies tallies =
        lumbra::tally_calls(file.source, file.variants.data(), file.variants.size(), team_size(threads));
    lumbra::named_list list;
    list.add("calls", wrap_counts(tallies.variant_calls, 4));
    list.add("hardy_weinberg", wrap_doubles(tallies.hardy_weinberg));
    list.add("sample_missing", wrap_counts(tallies.sample_missing, 1));
    list.add("sample_het", wrap_counts(tallies.sample_het, 1));
    return list.finish();
  });
}

extern "C" SEXP cbed_row_counts(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    // Declared outside the branch because `row_list` may point into it until the counting is done.
    std::vector<int> every;
    const int* row_list = file.row_list();
    // A null list means no selection was given, but the counting is handed explicit rows, so all
    // 0-based indices are written out: three samples give 0, 1, 2.
    if (!row_list) {
      every.resize(file.source.samples());
      for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<int>(i);
      row_list = every.data();
    }
    std::vector<std::int64_t> counts(4 * file.variants.size());
    lumbra::count_variant_rows(file.source, file.variants.data(), file.variants.size(), row_list, file.row_count(),
                               counts.data(), team_size(threads));
    return wrap_counts(counts, 4);
  });
}

// Returns one p-value per column of the 3-row count matrix; a matrix without columns gives an
// empty vector. A single bad column fails the whole call.
extern "C" SEXP chardy_weinberg(SEXP counts) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix calls = lumbra::as_dense_matrix(counts);
    if (calls.rows() != 3)
      throw std::invalid_argument("`counts` must have 3 rows (homozygotes, heterozygotes, other homozygotes), not " +
                                  std::to_string(calls.rows()));
    std::vector<double> p(static_cast<std::size_t>(calls.cols()));
    // Scratch space handed to each test in turn, so its memory can be reused from column to
    // column.
    std::vector<double> work;
    for (Eigen::Index j = 0; j < calls.cols(); ++j) {
      const double a = calls(0, j), h = calls(1, j), b = calls(2, j);
      // The comparisons are negated as a group so that NaN, which fails each of them, is refused
      // before any cast to an integer. The round trip then finds fractions: 2.5 becomes 2 and no
      // longer matches.
      if (!(a >= 0 && h >= 0 && b >= 0) || a != static_cast<double>(static_cast<std::int64_t>(a)) ||
          h != static_cast<double>(static_cast<std::int64_t>(h)) || b != static_cast<double>(static_cast<std::int64_t>(b)))
        throw std::invalid_argument("`counts` column " + std::to_string(j + 1) + " is not three whole numbers of at least 0");
      p[static_cast<std::size_t>(j)] = lumbra::hardy_weinberg_p(static_cast<std::int64_t>(a), static_cast<std::int64_t>(h),
                                                                static_cast<std::int64_t>(b), work);
    }
    return wrap_doubles(p);
  });
}
