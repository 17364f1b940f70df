#include "tuya/codec/frame_end.hpp"

#include <cstdint>

#include "tuya/codec/message.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/words.hpp"

namespace tuya {
namespace {

// What a frame's header looks like in the two layouts.
struct Layout {
    std::uint32_t prefix;
    std::size_t header;     // bytes before the first the length counts
    std::size_t length_at;  // where the length word is
    std::size_t uncounted;  // bytes after the header the length does not count
    std::size_t smallest;   // the shortest frame: header, checksum or seal, suffix
};

// 00 00 55 AA frames (3.4's too): the length counts from the header to the suffix, included.
constexpr Layout LAYOUT{MAGIC_PREFIX, MESSAGE_PREFIX_SIZE, 12, 0,
                        MESSAGE_PREFIX_SIZE + MESSAGE_SUFFIX_SIZE};
// 00 00 66 99 frames: it counts IV, ciphertext and tag, not the suffix.
constexpr Layout LAYOUT_35{MAGIC_PREFIX_35, HEADER_SIZE_35, 14, 4, HEADER_SIZE_35 + 12 + 16 + 4};

}  // namespace

FrameEnd first_suffix_end(std::string_view buffered, std::string_view suffix,
                          std::size_t searched) {
    const std::size_t at = buffered.find(suffix, searched);
    if (at != std::string_view::npos) return {at + suffix.size(), 0};
    // The last bytes may be the start of a suffix still arriving.
    return {0, buffered.size() < suffix.size() ? 0 : buffered.size() - suffix.size() + 1};
}

FrameEnd find_frame_end(std::string_view buffered, std::string_view suffix, std::size_t searched) {
    const Layout& layout = suffix == MAGIC_SUFFIX_BYTES_35 ? LAYOUT_35 : LAYOUT;
    if (buffered.size() >= 4 && read_word(buffered, 0) == layout.prefix) {
        if (buffered.size() < layout.header) return {0, searched};
        const std::uint64_t size =
            layout.header + std::uint64_t{read_word(buffered, layout.length_at)} + layout.uncounted;
        if (size >= layout.smallest && size <= MAX_FRAME_SIZE) {
            if (size > buffered.size()) return {0, searched};
            const auto end = static_cast<std::size_t>(size);
            if (buffered.substr(end - suffix.size(), suffix.size()) == suffix) return {end, 0};
        }
    }
    return first_suffix_end(buffered, suffix, searched);
}

}  // namespace tuya
