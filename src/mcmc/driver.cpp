#include "mcmc/driver.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "mcmc/chain.h"
#include "methods/block_sweep.h"
#include "methods/compact_design.h"
#include "methods/threaded_sweep.h"

namespace lumbra {
namespace {

// Chains run in rounds of about this length; between rounds R's thread writes the
// collected console text and checks for an interrupt.
constexpr std::chrono::milliseconds round_length(100);

using chain_list = std::vector<std::unique_ptr<chain>>;

// Every chain is built and its terms initialised before any chain starts.
chain_list build_chains(const model_inputs& inputs, const sweep_kernel& kernel) {
  chain_list chains(inputs.phenotypes.size());
  for (std::size_t k = 0; k < chains.size(); ++k) chains[k].reset(new chain(inputs, k, kernel));
  return chains;
}

void write_chain_text(chain_list& models, chain_host& host) {
  for (auto& model : models) {
    if (model->console.empty()) continue;
    host.write(model->console);
    model->console.clear();
  }
}

std::vector<model_result> summarise(chain_list& models) {
  std::vector<model_result> results;
  results.reserve(models.size());
  for (auto& model : models) {
    results.push_back(model->summary());
    model.reset();
  }
  return results;
}

// Gives each dense design of small integers one int8 copy, kept in `copies`, which
// every chain of the call reads in place of the doubles: the chains share memory
// bandwidth, and the copy streams an eighth of the bytes.
// With all kinds, a design of other doubles whose columns are each affine in codes
// -1, 0, 1 (marker codes centred and scaled) gets its affine codes instead, for the
// single-threaded sweeps (`threaded`: the one chain's dense sweeps are threaded and
// read the doubles); kept in `affine_copies`.
model_inputs with_compact_designs(const model_inputs& inputs, std::vector<std::vector<std::int8_t>>& copies,
                                  std::vector<std::unique_ptr<affine_codes>>& affine_copies, bool threaded) {
  model_inputs prepared = inputs;
  const bool all_kinds = inputs.all_kinds && !threaded;
  auto attach = [&copies, &affine_copies, all_kinds](design_data& design) {
    if (design.sparse || design.coded || design.rows == 0 || design.cols == 0) return;
    compact_codes copy = compact_copy(design.values, static_cast<std::int64_t>(design.rows) * design.cols);
    if (copy.values.empty()) {
      if (!all_kinds) return;
      std::unique_ptr<affine_codes> affine(new affine_codes(affine_copy(design.values, design.rows, design.cols)));
      if (affine->values.empty()) return;
      affine_copies.push_back(std::move(affine));
      design.affine = affine_copies.back().get();
      return;
    }
    copies.push_back(std::move(copy.values));
    design.compact = copies.back().data();
    design.unit_codes = copy.unit;
  };
  attach(prepared.fixed.design);
  for (term_input& random_term : prepared.random) attach(random_term.design);
  return prepared;
}

// Gives each design of codes -1 .. 2 (a compact copy, or a coded design without
// imputed calls) its packed copy, kept in `copies`, for the block sweep.
void with_packed_designs(model_inputs& inputs, std::vector<std::vector<std::uint8_t>>& copies) {
  auto attach = [&copies](design_data& design) {
    if (design.sparse) return;
    const bool coded = design.coded && !design.coded_codes.any_imputed();
    if (!coded && !design.compact) return;
    std::vector<std::uint8_t> packed = coded ? packed_copy(design.coded_codes.codes, true, design.rows, design.cols)
                                             : packed_copy(design.compact, design.unit_codes, design.rows, design.cols);
    if (packed.empty()) return;
    copies.push_back(std::move(packed));
    design.packed = copies.back().data();
  };
  attach(inputs.fixed.design);
  for (term_input& random_term : inputs.random) attach(random_term.design);
}

std::vector<model_result> fit_several(const model_inputs& original, const driver_settings& settings,
                                      chain_host& host) {
  const bool progress = settings.progress;
  const int team_size = settings.team;
  // Outlives the models, which point into it.
  std::vector<std::vector<std::int8_t>> compact_copies;
  std::vector<std::unique_ptr<affine_codes>> affine_copies;
  const model_inputs inputs = with_compact_designs(original, compact_copies, affine_copies, false);
  chain_list models = build_chains(inputs, sweep_kernel{column_kernels_for(settings.instructions), nullptr, nullptr,
                                                            block_kernels_for(settings.instructions)});
  const std::int64_t m = static_cast<std::int64_t>(models.size());
  if (progress) host.write("\nModels finished:");
  std::vector<char> ended(models.size(), 0);
  std::vector<std::int64_t> finish_order(models.size());
  std::atomic<std::int64_t> finished(0);
  std::int64_t reported = 0;
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(team_size));
  while (std::find(ended.begin(), ended.end(), 0) != ended.end()) {
    const chain_clock::time_point deadline = chain_clock::now() + round_length;
#pragma omp parallel num_threads(team_size)
    {
#ifdef _OPENMP
      const std::int64_t t = omp_get_thread_num();
      const std::int64_t team = omp_get_num_threads();
#else
      const std::int64_t t = 0;
      const std::int64_t team = 1;
#endif
      // Thread t owns models t * chunk ... (t + 1) * chunk - 1 and runs them in order.
      const std::int64_t chunk = (m + team - 1) / team;
      const std::int64_t last = std::min(m, (t + 1) * chunk);
      try {
        for (std::int64_t k = t * chunk; k < last; ++k) {
          if (ended[k]) continue;
          if (!models[k]->run(deadline)) break;
          ended[k] = 1;
          finish_order[finished.fetch_add(1)] = k;
          if (chain_clock::now() >= deadline) break;
        }
      } catch (...) {
        failures[t] = std::current_exception();
      }
    }
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
    write_chain_text(models, host);
    if (progress)
      for (const std::int64_t done = finished.load(); reported < done; ++reported)
        host.write("\n" + std::to_string(finish_order[reported]));
    host.check_interrupt();
  }
  if (progress) host.write("\n");
  return summarise(models);
}

std::vector<model_result> fit_one(const model_inputs& original, const driver_settings& settings, chain_host& host) {
  std::vector<std::vector<std::int8_t>> compact_copies;
  std::vector<std::unique_ptr<affine_codes>> affine_copies;
  std::vector<std::vector<std::uint8_t>> packed_copies;
  model_inputs inputs = with_compact_designs(original, compact_copies, affine_copies, true);
  if (settings.block_size > 0) with_packed_designs(inputs, packed_copies);
  const column_kernels passes = column_kernels_for(settings.instructions);
  // Outlive the chain, whose kernel points to them.
  std::unique_ptr<threaded_sweep> team;
  std::unique_ptr<block_sweep> blocks;
  if (!inputs.phenotypes.empty()) {
    const std::int64_t rows = inputs.phenotypes[0].length;
    if (settings.block_size > 0)
      blocks.reset(new block_sweep(rows, settings.team, settings.block_size, block_kernels_for(settings.instructions)));
    else
      team.reset(new threaded_sweep(rows, settings.team, passes));
  }
  chain_list models = build_chains(inputs, sweep_kernel{passes, team.get(), blocks.get(), block_kernels_for(settings.instructions)});
  for (auto& model : models) {
    bool ended = false;
    while (!ended) {
      ended = model->run(chain_clock::now() + round_length);
      write_chain_text(models, host);
      host.check_interrupt();
    }
  }
  return summarise(models);
}

}  // namespace

std::vector<model_result> fit_models(const model_inputs& inputs, const driver_settings& settings, chain_host& host) {
  if (inputs.phenotypes.size() > 1 || settings.requested_threads == 1) return fit_several(inputs, settings, host);
  return fit_one(inputs, settings, host);
}

}  // namespace lumbra
