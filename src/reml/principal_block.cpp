#include "reml/principal_block.h"

namespace lumbra {

void copy_principal_block(const double* a, int lda, const std::vector<int>& rows, double* out, int threads) {
  const long long n = static_cast<long long>(rows.size());
  const long long ld = lda;
  const int* index = rows.data();
  (void)threads;
  // Columns shrink down the triangle: handed out a few at a time.
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads) if (threads > 1)
  for (long long j = 0; j < n; ++j) {
    const double* column = a + index[j] * ld;
    double* target = out + j * n;
    for (long long i = j; i < n; ++i) target[i] = column[index[i]];
  }
}

}  // namespace lumbra
