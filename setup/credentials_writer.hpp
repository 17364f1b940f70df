#pragma once
// The credentials file that dustel, dustelctl and dusteld read, written for one device of the
// cloud's list. It is written whole or not at all (a temporary file in the same directory,
// synced, renamed into place, the directory synced) and readable by its owner alone: dusteld
// refuses a credentials file that others may read.
#include <stdexcept>
#include <string>
#include <string_view>

#include "setup/lan_merge.hpp"

namespace dustel::setup {

/// The file's lines for `device`: a comment naming it, device_id, ip (the address heard, else
/// auto), local_code, and version when it announced one that the programs speak. A device
/// without a local key, or with an id or key that the file cannot hold as it is, is an
/// std::invalid_argument whose text names the device (and never shows the key).
std::string credentials_text(const SetupDevice& device);

/// The file exists, and was not to be replaced.
class FileExists : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Writes `text` to `path` with mode 0600. An existing file is replaced only with `replace`,
/// else it is left as it is and FileExists thrown; the check and the rename are one step, so a
/// file made meanwhile is not replaced either. Any other failure is an std::system_error whose
/// text names the path; no temporary file is left behind.
void write_credentials(const std::string& path, std::string_view text, bool replace);

}  // namespace dustel::setup
