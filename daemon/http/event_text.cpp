/*
 * Builds the text of one Server-Sent Event, keeping line breaks in the name and data from breaking
 * its framing.
 */
#include "daemon/http/event_text.hpp"

namespace dustel::web {

std::string event_text(std::string_view name, std::string_view data) {
    std::string text;
    // The fixed parts take 7 + 7 + 2 = 16 characters.
    text.reserve(name.size() + data.size() + 16);
    text += "event: ";
    for (const char c : name)
        if (c != '\r' && c != '\n') text += c;
    text += "\ndata: ";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' || data[i] == '\n') {
            // CR LF is one break, not two.
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            text += "\ndata: ";
        } else {
            text += data[i];
        }
    }
    text += "\n\n";
    return text;
}

}  // namespace dustel::web
