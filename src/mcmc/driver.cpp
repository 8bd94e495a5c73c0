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

#include "mcmc/mcmc_model.h"
#include "methods/compact_design.h"

namespace lumbra {
namespace {

// Chains run in rounds of about this length; between rounds R's thread writes the
// collected console text and checks for an interrupt.
constexpr std::chrono::milliseconds round_length(100);

// The size of a team opened with the current default thread count.
int default_team_size() {
  int size = 1;
#ifdef _OPENMP
#pragma omp parallel
  {
#pragma omp master
    size = omp_get_num_threads();
  }
#endif
  return size;
}

template <class M>
using model_list = std::vector<std::unique_ptr<MCMC<M>>>;

// Every model is built and its terms initialised before any chain starts.
template <class M>
model_list<M> build_models(const model_inputs& inputs, int team_size) {
  model_list<M> models(inputs.phenotypes.size());
  for (std::size_t k = 0; k < models.size(); ++k) {
    models[k].reset(new MCMC<M>);
    models[k]->populate(inputs.phenotypes[k], inputs.fixed, inputs.random, inputs.control, static_cast<int>(k),
                        team_size);
    models[k]->initialize_terms();
  }
  return models;
}

template <class M>
void write_chain_text(model_list<M>& models, chain_host& host) {
  for (auto& model : models) {
    if (model->console.empty()) continue;
    host.write(model->console);
    model->console.clear();
  }
}

template <class M>
std::vector<model_result> summarise(model_list<M>& models) {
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
model_inputs with_compact_designs(const model_inputs& inputs, std::vector<std::vector<std::int8_t>>& copies) {
  model_inputs prepared = inputs;
  auto attach = [&copies](design_data& design) {
    if (design.sparse || design.rows == 0 || design.cols == 0) return;
    std::vector<std::int8_t> copy = compact_copy(design.values, static_cast<std::int64_t>(design.rows) * design.cols);
    if (copy.empty()) return;
    copies.push_back(std::move(copy));
    design.compact = copies.back().data();
  };
  attach(prepared.fixed.design);
  for (term_input& term : prepared.random) attach(term.design);
  return prepared;
}

std::vector<model_result> fit_several(const model_inputs& original, bool progress, int team_size,
                                      chain_host& host) {
  // Outlives the models, which point into it.
  std::vector<std::vector<std::int8_t>> compact_copies;
  const model_inputs inputs = with_compact_designs(original, compact_copies);
  model_list<base_methods_st> models = build_models<base_methods_st>(inputs, team_size);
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
          if (!models[k]->gibbs(deadline)) break;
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

std::vector<model_result> fit_one(const model_inputs& inputs, int team_size, chain_host& host) {
  model_list<base_methods_mp> models = build_models<base_methods_mp>(inputs, team_size);
  for (auto& model : models) {
    bool ended = false;
    while (!ended) {
      ended = model->gibbs(chain_clock::now() + round_length);
      write_chain_text(models, host);
      host.check_interrupt();
    }
  }
  return summarise(models);
}

}  // namespace

std::vector<model_result> fit_models(const model_inputs& inputs, bool progress, int threads, chain_host& host) {
  const int team_size = default_team_size();
  if (inputs.phenotypes.size() > 1 || threads == 1) return fit_several(inputs, progress, team_size, host);
  return fit_one(inputs, team_size, host);
}

}  // namespace lumbra
