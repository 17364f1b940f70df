/*
 * Renders the data points as text in braces. The entries are built in sorted order while their
 * widths are added up, because the total decides the separator before anything is joined.
 */
#include "cli/pretty_state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tuya/codec/literal.hpp"

namespace dustel::cli {
namespace {

constexpr std::size_t LINE_WIDTH = 80;

std::size_t characters(std::string_view utf8) {
    // UTF-8 continuation bytes (10xxxxxx) are left out, so the two bytes of "é" count as one.
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

std::string pretty_state(const tuya::Json& state) {
    std::vector<std::pair<std::string, const tuya::Json*>> sorted;
    for (const auto& [id, value] : state.items()) sorted.emplace_back(id, &value);
    // By character code: byte order of UTF-8 is code-point order, so "101" < "15" < "2".
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> entries;
    // Two braces, plus two characters for each ", " between entries: three entries of 10
    // characters give 2 + 4 + 30 = 36. Without the empty case, size() - 1 would wrap around.
    std::size_t one_line = 2 + (sorted.empty() ? 0 : 2 * (sorted.size() - 1));
    for (const auto& [id, value] : sorted) {
        std::string entry = tuya::literal_text(id);
        entry += ": ";
        tuya::append_literal(entry, *value);
        one_line += characters(entry);
        entries.push_back(std::move(entry));
    }
    std::string out = "{";
    const char* separator = one_line <= LINE_WIDTH ? ", " : ",\n ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += separator;
        out += entries[i];
    }
    out += '}';
    return out;
}

}  // namespace dustel::cli
