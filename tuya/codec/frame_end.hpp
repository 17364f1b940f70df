#pragma once
// Where a frame ends in the bytes received from a device.
//
// A frame's header says how long it is. The suffix bytes can occur inside a frame (a sequence
// number of 43,605, a CRC after a return code of 0, a ciphertext or a tag), and they can arrive
// before the rest of the frame when TCP splits it there; cut at them, the frame would be lost. So
// a frame whose header is complete and well-formed is read to the length it states. Bytes that
// do not start with such a header are cut at the first suffix, which resynchronises the stream
// after garbage; so are the bytes after the first suffix of a frame that was read to its length
// and then failed its check (Connection::resync()).
#include <cstddef>
#include <string_view>

namespace tuya {

/// The longest frame a device may send, suffix included: 65,536 bytes before the suffix.
inline constexpr std::size_t MAX_FRAME_SIZE = 65'540;

struct FrameEnd {
    /// The size of the frame at the start of the bytes; 0 while more bytes must come first.
    std::size_t end = 0;
    /// How many leading bytes are known to hold no start of the suffix: pass it to the next call
    /// on the same bytes (grown), so that a frame arriving a byte at a time is not searched
    /// again and again.
    std::size_t searched = 0;
};

/// The end of the frame at the start of `buffered`, received on a connection whose frames end
/// with `suffix` (of its protocol version). A header that is complete and well-formed (the
/// version's prefix, a length within MAX_FRAME_SIZE) is followed: the frame ends where it says,
/// once that much has arrived, when the suffix is there (otherwise, at the first suffix). While
/// the bytes start with the prefix but not yet with a whole header, more must come.
FrameEnd find_frame_end(std::string_view buffered, std::string_view suffix,
                        std::size_t searched = 0);

/// The end of the first suffix in `buffered`, whatever precedes it.
FrameEnd first_suffix_end(std::string_view buffered, std::string_view suffix,
                          std::size_t searched = 0);

}  // namespace tuya
