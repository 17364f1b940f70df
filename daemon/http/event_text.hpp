#pragma once
// Server-Sent Events as they go on the wire.
#include <string>
#include <string_view>

namespace dustel::web {

/// "event: NAME\ndata: DATA\n\n"; a line break in `data` starts another data line, so that no
/// text can end the event early or add fields of its own.
std::string event_text(std::string_view name, std::string_view data);

/// A comment line that keeps a quiet stream alive and finds readers that have gone.
inline constexpr std::string_view KEEPALIVE_TEXT = ":\n\n";

}  // namespace dustel::web
