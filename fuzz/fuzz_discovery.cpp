// decode_announcement on any datagram: an announcement, nothing (a probe), or an exception
// derived from std::exception that says what is wrong; never a crash, never anything else. An
// input that reads as a JSON object is also sent in every version's form, which must decode
// back to it or fail the same way, so that the decrypted paths are reached too.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tuya/codec/discovery.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/utf8.hpp"

namespace {

void decode(std::string_view datagram, const tuya::Json* sent) {
    std::optional<tuya::Announcement> announcement;
    try {
        announcement = tuya::decode_announcement(datagram);
    } catch (const std::exception&) {
        return;
    }
    if (!announcement) return;
    FUZZ_CHECK(!announcement->id.empty() && !announcement->ip.empty());
    if (sent != nullptr)
        FUZZ_CHECK(dustel::fuzz::holds_nan(*sent) || announcement->fields == *sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dustel::fuzz::silence_log();
    const std::string_view input = dustel::fuzz::as_text(data, size);
    decode(input, nullptr);
    // JSON is read from UTF-8 text only, as a received payload is checked to be.
    if (tuya::utf8_error(input)) return 0;
    tuya::Json fields;
    try {
        fields = tuya::read_json(input);
    } catch (const std::exception&) {
        return 0;
    }
    if (!fields.is_object()) return 0;
    for (const char* version : {"3.1", "3.3", "3.4", "3.5"}) {
        std::string datagram;
        try {
            datagram = tuya::announcement_datagram(version, fields);
        } catch (const std::invalid_argument&) {
            return 0;  // a value with no JSON form
        }
        decode(datagram, &fields);
    }
    return 0;
}
