#pragma once
// Intervals as the library's and the programs' messages show them.
#include <chrono>
#include <string>

namespace tuya {

/// "5 s", or "250 ms" for what is not whole seconds.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace tuya
