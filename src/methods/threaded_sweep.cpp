#include "methods/threaded_sweep.h"

#include <chrono>
#include <cstring>

#include "methods/sweep.h"

namespace lumbra {
namespace {

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waiting for a task another thread has claimed and is running: spin briefly, then
// give the core away, more and more patiently, so a descheduled holder can finish.
void wait_done(const std::atomic<std::int64_t>& done, std::int64_t ticket) {
  for (int round = 0; done.load(std::memory_order_acquire) < ticket; ++round) {
    if (round < 2000)
      pause();
    else if (round < 2100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// Below this many rows per block a hand-over between threads costs more than the
// block's work: the calling thread then runs every block itself, which gives the
// same sums (blocks and their order are unchanged) at the speed of one thread.
constexpr std::int64_t min_rows_per_helper = 5000;

// Sweeps smaller than this many design values (a term of a few columns) are not
// timed: their cost is the hand-overs, not a measure of the blocks' work.
constexpr std::int64_t min_timed_values = 100000;

// Doubles per 64-byte line.
constexpr std::int64_t line_doubles = 8;

std::int64_t whole_lines(std::int64_t count) { return (count + line_doubles - 1) / line_doubles * line_doubles; }

}  // namespace

threaded_sweep::threaded_sweep(std::int64_t rows, int team, const column_kernels& passes)
    : states_(static_cast<std::size_t>(team > 0 ? team : 1)), passes_(passes) {
  const std::int64_t T = static_cast<std::int64_t>(states_.size());
  blocks_.resize(states_.size());
  std::int64_t slice_doubles = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    const std::int64_t start = t * rows / T;
    const std::int64_t end = t == T - 1 ? rows : (t + 1) * rows / T;
    blocks_[static_cast<std::size_t>(t)] = {start, end - start, nullptr};
    slice_doubles += whole_lines(end - start);
  }
  slices_ = aligned_buffer(static_cast<std::size_t>(slice_doubles > 0 ? slice_doubles : 1));
  double* slice = slices_.data();
  for (row_block& block : blocks_) {
    block.residuals = slice;
    slice += whole_lines(block.length);
  }
  if (rows / T < min_rows_per_helper) return;
  try {
    for (std::size_t t = 1; t < states_.size(); ++t) helpers_.emplace_back(&threaded_sweep::helper_loop, this, t);
  } catch (...) {
    stopping_.store(true);
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    throw;
  }
}

threaded_sweep::~threaded_sweep() {
  {
    std::lock_guard<std::mutex> guard(sleep_lock_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void threaded_sweep::run_task(const sweep_state& state, std::int64_t stage, std::size_t b, double delta) {
  const row_block& block = blocks_[b];
  double* e = block.residuals;
  const std::size_t bytes = static_cast<std::size_t>(block.length) * sizeof(double);
  if (stage == 0 && bytes > 0) std::memcpy(e, state.residuals + block.start, bytes);
  double partial = 0.0;
  auto run = [&](const auto* design, const auto& passes) {
    const auto* column = design + (stage - 1) * state.rows + block.start;
    if (stage == 0)
      partial = passes.dot(design + block.start, e, block.length);
    else if (stage < state.columns)
      partial = passes.correct_dot(delta, column, column + state.rows, e, block.length);
    else
      passes.correct(delta, column, e, block.length);
  };
  if (state.codes)
    run(static_cast<const std::int8_t*>(state.design), state.unit_codes ? passes_.unit_codes : passes_.codes);
  else
    run(static_cast<const double*>(state.design), passes_.doubles);
  if (stage == state.columns && bytes > 0) std::memcpy(state.residuals + block.start, e, bytes);
  states_[b].partial = partial;
}

// A claimed task keeps the sweep's state and factor in place until it is done, so
// they are read only after the claim.
bool threaded_sweep::try_task(std::int64_t ticket, std::size_t b) {
  block_state& slot = states_[b];
  std::int64_t expected = ticket - 1;
  if (slot.claimed.load(std::memory_order_relaxed) != expected ||
      !slot.claimed.compare_exchange_strong(expected, ticket, std::memory_order_acq_rel))
    return false;
  const sweep_state state = state_;
  run_task(state, ticket - state.first_ticket, b, delta_.load(std::memory_order_relaxed));
  slot.done.store(ticket, std::memory_order_release);
  return true;
}

void threaded_sweep::helper_loop(std::size_t self) {
  const std::size_t B = states_.size();
  std::int64_t seen = 0;
  int idle = 0;
  while (!stopping_.load(std::memory_order_acquire)) {
    const std::int64_t ticket = posted_.load(std::memory_order_acquire);
    if (ticket > seen) {
      for (std::size_t k = 0; k < B; ++k) try_task(ticket, (self + k) % B);
      seen = ticket;
      idle = 0;
      continue;
    }
    // Nothing new: spin briefly, then yield, then sleep until the next sweep starts
    // (or a short time-out, after which it sleeps again without spinning), so an idle
    // helper never takes a core from the thread it waits for.
    if (idle < 2000) {
      ++idle;
      pause();
    } else if (idle < 2050) {
      ++idle;
      std::this_thread::yield();
    } else {
      sleepers_.fetch_add(1);
      {
        std::unique_lock<std::mutex> guard(sleep_lock_);
        if (!stopping_.load() && posted_.load() <= seen)
          wake_.wait_for(guard, std::chrono::milliseconds(1));
      }
      sleepers_.fetch_sub(1);
    }
  }
}

// The preferred way is the one with the lower recent cost (the mean of its last
// time and its earlier cost, so one lucky or unlucky sweep does not flip it); the
// other is tried after 4, 8, ... 64 sweeps while the preference holds, so a change
// of load is noticed and a slow way costs at most one sweep in a while. The first
// timed sweep only warms up (helpers just started, residual copies first touched).
bool threaded_sweep::use_helpers(std::int64_t values) {
  if (helpers_.empty()) return false;
  if (values < min_timed_values) return cost_[0] < 0.0 || cost_[1] < 0.0 || cost_[1] <= cost_[0];
  if (cost_[1] < 0.0) return true;
  if (cost_[0] < 0.0) return false;
  const bool preferred = cost_[1] <= cost_[0];
  if (++sweeps_since_trial_ < trial_interval_) return preferred;
  sweeps_since_trial_ = 0;
  if (trial_interval_ < 64) trial_interval_ *= 2;
  return !preferred;
}

void threaded_sweep::record_time(bool helpers, std::int64_t values, double seconds) {
  if (helpers_.empty() || values < min_timed_values) return;
  if (!warmed_up_) {
    warmed_up_ = true;
    return;
  }
  const bool preferred_before = cost_[1] >= 0.0 && cost_[0] >= 0.0 && cost_[1] <= cost_[0];
  double& cost = cost_[helpers ? 1 : 0];
  const double per_value = seconds / static_cast<double>(values);
  cost = cost < 0.0 ? per_value : 0.5 * (cost + per_value);
  const bool preferred_after = cost_[1] >= 0.0 && cost_[0] >= 0.0 && cost_[1] <= cost_[0];
  if (preferred_after != preferred_before) {
    trial_interval_ = 4;
    sweeps_since_trial_ = 0;
  }
}

void threaded_sweep::sweep(const dense_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                           double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
                           const inclusion_state* selection) {
  const std::int64_t columns = X.cols();
  if (columns == 0) return;
  const std::size_t B = states_.size();
  const std::int64_t values = columns * X.rows();
  const bool helpers = use_helpers(values);
  const auto started = std::chrono::steady_clock::now();
  sweep_state state;
  state.codes = X.compact != nullptr;
  state.unit_codes = X.unit_codes;
  state.design = state.codes ? static_cast<const void*>(X.compact) : static_cast<const void*>(X.data());
  state.rows = X.rows();
  state.columns = columns;
  state.residuals = residuals;
  state.first_ticket = next_ticket_;
  next_ticket_ += columns + 1;
  state_ = state;
  double delta = 0.0;
  for (std::int64_t stage = 0; stage <= columns; ++stage) {
    const std::int64_t ticket = state.first_ticket + stage;
    delta_.store(delta, std::memory_order_relaxed);
    // Without the helpers the ticket is not posted: they never see it, and every
    // claim below succeeds on this thread.
    if (helpers) {
      posted_.store(ticket, std::memory_order_seq_cst);
      if (stage == 0 && sleepers_.load() > 0) {
        { std::lock_guard<std::mutex> guard(sleep_lock_); }
        wake_.notify_all();
      }
    }
    for (std::size_t b = 0; b < B; ++b) try_task(ticket, b);
    for (std::size_t b = 0; b < B; ++b) wait_done(states_[b].done, ticket);
    if (stage == columns) break;
    double r = states_[0].partial;
    for (std::size_t b = 1; b < B; ++b) r += states_[b].partial;
    delta = draw_coefficient(r, xtx[stage], estimates[stage], variances[stage], s2e, rng, selection, stage);
  }
  record_time(helpers, values,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace lumbra
