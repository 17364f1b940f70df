#pragma once
// The text a front end shows for a failure of its run: the error's own, with a hint where the
// error points at a setting of the credentials file.
#include <exception>
#include <string>

namespace dustel::formats {

/// The error's text; for a session key agreement that went unanswered, with the question whether
/// the vacuum speaks the protocol version it was given.
std::string failure_text(const std::exception& failure);

}  // namespace dustel::formats
