// The sweep of one model on several threads. The rows are split into one block per
// thread (t * n / T ... (t + 1) * n / T); per column every block forms its partial
// dot product, the calling thread adds them in block order, draws, and posts the
// residual factor. A block's work for a column (correcting the previous column,
// then the dot product of this one) is a task that whichever thread claims it first
// runs, the calling thread included: a thread that is late, descheduled or asleep
// never holds up the sweep by more than a task it has already claimed. The sums
// meet in block order whoever formed them, so the chain depends on the team size
// only, never on timing; with blocks too short to pay for a hand-over, the calling
// thread runs them all and no helper is started.
//
// Each block sweeps its own 64-byte aligned copy of its residuals, taken when the
// sweep starts and written back when it ends, so no two threads ever write one
// cache line and every block's vectors start aligned, wherever the block starts.
// The calling thread also times its sweeps with and without the helpers and runs
// the faster way, trying the other now and then: on cores that other work shares, a
// helper descheduled inside a task would hold up every column, and the calling
// thread alone gives the same sums.
#ifndef LUMBRA_METHODS_THREADED_SWEEP_H
#define LUMBRA_METHODS_THREADED_SWEEP_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "methods/column_sweep.h"
#include "methods/design_views.h"
#include "methods/sampler.h"
#include "methods/sweep.h"
#include "memory/aligned_buffer.h"

namespace lumbra {

class threaded_sweep {
 public:
  // Starts `team` - 1 helper threads (the calling thread is the first of the team)
  // for a model of `rows` observations.
  threaded_sweep(std::int64_t rows, int team, const column_kernels& passes);
  ~threaded_sweep();
  threaded_sweep(const threaded_sweep&) = delete;
  threaded_sweep& operator=(const threaded_sweep&) = delete;

  int team() const { return static_cast<int>(blocks_.size()); }

  // One sweep over the columns of X, on the calling thread and the helpers.
  void sweep(const dense_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
             const Eigen::VectorXd& variances, double s2e, sampler& rng,
             const inclusion_state* selection = nullptr);

 private:
  struct row_block {
    std::int64_t start;
    std::int64_t length;
    double* residuals;  // the block's aligned copy
  };
  // One block's hand-over state. Padded rather than over-aligned (heap blocks are
  // only 16-byte aligned here), so the hot fields of two blocks never share a cache
  // line.
  struct block_state {
    std::atomic<std::int64_t> claimed{0};  // last task ticket taken
    std::atomic<std::int64_t> done{0};     // last task ticket finished
    double partial = 0.0;                  // its dot product
    char padding[104];
  };
  // What the helpers read of the sweep in progress.
  struct sweep_state {
    const void* design = nullptr;
    bool codes = false;
    bool unit_codes = false;  // codes all -1, 0, 1
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    double* residuals = nullptr;
    std::int64_t first_ticket = 0;  // ticket of stage 0
  };

  // Stage s of a sweep: correct column s - 1 by `delta` (s > 0), then form the dot
  // product with column s (s < columns), on block b.
  void run_task(const sweep_state& state, std::int64_t stage, std::size_t b, double delta);
  bool try_task(std::int64_t ticket, std::size_t b);
  void helper_loop(std::size_t self);

  // Whether this sweep hands tasks to the helpers, and what was learnt from the
  // last sweeps' times.
  bool use_helpers(std::int64_t values);
  void record_time(bool helpers, std::int64_t values, double seconds);

  std::vector<row_block> blocks_;
  std::vector<block_state> states_;
  column_kernels passes_;
  aligned_buffer slices_;

  // Seconds per design value of recent sweeps without [0] and with [1] the
  // helpers (negative: not yet measured), and the schedule of trials of the way
  // not preferred.
  bool warmed_up_ = false;
  double cost_[2] = {-1.0, -1.0};
  int sweeps_since_trial_ = 0;
  int trial_interval_ = 4;

  // Published by the calling thread: `posted` is the ticket of the newest runnable
  // stage, with `state_` and `delta_` written before it. The padding keeps them off
  // the cache lines of the fields around them.
  char padding_before_[128];
  std::atomic<std::int64_t> posted_{0};
  sweep_state state_;
  std::atomic<double> delta_{0.0};
  char padding_after_[128];
  std::int64_t next_ticket_ = 1;

  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::mutex sleep_lock_;
  std::condition_variable wake_;
  std::vector<std::thread> helpers_;
};

}  // namespace lumbra

#endif
