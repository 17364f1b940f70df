// A received payload's way to the console: read_json, then the literal form, compact JSON and,
// for an object, the data-point listing. Only the reader may fail, and only with
// std::invalid_argument. Compact JSON is pure ASCII and, read again, gives the same value. A
// number alone is read as the C library reads it.
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cli/pretty_state.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/utf8.hpp"

namespace {

// strtod and strtoll/strtoull as an independent reading of a document that is one number.
void check_number(const std::string& text, const tuya::Json& value) {
    errno = 0;
    if (value.is_number_float()) {
        const double expected = std::strtod(text.c_str(), nullptr);
        const double got = value.get<double>();
        FUZZ_CHECK(got == expected || (got != got && expected != expected));
    } else if (value.is_number_unsigned()) {
        FUZZ_CHECK(value.get<std::uint64_t>() == std::strtoull(text.c_str(), nullptr, 10));
        FUZZ_CHECK(errno == 0);
    } else if (value.is_number_integer()) {
        FUZZ_CHECK(value.get<std::int64_t>() == std::strtoll(text.c_str(), nullptr, 10));
        FUZZ_CHECK(errno == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tuya;
    const std::string_view text = dustel::fuzz::as_text(data, size);
    Json value;
    try {
        value = read_json(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (value.is_number()) check_number(std::string(text), value);
    // Bytes that are not UTF-8 show as escapes, so the literal form is always UTF-8.
    FUZZ_CHECK(!utf8_error(literal(value)));
    const std::string compact = compact_json(value);
    for (const char c : compact) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    if (value.is_object()) {
        const std::string listing = dustel::cli::pretty_state(value);
        FUZZ_CHECK(listing.starts_with("{") && listing.ends_with("}"));
        FUZZ_CHECK(!utf8_error(listing));
    }
    // Received text is checked for UTF-8 before it is read; bytes that are not UTF-8 are written
    // as escapes of lone surrogates, which the reader rightly refuses.
    if (utf8_error(text)) return 0;
    const Json again = read_json(compact);
    FUZZ_CHECK(compact_json(again) == compact);
    FUZZ_CHECK(dustel::fuzz::holds_nan(value) || again == value);
    return 0;
}
