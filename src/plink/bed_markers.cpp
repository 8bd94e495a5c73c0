#include "plink/bed_markers.h"

#include <array>
#include <cstdint>

#include "linalg/column_statistics.h"

namespace lumbra {

bed_markers::bed_markers(const bed::file& source, const bed::decoder& codes, const int* variants, std::size_t count,
                         const int* rows, std::size_t row_count, bool dominance)
    : source_(source),
      codes_(codes),
      variants_(variants),
      count_(count),
      rows_(rows),
      row_count_(rows == nullptr ? source.samples() : row_count),
      dominance_(dominance),
      estimable_(count, 0) {}

void bed_markers::operator()(Eigen::Index first, Eigen::Index count, double* out) {
  const std::size_t stride = source_.stride();
  const std::size_t samples = source_.samples();
  const std::size_t n = row_count_;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * stride);
  source_.read_list(variants_ + first, static_cast<std::size_t>(count), bytes.data());
  // The mean of a missing call is taken over every sample, before the rows are picked.
  std::vector<double> all(rows_ == nullptr ? 0 : samples);
  for (Eigen::Index k = 0; k < count; ++k) {
    const unsigned char* variant = bytes.data() + static_cast<std::size_t>(k) * stride;
    double* column = out + static_cast<std::size_t>(k) * n;
    double* decoded = rows_ == nullptr ? column : all.data();
    codes_.decode(variant, samples, decoded);
    // The observed calls are -1, 0 and 1, so their sum is exact in any order and the
    // mean is the one a pass over the decoded column forms.
    std::array<std::int64_t, 4> calls;
    bed::count_calls(variant, samples, calls);
    const std::int64_t missing = calls[1];
    const std::int64_t observed = static_cast<std::int64_t>(samples) - missing;
    if (missing > 0 && observed > 0) {
      const double counted = codes_.code(0) * static_cast<double>(calls[0]) +
                             codes_.code(3) * static_cast<double>(calls[3]);
      const double mean = counted / static_cast<double>(observed);
      // Only the bytes holding a missing call (01) are visited.
      for (std::size_t b = 0; b < stride; ++b) {
        const unsigned byte = variant[b];
        unsigned missing_slots = byte & ~(byte >> 1) & 0x55u;
        for (std::size_t i = 4 * b; missing_slots != 0; missing_slots >>= 2, ++i)
          if ((missing_slots & 1u) && i < samples) decoded[i] = mean;
      }
    }
    if (rows_ != nullptr)
      for (std::size_t i = 0; i < n; ++i) column[i] = decoded[rows_[i]];
    estimable_[static_cast<std::size_t>(first + k)] = estimable(column, n);
  }
}

// As the variance test of polymorphic columns: a column of unequal values has a
// positive variance; a constant one takes the variance's own verdict, which for a
// constant that is not a whole number may differ from 0 by rounding.
bool bed_markers::estimable(const double* column, std::size_t n) const {
  if (n < 2) return false;
  std::size_t i = 1;
  while (i < n && column[i] == column[0]) ++i;
  bool ok = i < n;
  if (!ok) {
    const Eigen::Map<const Eigen::MatrixXd> x(column, static_cast<Eigen::Index>(n), 1);
    double mean, variance;
    column_mean_and_variance(x, 0, mean, variance);
    ok = variance > 0;
  }
  if (ok && dominance_) {
    std::size_t heterozygotes = 0;
    for (std::size_t r = 0; r < n; ++r) heterozygotes += column[r] == 0.0;
    ok = heterozygotes > 0 && heterozygotes < n;
  }
  return ok;
}

}  // namespace lumbra
