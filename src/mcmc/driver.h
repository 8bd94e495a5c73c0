// Fits one mixed model per phenotype. Several phenotypes (or one thread): every
// model on the single-threaded kernel, chains spread over one team in contiguous
// blocks. One phenotype on several threads: the threaded kernel.
#ifndef LUMBRA_MCMC_DRIVER_H
#define LUMBRA_MCMC_DRIVER_H

#include <vector>

#include "mcmc/chain_host.h"
#include "mcmc/model_inputs.h"
#include "mcmc/model_results.h"

namespace lumbra {

// `threads` is the thread count as the caller gave it; the OpenMP default team
// size has already been set from it. Models are destroyed before this returns.
std::vector<model_result> fit_models(const model_inputs& inputs, bool progress, int threads, chain_host& host);

}  // namespace lumbra

#endif
