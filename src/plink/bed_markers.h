// Markers of a .bed file as the association scan takes them: each block decoded from
// the file on the worker thread that fits it, missing calls imputed by the mean over
// every sample, then the scan's rows picked out.
#ifndef LUMBRA_PLINK_BED_MARKERS_H
#define LUMBRA_PLINK_BED_MARKERS_H

#include <cstddef>
#include <vector>

#include "eigen.h"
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

  // Codes of markers [first, first + count) as the columns of `out` (stride rows()),
  // and whether each marker's effect is estimable on these rows; safe to call from
  // several threads for different markers.
  void operator()(Eigen::Index first, Eigen::Index count, double* out);

  // Per marker: it varies over the rows (and, with dominance, has both heterozygotes
  // and homozygotes there).
  const std::vector<char>& estimable() const { return estimable_; }

 private:
  bool estimable(const double* column, std::size_t n) const;

  const bed::file& source_;
  const bed::decoder& codes_;
  const int* variants_;
  std::size_t count_;
  const int* rows_;
  std::size_t row_count_;
  bool dominance_;
  std::vector<char> estimable_;
};

}  // namespace lumbra

#endif
