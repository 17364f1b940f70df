#include "tuya/codec/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "tuya/codec/byte_blocks.hpp"
#include "tuya/codec/hex_digits.hpp"
#include "tuya/codec/literal.hpp"

namespace tuya {

namespace {

using namespace std::literals;

// For each byte: 0 when it is copied as is, otherwise the character after the backslash of its
// short escape, or 'u' for a \u escape. Bytes from 0x80 up are marked 'u' too; they are decoded
// as UTF-8 first.
constexpr std::array<char, 256> ESCAPE = [] {
    std::array<char, 256> escape{};
    for (int c = 0; c < 256; ++c) escape[c] = (c < 0x20 || c >= 0x7f) ? 'u' : 0;
    escape['"'] = '"';
    escape['\\'] = '\\';
    escape['\b'] = 'b';
    escape['\f'] = 'f';
    escape['\n'] = 'n';
    escape['\r'] = 'r';
    escape['\t'] = 't';
    return escape;
}();

// Writes through a raw pointer into `out`, grown ahead in large steps, because a payload is
// made of many short pieces and std::string's per-append bookkeeping would dominate. The
// string holds scratch space past the written size until finish().
class Sink {
  public:
    // Room for a whole command up front: growing on demand took three steps for a set request.
    explicit Sink(std::string& out) : out_(out), size_(out.size()) {
        out_.resize(size_ + COMPACT_JSON_ROOM);
    }

    // Room for at least n more characters, at the write position.
    char* reserve(std::size_t n) {
        if (out_.size() - size_ < n) [[unlikely]]
            grow(n);
        return out_.data() + size_;
    }
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

    void put(char c) { *reserve(1) = c, ++size_; }
    void put(std::string_view s) {
        std::memcpy(reserve(s.size()), s.data(), s.size());
        size_ += s.size();
    }

    // Hands the string back with exactly the written characters, e.g. to append to it directly.
    std::string& finish() {
        out_.resize(size_);
        return out_;
    }
    void resume() { size_ = out_.size(); }

  private:
    [[gnu::noinline]] void grow(std::size_t n) {
        out_.resize(std::max(out_.size() * 2, size_ + n + 64));
    }

    std::string& out_;
    std::size_t size_;
};

// Whether any of eight bytes needs an escape (bytes from 0x80 up are decoded first).
bool any_escaped(std::uint64_t x) {
    return (bytes_below(x, 0x20) | (x & HIGH_BITS) | bytes_equal(x, 0x7f) | bytes_equal(x, '"') |
            bytes_equal(x, '\\')) != 0;
}

char* put_u_escape(char* p, char32_t unit) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = HEX_DIGITS[(unit >> 12) & 0xf];
    p[3] = HEX_DIGITS[(unit >> 8) & 0xf];
    p[4] = HEX_DIGITS[(unit >> 4) & 0xf];
    p[5] = HEX_DIGITS[unit & 0xf];
    return p + 6;
}

// Worst case per input byte: an undecodable byte becomes six characters (\udcNN); a valid
// sequence never grows more than that (a 4-byte one becomes twelve). Two quotes besides.
constexpr std::size_t string_room(std::size_t size) {
    return 6 * size + 2;
}

// Writes the quoted, escaped string at p, which has string_room(s.size()) characters free.
char* write_string(char* p, std::string_view s) {
    *p++ = '"';
    const char* const data = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Most keys and values are plain and shorter than a few blocks: two loads that overlap
    // cover a string of 4 to 8 bytes, or the last block of a longer one, without a byte loop.
    if (n >= 4 && n <= 8) {
        std::uint32_t head, tail;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + n - 4, 4);
        if (!any_escaped(head | std::uint64_t{tail} << 32)) {
            std::memcpy(p + n - 4, &tail, 4);
            std::memcpy(p, &head, 4);
            p += n;
            i = n;
        }
    }
    while (i < n) {
        // Plain bytes are copied as they are checked: short keys and values would otherwise
        // each pay for a call to copy a run found by a separate scan.
        const std::size_t run = i;
        for (; i + 8 <= n; i += 8, p += 8) {
            std::uint64_t x;
            std::memcpy(&x, data + i, 8);
            if (any_escaped(x)) break;
            std::memcpy(p, &x, 8);
        }
        // Fewer than eight left: the last eight in one more block, when those before the
        // remainder were copied plain in this run (the block then rewrites them unchanged).
        if (i < n && i + 8 > n && n >= run + 8) {
            std::uint64_t x;
            std::memcpy(&x, data + n - 8, 8);
            if (!any_escaped(x)) {
                std::memcpy(p + (n - i) - 8, &x, 8);
                p += n - i;
                i = n;
            }
        }
        while (i < n && ESCAPE[static_cast<unsigned char>(data[i])] == 0) *p++ = data[i++];
        if (i == n) break;

        const auto c = static_cast<unsigned char>(data[i]);
        const char escape = ESCAPE[c];
        if (escape != 'u') {
            p[0] = '\\';
            p[1] = escape;
            p += 2;
            ++i;
        } else if (c < 0x80) {
            p = put_u_escape(p, c);
            ++i;
        } else {
            const Utf8Sequence seq = decode_utf8(s.substr(i), true);
            if (seq.length == 0) {
                // The lone surrogate that stands for an undecodable byte.
                p = put_u_escape(p, 0xdc00 + c);
                ++i;
            } else {
                if (seq.code_point > 0xffff) {
                    const char32_t v = seq.code_point - 0x10000;
                    p = put_u_escape(p, 0xd800 + (v >> 10));
                    p = put_u_escape(p, 0xdc00 + (v & 0x3ff));
                } else {
                    p = put_u_escape(p, seq.code_point);
                }
                i += seq.length;
            }
        }
    }
    *p++ = '"';
    return p;
}

void put_string(Sink& sink, std::string_view s) {
    sink.commit(write_string(sink.reserve(string_room(s.size())), s));
}

// An object member's key with the separators around it, in one reservation.
void put_key(Sink& sink, std::string_view key, bool first) {
    char* p = sink.reserve(string_room(key.size()) + 2);
    if (!first) *p++ = ',';
    p = write_string(p, key);
    *p++ = ':';
    sink.commit(p);
}

template <typename Integer>
void put_integer(Sink& sink, Integer value) {
    char* p = sink.reserve(24);
    sink.commit(std::to_chars(p, p + 24, value).ptr);
}

void put_value(Sink& sink, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            sink.put("null"sv);
            break;
        case Json::value_t::boolean:
            // Each spelling copied with its own length, known to the compiler.
            if (value.get<bool>())
                sink.put("true"sv);
            else
                sink.put("false"sv);
            break;
        case Json::value_t::number_integer:
            put_integer(sink, value.get<Json::number_integer_t>());
            break;
        case Json::value_t::number_unsigned:
            put_integer(sink, value.get<Json::number_unsigned_t>());
            break;
        case Json::value_t::number_float: {
            const double number = value.get<Json::number_float_t>();
            // Outside standard JSON; spelled as the common JSON writers spell them.
            if (std::isnan(number)) {
                sink.put("NaN"sv);
            } else if (std::isinf(number)) {
                sink.put(number < 0 ? "-Infinity"sv : "Infinity"sv);
            } else {
                append_literal_float(sink.finish(), number);
                sink.resume();
            }
            break;
        }
        case Json::value_t::string:
            put_string(sink, value.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::object: {
            sink.put('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                put_key(sink, key, first);
                first = false;
                put_value(sink, member);
            }
            sink.put('}');
            break;
        }
        case Json::value_t::array: {
            sink.put('[');
            bool first = true;
            for (const auto& item : value.get_ref<const Json::array_t&>()) {
                if (!first) sink.put(',');
                first = false;
                put_value(sink, item);
            }
            sink.put(']');
            break;
        }
        case Json::value_t::binary: {
            if (!is_big_integer(value))
                throw std::invalid_argument("a byte string has no JSON form");
            sink.put(big_integer_digits(value));
            break;
        }
        case Json::value_t::discarded:
            throw std::invalid_argument("a discarded value has no JSON form");
    }
}

}  // namespace

void append_compact_json(std::string& out, const Json& value) {
    const std::size_t size = out.size();
    try {
        Sink sink(out);
        put_value(sink, value);
        sink.finish();
    } catch (...) {
        // Leave no half-written value behind for a caller that catches.
        out.resize(size);
        throw;
    }
}

std::string compact_json(const Json& value) {
    std::string out;
    Sink sink(out);
    put_value(sink, value);
    sink.finish();
    return out;
}

}  // namespace tuya
