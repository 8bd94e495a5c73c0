// Fits one mixed model per phenotype. Several phenotypes (or one thread): every
// chain on its own thread, chains spread over one team in contiguous blocks. One
// phenotype on several threads: one chain whose dense sweeps are threaded.
#ifndef LUMBRA_MCMC_DRIVER_H
#define LUMBRA_MCMC_DRIVER_H

#include <vector>

#include "mcmc/chain_host.h"
#include "mcmc/model_inputs.h"
#include "mcmc/model_results.h"
#include "linalg/kernels.h"

namespace lumbra {

struct driver_settings {
  bool progress = false;
  int requested_threads = 1;  // as the caller gave it: chooses the plan
  int team = 1;               // threads the plan uses, at least 1
  // One phenotype on several threads: > 0 hands over once per block of this many
  // coefficients (the block sweep), 0 once per coefficient (the threaded sweep).
  int block_size = 0;
  kernels::instruction_set instructions = kernels::instruction_set::portable;
};

// Chains are destroyed before this returns.
std::vector<model_result> fit_models(const model_inputs& inputs, const driver_settings& settings, chain_host& host);

}  // namespace lumbra

#endif
