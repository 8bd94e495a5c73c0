#include "interface/kernel_choice.h"

#include <cstdlib>
#include <cstring>

#include "interface/failure.h"

namespace lumbra {

product_settings product_settings_for(int threads) {
  product_settings settings;
  settings.threads = threads;
  const char* portable = std::getenv("LUMBRA_PORTABLE_KERNELS");
  const bool force_portable = portable != nullptr && *portable != '\0' && std::strcmp(portable, "0") != 0;
  settings.instructions = force_portable ? kernels::instruction_set::portable : kernels::best_available();
  settings.between_slices = [] { check_interrupt(); };
  return settings;
}

}  // namespace lumbra
