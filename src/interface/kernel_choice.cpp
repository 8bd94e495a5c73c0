#include "interface/kernel_choice.h"

#include <cstdlib>
#include <cstring>

#include "interface/failure.h"

namespace lumbra {

kernels::instruction_set instructions_for_call() {
  const char* portable = std::getenv("LUMBRA_PORTABLE_KERNELS");
  const bool force_portable = portable != nullptr && *portable != '\0' && std::strcmp(portable, "0") != 0;
  return force_portable ? kernels::instruction_set::portable : kernels::best_available();
}

product_settings product_settings_for(int threads) {
  product_settings settings;
  settings.threads = threads;
  settings.instructions = instructions_for_call();
  settings.between_slices = [] { check_interrupt(); };
  return settings;
}

}  // namespace lumbra
