// Text for R's console. Call only from R's thread (thread 0 of a team).
#ifndef LUMBRA_INTERFACE_CONSOLE_H
#define LUMBRA_INTERFACE_CONSOLE_H

#include <string>

namespace lumbra {

void console_write(const std::string& text);

}  // namespace lumbra

#endif
