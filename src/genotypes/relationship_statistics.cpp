#include "genotypes/relationship_statistics.h"

#include <algorithm>
#include <stdexcept>

#include "genotypes/code_cross_product.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// Entries below which a team costs more than it saves.
constexpr Index serial_entries = Index(1) << 16;

int team_for(Index entries, int threads) { return entries < serial_entries ? 1 : std::max(threads, 1); }

#ifdef __SIZEOF_INT128__
using wide = __int128;

// One rank-one corrected entry: scale * S_ik - step * (u_i + u_k) + constant, every
// term exact; the bounds (|S| <= 4m, n < 2^31) keep it far inside 127 bits.
struct corrected_product {
  wide scale, step, constant, denominator;
  std::vector<std::int64_t> u;
};

void finish(double* data, Index n, const corrected_product& form, double lambda, int threads) {
  const double denominator = static_cast<double>(form.denominator);
  const double keep = 1.0 - lambda;
  const int team = team_for(n * n, threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (team > 1)
#endif
  for (Index k = 0; k < n; ++k) {
    double* column = data + k * n;
    const wide u_k = form.u[static_cast<std::size_t>(k)];
    // Both triangles: the formula is symmetric in i and k term by term, so the two
    // are the same bits, and no serial mirror is needed.
    for (Index i = 0; i < n; ++i) {
      const wide s = static_cast<std::int64_t>(column[i]);
      const wide numerator = form.scale * s - form.step * (form.u[static_cast<std::size_t>(i)] + u_k) + form.constant;
      column[i] = (static_cast<double>(numerator) / denominator) * keep;
    }
  }
  for (Index i = 0; i < n; ++i) data[i * n + i] += lambda;
}
#endif

}  // namespace

genotype_statistics statistics_of(const genotype_codes& codes, const product_settings& settings) {
  genotype_statistics statistics;
  statistics.form = codes.form();
  statistics.cross = code_cross_product(codes, settings);
  statistics.column_sums = codes.column_sums;
  statistics.column_squares = codes.column_squares;
  if (codes.form() != code_form::dominance) return statistics;
  statistics.dominance_rows.assign(static_cast<std::size_t>(codes.rows()), 0);
  add_dominance_rows(codes, codes.rows(), settings.threads, statistics.dominance_rows);
  return statistics;
}

void add_dominance_rows(const genotype_codes& codes, Index individuals, int threads, std::vector<std::int64_t>& rows) {
  const Index n = codes.rows(), m = codes.columns();
  const std::int64_t n2 = static_cast<std::int64_t>(individuals) * individuals;
  std::vector<std::int64_t> e(static_cast<std::size_t>(m));
  for (Index j = 0; j < m; ++j) {
    const std::int64_t c = codes.column_sums[static_cast<std::size_t>(j)];
    e[static_cast<std::size_t>(j)] = n2 - c * c;
  }
  const int team = team_for(n * m / 64, threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index i = 0; i < n; ++i) {
    const std::int8_t* h = codes.row(i);
    std::int64_t sum = 0;
    for (Index j = 0; j < m; ++j) sum += h[j] * e[static_cast<std::size_t>(j)];
    rows[static_cast<std::size_t>(i)] += sum;
  }
}

bool exact_relationships_available() {
#ifdef __SIZEOF_INT128__
  return true;
#else
  return false;
#endif
}

Eigen::MatrixXd relationship_from_statistics(genotype_statistics statistics, relationship_kind kind, double lambda,
                                             int threads) {
  const code_form needed = kind == relationship_kind::dominance ? code_form::dominance : code_form::genotype;
  if (statistics.form != needed)
    throw std::invalid_argument("relationship statistics: the cross product is not of the codes this matrix needs");
  if (statistics.cross.cols() != statistics.cross.rows())
    throw std::invalid_argument("relationship statistics: the sizes of the cross product and the per-marker or per-individual sums do not match");
  Eigen::MatrixXd S = std::move(statistics.cross);
  relationship_in_place(statistics, S.data(), S.rows(), kind, lambda, threads);
  return S;
}

void relationship_in_place(genotype_statistics& statistics, double* cross, Index n, relationship_kind kind,
                           double lambda, int threads) {
  const code_form needed = kind == relationship_kind::dominance ? code_form::dominance : code_form::genotype;
  if (statistics.form != needed)
    throw std::invalid_argument("relationship statistics: the cross product is not of the codes this matrix needs");
  if (statistics.column_squares.size() != statistics.column_sums.size() ||
      (kind == relationship_kind::dominance && statistics.dominance_rows.size() != static_cast<std::size_t>(n)))
    throw std::invalid_argument("relationship statistics: the sizes of the cross product and the per-marker or per-individual sums do not match");
#ifdef __SIZEOF_INT128__
  const wide m = static_cast<wide>(statistics.column_sums.size());
  const wide nn = static_cast<wide>(n) * n;
  corrected_product form;
  if (kind == relationship_kind::dominance) {
    // D^2 H H' = D^2 S - D (b 1' + 1 b') + E2 1 1' and D^2 s = D E1 - E2, with
    // E1 = sum e_j, E2 = sum e_j^2: H H' / s is their quotient.
    const wide D = 2 * nn;
    wide E1 = 0, E2 = 0;
    for (const std::int64_t c : statistics.column_sums) {
      const wide e = nn - static_cast<wide>(c) * c;
      E1 += e;
      E2 += e * e;
    }
    form.scale = D * D;
    form.step = D;
    form.constant = E2;
    form.denominator = D * E1 - E2;
    form.u = std::move(statistics.dominance_rows);
  } else {
    // n^2 C C' = n^2 S - n (a 1' + 1 a') + q 1 1', a = S 1 = X c, q = c'c.
    wide q = 0;
    for (const std::int64_t c : statistics.column_sums) q += static_cast<wide>(c) * c;
    form.u.assign(static_cast<std::size_t>(n), 0);
    for (Index k = 0; k < n; ++k) {
      std::int64_t sum = 0;
      const double* column = cross + k * n;
      for (Index i = 0; i < n; ++i) sum += static_cast<std::int64_t>(column[i]);
      form.u[static_cast<std::size_t>(k)] = sum;
    }
    form.step = n;
    form.constant = q;
    if (kind == relationship_kind::genomic) {
      // s = (n sum_j sum_i x_ij^2 - q) / (n (n - 1)), so C C' / s = N (n - 1) / (n (n T - q)).
      wide squares = 0;
      for (const std::int64_t v : statistics.column_squares) squares += v;
      form.scale = nn * (n - 1);
      form.step *= n - 1;
      form.constant *= n - 1;
      form.denominator = static_cast<wide>(n) * (n * squares - q);
    } else {
      // s = (m n^2 - q) / (2 n^2), so Z Z' / s = 2 N / (m n^2 - q).
      form.scale = 2 * nn;
      form.step *= 2;
      form.constant *= 2;
      form.denominator = m * nn - q;
    }
  }
  finish(cross, n, form, lambda, threads);
#else
  (void)cross;
  (void)n;
  (void)lambda;
  (void)threads;
  throw std::logic_error("relationship statistics: exact arithmetic is not built on this platform");
#endif
}

}  // namespace lumbra
