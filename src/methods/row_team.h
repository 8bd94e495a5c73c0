// A team of threads that share the rows of one model between them: the rows are
// split into one block per thread (t * n / T ... (t + 1) * n / T), and a sweep is a
// sequence of stages, each of which runs one task per block. A block's task is run
// by whichever thread claims it first, the calling thread included: a thread that is
// late, descheduled or asleep never holds up the sweep by more than a task it has
// already claimed. The calling thread combines the blocks' results in block order
// between stages, so a chain depends on the team size only, never on timing; with
// blocks too short to pay for a hand-over, the calling thread runs them all and no
// helper is started.
//
// Each block has its own 64-byte aligned copy of its residuals, which its tasks
// fill and write back, so no two threads ever write one cache line and every
// block's vectors start aligned, wherever the block starts. Each block also has its
// own cache lines for its results.
//
// The calling thread times its sweeps with and without the helpers and runs the
// faster way, trying the other now and then: on cores that other work shares, a
// helper descheduled inside a task would hold up every stage, and the calling thread
// alone gives the same sums. A trial of the other way covers the first eighth of a
// sweep's stages only, the rest running the preferred way, so a trial that loses
// costs little.
#ifndef LUMBRA_METHODS_ROW_TEAM_H
#define LUMBRA_METHODS_ROW_TEAM_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "memory/aligned_buffer.h"

namespace lumbra {

class row_team {
 public:
  struct row_block {
    std::int64_t start;
    std::int64_t length;
    double* residuals;  // the block's aligned copy
  };

  // One stage's task on one block. It runs on whichever thread claims it and must
  // not throw; what it reads was written by the calling thread before the stage.
  class stage_work {
   public:
    virtual void run(std::int64_t stage, std::size_t block) noexcept = 0;

   protected:
    ~stage_work() = default;
  };

  // Starts `team` - 1 helper threads (the calling thread is the first of the team)
  // for `rows` observations, unless a block would have fewer than
  // `min_rows_per_helper` rows; every block gets `result_width` doubles of results,
  // and every block starts on a multiple of `row_multiple` rows.
  row_team(std::int64_t rows, int team, std::int64_t min_rows_per_helper, std::int64_t result_width,
           std::int64_t row_multiple = 1);
  ~row_team();
  row_team(const row_team&) = delete;
  row_team& operator=(const row_team&) = delete;

  int team() const { return static_cast<int>(blocks_.size()); }
  const row_block& block(std::size_t b) const { return blocks_[b]; }
  double* results(std::size_t b) const { return results_.data() + b * result_stride_; }

  // A sweep of `stages` stages of `work` over `values` design values: begin(), then
  // run_stage(0), ..., run_stage(stages - 1), then end(). Between stages the calling
  // thread reads the results and prepares what the next stage's tasks read. The
  // values are spread evenly over the stages, the first and the last taking half a
  // share each (a dot product pass, a correction pass).
  void begin(stage_work& work, std::int64_t stages, std::int64_t values);
  // Runs stage `stage` on every block and waits until all are done.
  void run_stage(std::int64_t stage);
  void end();

 private:
  // One block's hand-over state. Padded rather than over-aligned (heap blocks are
  // only 16-byte aligned here), so the hot fields of two blocks never share a cache
  // line.
  struct block_state {
    std::atomic<std::int64_t> claimed{0};  // last task ticket taken
    std::atomic<std::int64_t> done{0};     // last task ticket finished
    char padding[112];
  };

  bool try_task(std::int64_t ticket, std::size_t b);
  void helper_loop(std::size_t self);

  // Whether this sweep hands tasks to the helpers, and what was learnt from the
  // last sweeps' times.
  bool use_helpers(std::int64_t values);
  void record_time(bool helpers, std::int64_t values, double seconds);
  double seconds_since_start() const;

  std::vector<row_block> blocks_;
  std::vector<block_state> states_;
  aligned_buffer slices_;
  aligned_buffer results_;
  std::int64_t result_stride_ = 0;

  // The sweep in progress, as the calling thread set it in begin().
  stage_work* work_ = nullptr;
  std::int64_t first_ticket_ = 0;  // ticket of stage 0
  bool helpers_joined_ = false;
  std::int64_t values_ = 0;
  std::int64_t stages_ = 0;
  // A trial ends after this many stages (the sweep's stages when it is no trial).
  std::int64_t timed_stages_ = 0;
  bool trial_ = false;
  std::chrono::steady_clock::time_point started_;

  // Seconds per design value of recent sweeps without [0] and with [1] the
  // helpers (negative: not yet measured), and the schedule of trials of the way
  // not preferred.
  bool warmed_up_ = false;
  double cost_[2] = {-1.0, -1.0};
  int sweeps_since_trial_ = 0;
  int trial_interval_ = 4;

  // Published by the calling thread: `posted` is the ticket of the newest runnable
  // stage, with the sweep's state written before it. The padding keeps it off the
  // cache lines of the fields around it.
  char padding_before_[128];
  std::atomic<std::int64_t> posted_{0};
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
