// What the sampler needs from its host between rounds of iterations, on the host's
// own thread: writing console text and noticing a user interrupt.
#ifndef LUMBRA_MCMC_CHAIN_HOST_H
#define LUMBRA_MCMC_CHAIN_HOST_H

#include <string>

namespace lumbra {

class chain_host {
 public:
  virtual ~chain_host() = default;
  virtual void write(const std::string& text) = 0;
  // Throws to end the call when the user has interrupted.
  virtual void check_interrupt() = 0;
};

}  // namespace lumbra

#endif
