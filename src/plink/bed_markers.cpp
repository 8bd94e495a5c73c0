/*
 * Turns the packed 2-bit calls of a .bed file into marker columns with missing calls imputed, and
 * judges per marker whether its effect can be estimated on the chosen rows. operator() writes the
 * columns out, while products() gets their squares and cross products from call counts and table
 * sums, falling back on operator() where counts can't settle the estimable flag.
 * prepare_products() must have returned true first, as it fills the plan_ that products() only
 * reads. Threads share estimable_ and calls_ without locks, so the marker ranges they pass must
 * not overlap.
 */
#include "plink/bed_markers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "linalg/column_statistics.h"

namespace lumbra {

// With rows null the row_count argument is ignored and the file's sample count is used. The flags
// and call counts start at zero and mean something only for markers that operator() or products()
// has passed.
bed_markers::bed_markers(const bed::file& source, const bed::decoder& codes, const int* variants, std::size_t count,
                         const int* rows, std::size_t row_count, bool dominance)
    : source_(source),
      codes_(codes),
      variants_(variants),
      count_(count),
      rows_(rows),
      row_count_(rows == nullptr ? source.samples() : row_count),
      dominance_(dominance),
      estimable_(count, 0),
      calls_(4 * count, 0) {}

void bed_markers::operator()(Eigen::Index first, Eigen::Index count, double* out) {
  const std::size_t stride = source_.stride();
  const std::size_t samples = source_.samples();
  const std::size_t n = row_count_;
  // The buffers are local to the call, so concurrent calls share no scratch memory.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * stride);
  source_.read_list(variants_ + first, static_cast<std::size_t>(count), bytes.data());
  // The mean of a missing call is taken over every sample, before the rows are picked.
  std::vector<double> all(rows_ == nullptr ? 0 : samples);
  for (Eigen::Index k = 0; k < count; ++k) {
    const unsigned char* variant = bytes.data() + static_cast<std::size_t>(k) * stride;
    double* column = out + static_cast<std::size_t>(k) * n;
    // With every sample in use the column is decoded in place; otherwise it goes through `all`,
    // because the mean and the imputation need samples that the rows may leave out.
    double* decoded = rows_ == nullptr ? column : all.data();
    codes_.decode(variant, samples, decoded);
    // The observed calls are -1, 0 and 1, so their sum is exact in any order and the
    // mean is the one a pass over the decoded column forms.
    std::array<std::int64_t, 4> calls;
    bed::count_calls(variant, samples, calls);
    std::copy(calls.begin(), calls.end(), calls_.begin() + 4 * (first + k));
    const std::int64_t missing = calls[1];
    const std::int64_t observed = static_cast<std::int64_t>(samples) - missing;
    // Without a missing call there is nothing to fill, and without an observed one the mean would
    // divide by zero.
    if (missing > 0 && observed > 0) {
      // Call 2 has the code 0, so it adds nothing here but still counts in the divisor. With codes
      // 1 and -1 for calls 0 and 3, counts of {3, 2, 4, 1} give (3 - 1) / 8 = 0.25.
      const double counted = codes_.code(0) * static_cast<double>(calls[0]) +
                             codes_.code(3) * static_cast<double>(calls[3]);
      const double mean = counted / static_cast<double>(observed);
      // Only the bytes holding a missing call (01) are visited.
      for (std::size_t b = 0; b < stride; ++b) {
        const unsigned byte = variant[b];
        // A slot is kept where its low bit is set and its high bit clear. Byte 0xD2 holds the
        // calls 2, 0, 1, 3 from the low bits up and leaves 0x10, so slot 2, sample 4 * b + 2, is
        // filled. The test i < samples skips the padding slots of the last byte.
        unsigned missing_slots = byte & ~(byte >> 1) & 0x55u;
        for (std::size_t i = 4 * b; missing_slots != 0; missing_slots >>= 2, ++i)
          if ((missing_slots & 1u) && i < samples) decoded[i] = mean;
      }
    }
    if (rows_ != nullptr)
      for (std::size_t i = 0; i < n; ++i) column[i] = decoded[rows_[i]];
    // Without an observed call there is no mean to stand in for the calls.
    estimable_[static_cast<std::size_t>(first + k)] = observed > 0 && estimable(column, n);
  }
}

// As the variance test of polymorphic columns: a column of unequal values has a
// positive variance; a constant one takes the variance's own verdict, which for a
// constant that is not a whole number may differ from 0 by rounding.
bool bed_markers::estimable(const double* column, std::size_t n) const {
  if (n < 2) return false;
  std::size_t i = 1;
  while (i < n && column[i] == column[0]) ++i;
  // A NaN compares unequal to itself and would pass as variation here, so operator() asks for an
  // observed call before it trusts this result.
  bool ok = i < n;
  if (!ok) {
    const Eigen::Map<const Eigen::MatrixXd> x(column, static_cast<Eigen::Index>(n), 1);
    double mean, variance;
    column_mean_and_variance(x, 0, mean, variance);
    ok = variance > 0;
  }
  // Heterozygotes are the entries equal to 0.0, so an imputed mean counts as one only when it is
  // exactly 0.
  if (ok && dominance_) {
    std::size_t heterozygotes = 0;
    for (std::size_t r = 0; r < n; ++r) heterozygotes += column[r] == 0.0;
    ok = heterozygotes > 0 && heterozygotes < n;
  }
  return ok;
}

// Splits the columns into constant ones, whose product with a marker is the constant times the
// marker's sum, and varying ones, which are laid out by sample for the kernels. Everything is
// placed by sample rather than by row, so products() can walk the packed calls in file order.
bool bed_markers::prepare_products(const double* columns, Eigen::Index count,
                                   kernels::instruction_set instructions) {
  const std::size_t samples = source_.samples();
  const std::size_t stride = source_.stride();
  const std::size_t n = row_count_;
  product_plan& plan = plan_;
  plan.columns = count;
  // A row's sample must appear once: the products sum over samples.
  std::vector<std::size_t> sample_of(n);
  for (std::size_t r = 0; r < n; ++r) sample_of[r] = rows_ == nullptr ? r : static_cast<std::size_t>(rows_[r]);
  if (rows_ != nullptr) {
    // The mask and the by-sample tables have one place per sample, so a repeated row could not
    // count twice. The early return leaves the plan incomplete, and products() must not follow it.
    std::vector<char> seen(samples, 0);
    for (std::size_t r = 0; r < n; ++r) {
      if (seen[sample_of[r]]) return false;
      seen[sample_of[r]] = 1;
    }
    // Sample 6 sets both bits of slot 2 in byte 1, that is 0x30. With rows null the mask stays
    // empty, which products() reads as every sample.
    plan.mask.assign(stride, 0);
    for (std::size_t r = 0; r < n; ++r)
      plan.mask[sample_of[r] / 4] |= static_cast<unsigned char>(3u << (2 * (sample_of[r] % 4)));
  }
  plan.constant.assign(static_cast<std::size_t>(count), std::numeric_limits<double>::quiet_NaN());
  plan.varying.clear();
  for (Eigen::Index c = 0; c < count; ++c) {
    const double* column = columns + c * static_cast<Eigen::Index>(n);
    // A column containing NaN fails this equality and goes with the varying ones, so NaN in
    // plan.constant is free to mark them.
    const bool constant = n > 0 && std::all_of(column, column + n, [&](double v) { return v == column[0]; });
    if (constant)
      plan.constant[static_cast<std::size_t>(c)] = column[0];
    else
      plan.varying.push_back(c);
  }
  const std::size_t varying = plan.varying.size();
  // Samples outside the rows keep the value 0, so a sum over every sample equals the sum over the
  // rows.
  plan.by_sample.assign(samples * varying, 0.0);
  for (std::size_t v = 0; v < varying; ++v) {
    const double* column = columns + plan.varying[v] * static_cast<Eigen::Index>(n);
    for (std::size_t r = 0; r < n; ++r) plan.by_sample[sample_of[r] * varying + v] = column[r];
  }
  plan.groups.clear();
  plan.values.clear();
  for (std::size_t start = 0; start < varying; start += kernels::call_sum_columns) {
    const std::size_t width = std::min<std::size_t>(kernels::call_sum_columns, varying - start);
    plan.groups.emplace_back(plan.varying.begin() + static_cast<std::ptrdiff_t>(start),
                             plan.varying.begin() + static_cast<std::ptrdiff_t>(start + width));
    // The order is byte, then column, then slot, matching the four calls one byte yields. With a
    // width of 3, sample 6 of column 1 lands at ((1 * 3) + 1) * 4 + 2 = 18. Padding slots past the
    // last sample stay 0 and add nothing to a product.
    std::vector<double> values(stride * width * 4, 0.0);
    for (std::size_t i = 0; i < samples; ++i)
      for (std::size_t c = 0; c < width; ++c)
        values[((i / 4) * width + c) * 4 + i % 4] = plan.by_sample[i * varying + start + c];
    plan.values.push_back(std::move(values));
  }
  // A missing call is 0 in this table because its value is the marker's mean, which differs by
  // marker; products() adds that part afterwards.
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 4; ++k) {
      const int call = (b >> (2 * k)) & 3;
      plan.decoded[static_cast<std::size_t>(4 * b + k)] = call == 1 ? 0.0 : codes_.code(call);
    }
  plan.count = kernels::call_counts_for(instructions);
  plan.sum = kernels::call_sums_for(instructions);
  return true;
}

// Each product is the table sum over observed calls plus the mean times the column's sum over
// missing calls; the squares come from the counts alone.
void bed_markers::products(Eigen::Index first, Eigen::Index marker_count, double* squares, double* products) {
  const product_plan& plan = plan_;
  const std::size_t stride = source_.stride();
  const std::size_t samples = source_.samples();
  const std::size_t count = static_cast<std::size_t>(marker_count);
  const std::size_t columns = static_cast<std::size_t>(plan.columns);
  const std::size_t varying = plan.varying.size();
  std::vector<unsigned char> bytes(count * stride);
  source_.read_list(variants_ + first, count, bytes.data());

  std::vector<double> sums(count * kernels::call_sum_columns);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const std::vector<Eigen::Index>& group = plan.groups[g];
    const int width = static_cast<int>(group.size());
    plan.sum(bytes.data(), stride, marker_count, stride, plan.values[g].data(), width, plan.decoded.data(), sums.data());
    // The sums are packed by the group's own width, while `products` is indexed by the caller's
    // column number, so each one is scattered through `group`. Entries of constant columns are
    // still unset after this loop.
    for (std::size_t k = 0; k < count; ++k)
      for (int c = 0; c < width; ++c)
        products[k * columns + static_cast<std::size_t>(group[static_cast<std::size_t>(c)])] =
            sums[k * static_cast<std::size_t>(width) + static_cast<std::size_t>(c)];
  }

  std::vector<double> missing_sums(varying);
  std::vector<double> column;
  const double first_homozygote = codes_.code(0), second_homozygote = codes_.code(3);
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned char* variant = bytes.data() + k * stride;
    double* out = products + k * columns;
    // `calls` covers every sample and gives the mean and the stored counts; `used` covers only the
    // rows and gives the sums over them.
    std::array<std::int64_t, 4> calls, used;
    plan.count(variant, nullptr, samples, calls.data());
    std::copy(calls.begin(), calls.end(), calls_.begin() + 4 * (static_cast<std::size_t>(first) + k));
    if (plan.mask.empty())
      used = calls;
    else
      plan.count(variant, plan.mask.data(), samples, used.data());
    const std::int64_t observed = static_cast<std::int64_t>(samples) - calls[1];
    // A missing call stands at the mean of the observed calls over every sample, as
    // operator() imputes it; without observed calls the column is NaN throughout.
    const double mean = calls[1] == 0 ? 0.0
                        : observed == 0
                            ? std::numeric_limits<double>::quiet_NaN()
                            : (first_homozygote * static_cast<double>(calls[0]) +
                               second_homozygote * static_cast<double>(calls[3])) /
                                  static_cast<double>(observed);
    const double missing_used = static_cast<double>(used[1]);
    // The marker's sum over the rows. For counts {3, 2, 4, 1} with every sample used, codes 1 and
    // -1 and mean 0.25, it is 3 - 1 + 0.5 = 2.5.
    const double total = first_homozygote * static_cast<double>(used[0]) +
                         second_homozygote * static_cast<double>(used[3]) + (used[1] > 0 ? mean * missing_used : 0.0);
    // Codes of 1 and -1 both square to 1, so homozygotes are simply counted: the same example
    // gives 4 + 2 * 0.0625 = 4.125.
    squares[k] = static_cast<double>(used[0] + used[3]) + (used[1] > 0 ? mean * mean * missing_used : 0.0);
    // The scan visits missing calls outside the rows too, which is harmless because by_sample is 0
    // there.
    if (used[1] > 0) {
      // Only the bytes holding a missing call (01) are visited.
      std::fill(missing_sums.begin(), missing_sums.end(), 0.0);
      for (std::size_t b = 0; b < stride; ++b) {
        const unsigned byte = variant[b];
        unsigned slots = byte & ~(byte >> 1) & 0x55u;
        for (std::size_t i = 4 * b; slots != 0; slots >>= 2, ++i)
          if ((slots & 1u) && i < samples)
            for (std::size_t v = 0; v < varying; ++v) missing_sums[v] += plan.by_sample[i * varying + v];
      }
      for (std::size_t v = 0; v < varying; ++v)
        out[static_cast<std::size_t>(plan.varying[v])] += mean * missing_sums[v];
    }
    for (std::size_t c = 0; c < columns; ++c)
      if (!std::isnan(plan.constant[c])) out[c] = plan.constant[c] * total;

    // The column varies when two of the values its rows take differ; otherwise (or
    // without observed calls) the column itself decides, as operator() decides.
    const double values[4] = {first_homozygote, mean, 0.0, second_homozygote};
    double seen = std::numeric_limits<double>::quiet_NaN();
    bool varies = false;
    // Comparing values rather than kinds matters when the mean coincides with a code: rows holding
    // only call 0 and missing calls vary if the mean is 0.25, but not if it equals the code of
    // call 0.
    for (int call = 0; call < 4 && !varies; ++call) {
      if (used[static_cast<std::size_t>(call)] == 0) continue;
      if (std::isnan(seen))
        seen = values[call];
      else
        varies = values[call] != seen;
    }
    // Dominance needs heterozygotes and homozygotes counted in the finished column, so it takes
    // the slower branch for each marker.
    if (varies && row_count_ >= 2 && !std::isnan(mean) && !dominance_) {
      estimable_[static_cast<std::size_t>(first) + k] = 1;
    } else {
      // Decodes this one marker again for the flag operator() sets; the column itself is
      // discarded, and calls_ is rewritten with counts of the same calls.
      column.resize(row_count_);
      (*this)(first + static_cast<Eigen::Index>(k), 1, column.data());
    }
  }
}

}  // namespace lumbra
