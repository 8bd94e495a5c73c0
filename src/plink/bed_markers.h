// Markers of a .bed file as the association scan takes them: each block decoded from
// the file on the worker thread that fits it, missing calls imputed by the mean over
// every sample, then the scan's rows picked out.
#ifndef LUMBRA_PLINK_BED_MARKERS_H
#define LUMBRA_PLINK_BED_MARKERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eigen.h"
#include "linalg/kernels.h"
#include "plink/call_kernels.h"
#include "plink/plink_bed.h"

namespace lumbra {

class bed_markers {
 public:
  // variants[0..count) and rows[0..row_count) are 0-based; rows null means every
  // sample in order. The views must outlive this object.
  bed_markers(const bed::file& source, const bed::decoder& codes, const int* variants, std::size_t count,
              const int* rows, std::size_t row_count, bool dominance);

  std::size_t count() const { return count_; }
  std::size_t rows() const { return row_count_; }
  // Samples of the file (or of its selection).
  std::size_t samples() const { return source_.samples(); }

  // Codes of markers [first, first + count) as the columns of `out` (stride rows()),
  // and whether each marker's effect is estimable on these rows; safe to call from
  // several threads for different markers.
  void operator()(Eigen::Index first, Eigen::Index count, double* out);

  // Cross products of the markers' columns (as operator() writes them) with `count`
  // columns of rows() entries (column-major at `columns`), formed from the 2-bit calls
  // without the marker columns: prepare_products once, on the calling thread; false
  // when the rows name a sample twice, which the products do not serve. Then, safe to
  // call from several threads, for markers [first, first + marker_count):
  // squares[k] = z'z and products[k * count + c] = z'column_c; the estimable flags are
  // set as operator() sets them.
  bool prepare_products(const double* columns, Eigen::Index count, kernels::instruction_set instructions);
  void products(Eigen::Index first, Eigen::Index marker_count, double* squares, double* products);

  // Per marker: it has an observed call and varies over the rows (and, with
  // dominance, has both heterozygotes and homozygotes there).
  const std::vector<char>& estimable() const { return estimable_; }

  // Per marker its calls by kind over every sample of the file (see bed::count_calls),
  // calls()[4 * k + c], set by operator() and products() for the markers they pass.
  const std::vector<std::int64_t>& calls() const { return calls_; }

 private:
  bool estimable(const double* column, std::size_t n) const;

  // What products() needs of the columns, laid out by sample.
  struct product_plan {
    Eigen::Index columns = 0;
    // Per column: its value where it is the same on every row; NaN where it varies.
    std::vector<double> constant;
    // The varying columns in groups of up to kernels::call_sum_columns, and per group
    // its values as call_sums takes them (zero at samples outside the rows).
    std::vector<std::vector<Eigen::Index>> groups;
    std::vector<std::vector<double>> values;
    // The varying columns' values by sample (samples x varying, zero outside the rows),
    // for the sums over missing calls.
    std::vector<double> by_sample;
    std::vector<Eigen::Index> varying;
    // Both bits of every row's slot set, laid out as a variant; empty for every sample.
    std::vector<unsigned char> mask;
    // The value of each of the four calls of every byte value, a missing call as 0.
    std::array<double, 256 * 4> decoded;
    kernels::call_counts count;
    kernels::call_sums sum;
  };

  const bed::file& source_;
  const bed::decoder& codes_;
  const int* variants_;
  std::size_t count_;
  const int* rows_;
  std::size_t row_count_;
  bool dominance_;
  std::vector<char> estimable_;
  std::vector<std::int64_t> calls_;
  product_plan plan_;
};

}  // namespace lumbra

#endif
