/*
 * Prints text to R's console and flushes it at once; the "%s" format keeps percent signs in the
 * text literal.
 */
#include "interface/console.h"

#include "interface/r_api.h"
#include <R_ext/Print.h>

namespace lumbra {

void console_write(const std::string& text) {
  Rprintf("%s", text.c_str());
  R_FlushConsole();
}

}  // namespace lumbra
