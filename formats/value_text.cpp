/*
 * Turns Json values and ids into text for people and scripts. value_text and id_text leave simple
 * words bare and send the rest through compact_json; json_writable first replaces the byte
 * strings.
 */
#include "formats/value_text.hpp"

#include <algorithm>
#include <string_view>

#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::formats {
namespace {

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool word_characters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '+';
    });
}

bool plain_word(std::string_view text) {
    // word_characters refuses empty text, so it must run before front() is read. The text "12"
    // fails on its first character and is quoted, which keeps it apart from the number 12.
    if (!word_characters(text) || !letter(text.front())) return false;
    return text != "true" && text != "false" && text != "null";
}

}  // namespace

std::string value_text(const tuya::Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (plain_word(text)) return text;
    }
    return tuya::compact_json(json_writable(value));
}

std::string id_text(const std::string& id) {
    return word_characters(id) ? id : tuya::compact_json(id);
}

tuya::Json json_writable(tuya::Json value) {
    // A big integer is held as binary too, but passes through unchanged.
    if (value.is_binary() && !tuya::is_big_integer(value)) {
        const auto& bytes = value.get_binary();
        if (bytes.empty()) return nullptr;
        return tuya::literal_bytes(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Recurses into arrays and objects; object keys stay as they are.
    if (value.is_structured())
        for (auto& element : value) element = json_writable(std::move(element));
    return value;
}

}  // namespace dustel::formats
