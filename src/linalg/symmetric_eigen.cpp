/*
 * Runs LAPACK's dsyevr on a detached thread while the caller waits in short intervals and polls.
 * Both threads hold the decomposition through a shared pointer, and its mutex guards the flags
 * that say whether the worker has finished or the caller has left. On success the caller copies
 * the results out in reverse order.
 */
#define USE_FC_LEN_T
#include "linalg/symmetric_eigen.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace lumbra {
namespace {

// Raised by a departing caller and lowered by its worker. It is atomic because each decomposition
// has its own mutex and the reader takes none.
std::atomic<int> abandoned{0};

// Everything the decomposition touches: shared by the caller and the worker, so that
// either may be the last to let go of it.
struct decomposition {
  int n = 0;
  std::vector<double> a, values, vectors, work;
  std::vector<int> support, iwork;
  int info = 0;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool left = false;
};

// With range 'A' LAPACK ignores vl, vu, il and iu.
void run(decomposition& d) {
  const char jobv = 'V', range = 'A', uplo = 'L';
  double vl = 0.0, vu = 0.0, abstol = 0.0;
  int il = 0, iu = 0, found = 0;
  int lwork = static_cast<int>(d.work.size()), liwork = static_cast<int>(d.iwork.size());
  F77_CALL(dsyevr)(&jobv, &range, &uplo, &d.n, d.a.data(), &d.n, &vl, &vu, &il, &iu, &abstol, &found,
                   d.values.data(), d.vectors.data(), &d.n, d.support.data(), d.work.data(), &lwork, d.iwork.data(),
                   &liwork, &d.info FCONE FCONE FCONE);
}

}  // namespace

int abandoned_decompositions() { return abandoned.load(); }

void symmetric_eigen(const double* a, int n, double* values, double* vectors, const std::function<void()>& poll) {
  if (n == 0) return;
  auto d = std::make_shared<decomposition>();
  d->n = n;
  const std::size_t entries = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // A copy is needed because dsyevr overwrites its input and the caller's array may be gone before
  // an abandoned worker ends.
  d->a.assign(a, a + entries);
  d->values.resize(static_cast<std::size_t>(n));
  d->vectors.resize(entries);
  d->support.resize(2 * static_cast<std::size_t>(n));
  {
    // The workspace sizes LAPACK asks for, as R's eigen() asks.
    const char jobv = 'V', range = 'A', uplo = 'L';
    double vl = 0.0, vu = 0.0, abstol = 0.0, size = 0.0;
    // Lengths of -1 make the call a query: it only stores the wanted sizes in size and isize.
    int il = 0, iu = 0, found = 0, lwork = -1, liwork = -1, isize = 0, info = 0;
    F77_CALL(dsyevr)(&jobv, &range, &uplo, &n, d->a.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
                     d->values.data(), d->vectors.data(), &n, d->support.data(), &size, &lwork, &isize, &liwork,
                     &info FCONE FCONE FCONE);
    d->work.resize(static_cast<std::size_t>(size));
    d->iwork.resize(static_cast<std::size_t>(isize));
  }
  // Capturing d by value keeps the storage alive after the caller has left.
  std::thread([d] {
    run(*d);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->done = true;
    if (d->left) --abandoned;
    d->ended.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> lock(d->mutex);
    while (!d->ended.wait_for(lock, std::chrono::milliseconds(20), [&] { return d->done; })) {
      // Polling without the lock lets the worker record its end meanwhile.
      lock.unlock();
      try {
        poll();
      } catch (...) {
        lock.lock();
        // A worker that finished during the poll will not lower the count any more, so it must not
        // be raised.
        if (!d->done) {
          d->left = true;
          ++abandoned;
        }
        throw;
      }
      lock.lock();
    }
  }
  // The worker stores its results before it sets done under the mutex, so they can be read here
  // without the lock.
  if (d->info != 0)
    throw std::runtime_error("the eigendecomposition failed (LAPACK dsyevr error code " + std::to_string(d->info) +
                             ")");
  // Decreasing order, as eigen() gives it.
  std::reverse_copy(d->values.begin(), d->values.end(), values);
  const std::size_t rows = static_cast<std::size_t>(n);
  // For n = 3, output column 0 comes from entries 6 to 8, the last column LAPACK wrote.
  for (std::size_t k = 0; k < rows; ++k)
    std::copy(d->vectors.begin() + static_cast<std::ptrdiff_t>((rows - 1 - k) * rows),
              d->vectors.begin() + static_cast<std::ptrdiff_t>((rows - k) * rows), vectors + k * rows);
}

}  // namespace lumbra
