#pragma once
// Where a frame ends in the bytes received from a device.
//
// The stream is split at the suffix bytes, which also resynchronises it after garbage. But the
// suffix can occur inside a frame: an acknowledgement's return code 0 followed by a CRC that
// begins AA 55 (one acknowledgement in 65,536), a sequence number of 43,605, a ciphertext or a
// tag. Cut there, the frame would fail to parse and its reply be lost, so a frame's own length
// is followed when what has arrived bears it out.
#include <cstddef>
#include <string_view>

namespace tuya {

/// The end of the frame at the start of `buffered`, whose first suffix (`suffix`, of the
/// connection's protocol version) ends at `first_suffix_end`. That is the end, unless the bytes
/// start with the version's prefix and their length field places the frame's end further on, at
/// a suffix that has already arrived: then that is. A length field that points anywhere else is
/// not trusted, and the frame ends at its first suffix.
std::size_t frame_end(std::string_view buffered, std::size_t first_suffix_end,
                      std::string_view suffix);

}  // namespace tuya
