/*
 * Surveys a column-major genotype matrix and copies chosen columns out of it as doubles, for two
 * entry types that each supply the data pointer, a missing test and a value conversion. The survey
 * handles each column whole on one thread, storing its missing count, constancy and means at the
 * column's own index, while the extremes gather per thread and are merged after the parallel
 * region. The copy shifts observed entries and fills missing ones with a value given per output
 * column.
 */
#include "genotypes/genotype_survey.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// Below this many entries a team costs more than it saves.
constexpr double serial_entries = 1 << 18;

// At least 1 even for a zero or negative `threads`; survey_genotypes sizes its per-thread slots by
// this result.
int team_for(double entries, int threads) { return entries < serial_entries ? 1 : std::max(threads, 1); }

// colMeans() of a column: its long double sum over the observed values in row order,
// divided by their count, rounded to double.
double mean_of(long double sum, std::int64_t count) {
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(sum / static_cast<long double>(count));
}

// Whole numbers of at most this size sum exactly in a double over 2^31 rows, in any
// order.
constexpr double exact_integer = 1 << 20;

// NaN, infinities and values beyond the limit become 0.5, which keeps the integer cast defined and
// makes the comparison fail: 0.5 truncates to 0.
bool whole(double v) {
  const double bounded = std::fabs(v) <= exact_integer ? v : 0.5;
  return static_cast<double>(static_cast<std::int64_t>(bounded)) == bounded;
}

// The column in one branch-free pass: where every observed value is a small whole
// number (as genotype calls are) its plain double sum is exact, and so is colMeans'.
template <typename Entries>
void survey_column(const Entries& x, Index rows, Index j, genotype_survey& out, double& lowest, double& highest,
                   bool& seen) {
  const auto* column = x.data + j * rows;
  Index start = 0;
  while (start < rows && x.missing(column[start])) ++start;
  const std::size_t s = static_cast<std::size_t>(j);
  // A column with nothing observed keeps the constant flag of 1 set by survey_genotypes, gets NaN
  // means and leaves the thread's extremes alone.
  out.missing[s] = static_cast<double>(start);
  if (start == rows) {
    out.mean[s] = out.shifted_mean[s] = mean_of(0.0L, 0);
    return;
  }
  const double first = Entries::value(column[start]);
  double low = first, high = first, sum = 0.0;
  std::int64_t missing = start;
  bool integral = true, constant = true;
  for (Index i = start; i < rows; ++i) {
    const auto entry = column[i];
    const bool absent = x.missing(entry);
    // A missing entry stands in as the first observed value, so it cannot alter the extremes or
    // either flag; the sum adds 0 for it instead.
    const double v = absent ? first : Entries::value(entry);
    missing += absent;
    low = v < low ? v : low;
    high = v > high ? v : high;
    constant &= v == first;
    integral &= whole(v);
    sum += absent ? 0.0 : v;
  }
  const std::int64_t count = rows - missing;
  // Subtracting 1 from each of `count` values lowers the sum by `count`: observed 0, 2, 1 give
  // sums 3 and 0, hence means 1 and 0.
  long double plain = sum, shifted = static_cast<long double>(sum) - static_cast<long double>(count);
  if (!integral) {
    // The sums as R forms them, entry by entry.
    plain = 0.0L;
    shifted = 0.0L;
    for (Index i = start; i < rows; ++i) {
      const auto entry = column[i];
      if (x.missing(entry)) continue;
      const double v = Entries::value(entry);
      plain += v;
      // The difference is rounded before it is added, so for fractions this sum may differ from
      // `plain` minus the count.
      shifted += v - 1.0;
    }
  }
  if (!seen || low < lowest) lowest = low;
  if (!seen || high > highest) highest = high;
  seen = true;
  out.missing[s] = static_cast<double>(missing);
  out.constant[s] = constant ? 1 : 0;
  out.mean[s] = mean_of(plain, count);
  out.shifted_mean[s] = mean_of(shifted, count);
}

}  // namespace

template <typename Entries>
genotype_survey survey_genotypes(const Entries& x, Index rows, Index columns, int threads) {
  genotype_survey out;
  const std::size_t m = static_cast<std::size_t>(columns);
  out.missing.assign(m, 0.0);
  out.constant.assign(m, 1);
  out.mean.assign(m, 0.0);
  out.shifted_mean.assign(m, 0.0);
  const int team = team_for(static_cast<double>(rows) * static_cast<double>(columns), threads);
  std::vector<double> lowest(static_cast<std::size_t>(team), 0.0), highest(lowest.size(), 0.0);
  // Bytes rather than bool, since vector<bool> packs neighbouring flags into one word and threads
  // writing their own flag would race.
  std::vector<char> seen(lowest.size(), 0);
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
#ifdef _OPENMP
    const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
#else
    const std::size_t me = 0;
#endif
    double low = 0.0, high = 0.0;
    bool any = false;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 16)
#endif
    for (Index j = 0; j < columns; ++j) survey_column(x, rows, j, out, low, high, any);
    // Written once per thread after its last column; the running extremes stay in locals, away
    // from cache lines other threads write.
    lowest[me] = low;
    highest[me] = high;
    seen[me] = any ? 1 : 0;
  }
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // Skips threads that got no column or only wholly missing ones, whose 0.0 placeholders would
    // otherwise pass for genotypes.
    if (!seen[t]) continue;
    out.lowest = out.observed ? std::min(out.lowest, lowest[t]) : lowest[t];
    out.highest = out.observed ? std::max(out.highest, highest[t]) : highest[t];
    out.observed = true;
  }
  return out;
}

// Output column c is source column columns[c], zero-based and not range-checked, so columns may
// repeat or come in any order. `out` needs rows times columns.size() doubles.
template <typename Entries>
void take_genotypes(const Entries& x, Index rows, const std::vector<int>& columns, double shift, const double* fill,
                    double* out, int threads) {
  const Index taken = static_cast<Index>(columns.size());
  const int team = team_for(static_cast<double>(rows) * static_cast<double>(taken), threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (team > 1)
#endif
  for (Index c = 0; c < taken; ++c) {
    const auto* column = x.data + static_cast<Index>(columns[static_cast<std::size_t>(c)]) * rows;
    double* target = out + c * rows;
    // Indexed by output position, not source column, and written without the shift, so it must
    // already be on the output scale: with shift 1 an observed 2 becomes 1, while a fill of 0.25
    // stays 0.25.
    const double missing_value = fill[c];
    for (Index i = 0; i < rows; ++i) {
      const auto entry = column[i];
      target[i] = x.missing(entry) ? missing_value : Entries::value(entry) - shift;
    }
  }
}

// The template bodies live in this source file, so other units can link only against the entry
// types instantiated here; a new one needs its own pair of lines.
template genotype_survey survey_genotypes(const double_entries&, Index, Index, int);
template genotype_survey survey_genotypes(const integer_entries&, Index, Index, int);
template void take_genotypes(const double_entries&, Index, const std::vector<int>&, double, const double*, double*,
                             int);
template void take_genotypes(const integer_entries&, Index, const std::vector<int>&, double, const double*, double*,
                             int);

}  // namespace lumbra
