/*
 * Turns packed .bed calls into dense columns of doubles, one requested slice of the variant list
 * at a time, and records for each marker whether its values vary enough to estimate an effect.
 * Each column is decoded, imputed, cut down to the chosen rows and then judged on the very values
 * written out.
 */
#include "association/bed_markers.h"

#include "toolkit/bed_blocks.h"
#include "toolkit/column_statistics.h"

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
    double* column = out + static_cast<std::size_t>(k) * n;
    // Without a row list n equals the sample count, so the output column can take the decoded
    // values directly; otherwise a full-length buffer has to hold them first.
    double* decoded = rows_ == nullptr ? column : all.data();
    codes_.decode(bytes.data() + static_cast<std::size_t>(k) * stride, samples, decoded);
    bed::impute_column_mean(decoded, samples);
    if (rows_ != nullptr)
      for (std::size_t i = 0; i < n; ++i) column[i] = decoded[rows_[i]];

    bool ok = false;
    if (n >= 2) {
      const Eigen::Map<const Eigen::MatrixXd> x(column, static_cast<Eigen::Index>(n), 1);
      double mean, variance;
      column_mean_and_variance(x, 0, mean, variance);
      ok = variance > 0;
    }
    // A value of exactly 0.0 counts as a heterozygote. With none, or with all n, the heterozygote
    // indicator would be constant: of 5 rows, 1 to 4 pass.
    if (ok && dominance_) {
      std::size_t heterozygotes = 0;
      for (std::size_t i = 0; i < n; ++i) heterozygotes += column[i] == 0.0;
      ok = heterozygotes > 0 && heterozygotes < n;
    }
    estimable_[static_cast<std::size_t>(first + k)] = ok;
  }
}

}  // namespace lumbra
