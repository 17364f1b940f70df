#pragma once
// Where the build put the programs that the end-to-end tests run.
#include <string>

namespace dustel::test {

inline const std::string DUSTEL = std::string(DUSTEL_BIN_DIR) + "/dustel";
inline const std::string DUSTELCTL = std::string(DUSTEL_BIN_DIR) + "/dustelctl";
inline const std::string DUSTELD = std::string(DUSTEL_BIN_DIR) + "/dusteld";
inline const std::string DUSTEL_SIM = std::string(DUSTEL_BIN_DIR) + "/dustel-sim";
inline const std::string DUSTEL_SETUP = std::string(DUSTEL_BIN_DIR) + "/dustel-setup";

}  // namespace dustel::test
