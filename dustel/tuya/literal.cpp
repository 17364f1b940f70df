// Placeholder until the full literal form lands: ASCII text only.
#include "dustel/tuya/literal.hpp"

namespace dustel::tuya {

void append_literal_text(std::string& out, std::string_view utf8) {
    const bool has_single = utf8.find('\'') != std::string_view::npos;
    const bool has_double = utf8.find('"') != std::string_view::npos;
    // Double quotes are used only when they save escaping: it's becomes "it's", but text holding
    // both kinds is put in single quotes, with a backslash before each single quote inside.
    const char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    for (char c : utf8) {
        if (c == quote || c == '\\') out += '\\';
        out += c;
    }
    out += quote;
}

std::string literal_text(std::string_view utf8) {
    std::string out;
    append_literal_text(out, utf8);
    return out;
}

}  // namespace dustel::tuya
