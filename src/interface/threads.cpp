#include "interface/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "eigen.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include "interface/convert.h"

namespace lumbra {
namespace {

constexpr int threads_per_processor = 4;

// The stack size OpenMP gives its threads: OMP_STACKSIZE (or GOMP_STACKSIZE) when
// set, else the system's default for a new thread.
std::size_t team_stack_size(const pthread_attr_t& defaults) {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') continue;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (!(value > 0)) continue;
    double unit = 1024;
    while (end && *end == ' ') ++end;
    switch (end ? (*end | 0x20) : 0) {
      case 'b': unit = 1; break;
      case 'm': unit = 1024.0 * 1024; break;
      case 'g': unit = 1024.0 * 1024 * 1024; break;
      default: break;
    }
    return static_cast<std::size_t>(std::min(value * unit, 1e15));
  }
  std::size_t size = 0;
  pthread_attr_getstacksize(&defaults, &size);
  return size;
}

// Threads that start, wait until every one of them exists, and end: proof that the
// system runs `count` more threads at once, asked of the system before OpenMP is.
class thread_probe {
 public:
  // Returns how many of `count` threads could be created (all of them on success).
  int run(int count) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    pthread_attr_setstacksize(&attributes, team_stack_size(attributes));
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(count));
    pthread_mutex_lock(&lock_);
    for (int k = 0; k < count; ++k) {
      pthread_t thread;
      if (pthread_create(&thread, &attributes, &thread_probe::wait, this) != 0) break;
      started.push_back(thread);
    }
    release_ = true;
    pthread_cond_broadcast(&released_);
    pthread_mutex_unlock(&lock_);
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return static_cast<int>(started.size());
  }

 private:
  static void* wait(void* data) {
    thread_probe* probe = static_cast<thread_probe*>(data);
    pthread_mutex_lock(&probe->lock_);
    while (!probe->release_) pthread_cond_wait(&probe->released_, &probe->lock_);
    pthread_mutex_unlock(&probe->lock_);
    return nullptr;
  }

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t released_ = PTHREAD_COND_INITIALIZER;
  bool release_ = false;
};

// The default in force when the library was loaded (OMP_NUM_THREADS may set it
// above most_threads()); restoring it is always allowed.
const int default_at_load = max_threads();

// The largest team proven to start; a larger one is probed once first.
int proven_team = 1;

void require_team_starts(int team) {
  if (team <= proven_team) return;
  const int started = thread_probe().run(team - 1) + 1;
  if (started < team)
    throw std::runtime_error("`threads` is " + std::to_string(team) + " but the system could start only " +
                             std::to_string(started) + " threads at once; ask for fewer threads");
  proven_team = team;
}

}  // namespace

int most_threads() {
#ifdef _OPENMP
  const long long by_processors = static_cast<long long>(std::max(1, omp_get_num_procs())) * threads_per_processor;
  return static_cast<int>(std::max(1LL, std::min<long long>(by_processors, omp_get_thread_limit())));
#else
  return 1;
#endif
}

int apply_thread_count(SEXP threads, eigen_threads mode) {
  const int requested = as_int(threads);
  const int team = std::min(requested > 0 ? requested : 1, most_threads());
  require_team_starts(team);
#ifdef _OPENMP
  omp_set_num_threads(team);
#endif
  if (mode == eigen_threads::products) {
    Eigen::setNbThreads(requested > 0 ? team : requested);
  } else {
    Eigen::initParallel();
    Eigen::setNbThreads(1);
  }
  return team;
}

int max_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

void set_default_team_size(int team) {
  const int largest = std::max(most_threads(), default_at_load);
  if (team < 1 || team > largest)
    throw std::invalid_argument("`team` is " + (team == NA_INTEGER ? std::string("NA") : std::to_string(team)) +
                                "; it must lie in 1.." + std::to_string(largest));
#ifdef _OPENMP
  omp_set_num_threads(team);
#endif
}

}  // namespace lumbra
