#include "methods/row_team.h"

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

// Sweeps smaller than this many design values (a term of a few columns) are not
// timed: their cost is the hand-overs, not a measure of the blocks' work.
constexpr std::int64_t min_timed_values = 100000;

// A trial of the way not preferred covers this share of a sweep's stages, when the
// sweep has at least this many.
constexpr std::int64_t trial_share = 8;
constexpr std::int64_t min_trial_stages = 4;

// Doubles per 64-byte line.
constexpr std::int64_t line_doubles = 8;

std::int64_t whole_lines(std::int64_t count) { return (count + line_doubles - 1) / line_doubles * line_doubles; }

}  // namespace

row_team::row_team(std::int64_t rows, int team, std::int64_t min_rows_per_helper, std::int64_t result_width,
                   std::int64_t row_multiple)
    : states_(static_cast<std::size_t>(team > 0 ? team : 1)) {
  const std::int64_t T = static_cast<std::int64_t>(states_.size());
  const std::int64_t m = row_multiple > 0 ? row_multiple : 1;
  auto start_of = [&](std::int64_t t) { return t * rows / T / m * m; };
  blocks_.resize(states_.size());
  std::int64_t slice_doubles = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    const std::int64_t start = start_of(t);
    const std::int64_t end = t == T - 1 ? rows : start_of(t + 1);
    blocks_[static_cast<std::size_t>(t)] = {start, end - start, nullptr};
    slice_doubles += whole_lines(end - start);
  }
  slices_ = aligned_buffer(static_cast<std::size_t>(slice_doubles > 0 ? slice_doubles : 1));
  double* slice = slices_.data();
  for (row_block& block : blocks_) {
    block.residuals = slice;
    slice += whole_lines(block.length);
  }
  result_stride_ = whole_lines(result_width > 0 ? result_width : 1);
  results_ = aligned_buffer(static_cast<std::size_t>(result_stride_ * T));
  if (rows / T < min_rows_per_helper) return;
  try {
    for (std::size_t t = 1; t < states_.size(); ++t) helpers_.emplace_back(&row_team::helper_loop, this, t);
  } catch (...) {
    stopping_.store(true);
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    throw;
  }
}

row_team::~row_team() {
  {
    std::lock_guard<std::mutex> guard(sleep_lock_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

// A claimed task keeps the sweep's state in place until it is done, so it is read
// only after the claim.
bool row_team::try_task(std::int64_t ticket, std::size_t b) {
  block_state& slot = states_[b];
  std::int64_t expected = ticket - 1;
  if (slot.claimed.load(std::memory_order_relaxed) != expected ||
      !slot.claimed.compare_exchange_strong(expected, ticket, std::memory_order_acq_rel))
    return false;
  work_->run(ticket - first_ticket_, b);
  slot.done.store(ticket, std::memory_order_release);
  return true;
}

void row_team::helper_loop(std::size_t self) {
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
bool row_team::use_helpers(std::int64_t values) {
  trial_ = false;
  if (helpers_.empty()) return false;
  if (values < min_timed_values) return cost_[0] < 0.0 || cost_[1] < 0.0 || cost_[1] <= cost_[0];
  if (cost_[1] < 0.0) return true;
  trial_ = true;
  if (cost_[0] < 0.0) return false;
  const bool preferred = cost_[1] <= cost_[0];
  if (++sweeps_since_trial_ < trial_interval_) {
    trial_ = false;
    return preferred;
  }
  sweeps_since_trial_ = 0;
  if (trial_interval_ < 64) trial_interval_ *= 2;
  return !preferred;
}

void row_team::record_time(bool helpers, std::int64_t values, double seconds) {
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

double row_team::seconds_since_start() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void row_team::begin(stage_work& work, std::int64_t stages, std::int64_t values) {
  helpers_joined_ = use_helpers(values);
  values_ = values;
  stages_ = stages;
  timed_stages_ = trial_ && stages >= trial_share * min_trial_stages ? stages / trial_share : stages;
  started_ = std::chrono::steady_clock::now();
  work_ = &work;
  first_ticket_ = next_ticket_;
  next_ticket_ += stages;
}

void row_team::run_stage(std::int64_t stage) {
  const std::size_t B = states_.size();
  const std::int64_t ticket = first_ticket_ + stage;
  // The trial is over: its stages' share of the sweep's values is timed, and the
  // rest runs the preferred way. Every task of the stages before is done.
  if (stage == timed_stages_ && timed_stages_ < stages_) {
    const double share = (static_cast<double>(timed_stages_) - 0.5) / static_cast<double>(stages_ - 1);
    record_time(helpers_joined_, static_cast<std::int64_t>(share * static_cast<double>(values_)),
                seconds_since_start());
    helpers_joined_ = !helpers_joined_;
  }
  // Without the helpers the ticket is not posted: they never see it, and every
  // claim below succeeds on this thread. A helper asleep is woken at any stage, as
  // one that fell asleep during a long stage would otherwise sit out the next ones.
  if (helpers_joined_) {
    posted_.store(ticket, std::memory_order_seq_cst);
    if (sleepers_.load() > 0) {
      { std::lock_guard<std::mutex> guard(sleep_lock_); }
      wake_.notify_all();
    }
  }
  for (std::size_t b = 0; b < B; ++b) try_task(ticket, b);
  for (std::size_t b = 0; b < B; ++b) wait_done(states_[b].done, ticket);
}

void row_team::end() {
  if (timed_stages_ == stages_) record_time(helpers_joined_, values_, seconds_since_start());
}

}  // namespace lumbra
