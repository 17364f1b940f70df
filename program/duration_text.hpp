#pragma once
// A duration as the programs' messages write it.
#include <chrono>
#include <string>

namespace dustel::program {

/// "5 s", or "250 ms" for what is not whole seconds.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace dustel::program
