#include "tuya/codec/frame_end.hpp"

#include <cstdint>

#include "tuya/codec/message.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/words.hpp"

namespace tuya {
namespace {

// The length the frame's header announces, suffix included, or 0 without a header.
std::uint64_t announced_size(std::string_view buffered, std::string_view suffix) {
    if (buffered.size() >= MESSAGE_PREFIX_SIZE && suffix == MAGIC_SUFFIX_BYTES &&
        read_word(buffered, 0) == MAGIC_PREFIX)
        return MESSAGE_PREFIX_SIZE + std::uint64_t{read_word(buffered, 12)};
    if (buffered.size() >= HEADER_SIZE_35 && suffix == MAGIC_SUFFIX_BYTES_35 &&
        read_word(buffered, 0) == MAGIC_PREFIX_35)
        return HEADER_SIZE_35 + std::uint64_t{read_word(buffered, 14)} + suffix.size();
    return 0;
}

}  // namespace

std::size_t frame_end(std::string_view buffered, std::size_t first_suffix_end,
                      std::string_view suffix) {
    const std::uint64_t size = announced_size(buffered, suffix);
    if (size <= first_suffix_end || size > buffered.size()) return first_suffix_end;
    const auto end = static_cast<std::size_t>(size);
    return buffered.substr(end - suffix.size(), suffix.size()) == suffix ? end : first_suffix_end;
}

}  // namespace tuya
