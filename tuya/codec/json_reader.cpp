#include "tuya/codec/json_reader.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "tuya/codec/byte_blocks.hpp"

namespace tuya {
namespace {

// Whether a well-formed number that no double can hold is too large rather than too small. The
// sign of the exponent alone does not tell (1000e-1 is large, 0.001e+2 small): what does is the
// decimal exponent of its first significant digit, which is far from zero for such numbers.
bool too_large(const char* first, const char* last) {
    if (*first == '-') ++first;
    std::int64_t lead = 0;  // decimal exponent of the first significant digit, exponent aside
    bool found = false;
    std::int64_t integer_digits = 0;
    const char* p = first;
    for (; p < last && *p >= '0' && *p <= '9'; ++p, ++integer_digits) {
        if (!found && *p != '0') {
            found = true;
            lead = -integer_digits;  // completed once the integer digits are counted
        }
    }
    if (found) lead += integer_digits - 1;
    if (p < last && *p == '.') {
        ++p;
        for (std::int64_t j = 0; p < last && *p >= '0' && *p <= '9'; ++p, ++j) {
            if (!found && *p != '0') {
                found = true;
                lead = -(j + 1);
            }
        }
    }
    std::int64_t exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p < last && *p == '-';
        if (p < last && (*p == '+' || *p == '-')) ++p;
        // Saturates: beyond a billion, more digits change nothing.
        for (; p < last && *p >= '0' && *p <= '9'; ++p)
            exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    return found && lead + exponent > 0;
}

// Past this many members, repeated keys are found through a hash index instead of a scan.
constexpr std::size_t LINEAR_KEY_SEARCH = 16;
constexpr std::size_t INITIAL_MEMBERS = 16;
using KeyIndex = std::unordered_map<std::string, std::size_t>;

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Json document() {
        skip_whitespace();
        Json value = read_value(0);
        skip_whitespace();
        if (pos_ != text_.size()) fail("Extra data");
        return value;
    }

  private:
    [[noreturn]] void fail(std::string_view what) const {
        throw std::invalid_argument(fmt::format("{} at position {}", what, pos_));
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_whitespace() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool consume_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Json read_value(int depth) {
        switch (peek()) {
            case '{':
                return read_object(depth + 1);
            case '[':
                return read_array(depth + 1);
            case '"':
                return read_string();
            case 't':
                if (consume_word("true")) return true;
                break;
            case 'f':
                if (consume_word("false")) return false;
                break;
            case 'n':
                if (consume_word("null")) return nullptr;
                break;
            case 'N':
                if (consume_word("NaN")) return std::numeric_limits<double>::quiet_NaN();
                break;
            case 'I':
                if (consume_word("Infinity")) return std::numeric_limits<double>::infinity();
                break;
            case '-':
                if (consume_word("-Infinity")) return -std::numeric_limits<double>::infinity();
                return read_number();
            default:
                if (peek() >= '0' && peek() <= '9') return read_number();
                break;
        }
        fail("Expecting value");
    }

    void enter(int depth) {
        if (depth > JSON_MAX_DEPTH) fail("Nesting too deep");
        ++pos_;  // the opening bracket
        skip_whitespace();
    }

    Json read_object(int depth) {
        enter(depth);
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        // Reports hold up to a dozen data points: one allocation instead of five doublings.
        members.reserve(INITIAL_MEMBERS);
        // Built only for an object that outgrows the scan; most never do.
        std::optional<KeyIndex> index;
        if (peek() == '}') {
            ++pos_;
            return object;
        }
        while (true) {
            if (peek() != '"') fail("Expecting property name enclosed in double quotes");
            std::string key = read_string_text();
            skip_whitespace();
            if (peek() != ':') fail("Expecting ':' delimiter");
            ++pos_;
            skip_whitespace();
            Json value = read_value(depth);
            place_member(members, index, std::move(key), std::move(value));
            skip_whitespace();
            if (peek() == ',') {
                ++pos_;
                skip_whitespace();
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return object;
            }
            fail("Expecting ',' delimiter");
        }
    }

    // Takes references: every Json moved from is one more destructor call, which the library
    // does not inline and which costs as much as the move.
    static void place_member(Json::object_t& members, std::optional<KeyIndex>& index,
                             std::string&& key, Json&& value) {
        if (members.size() < LINEAR_KEY_SEARCH) {
            for (auto& member : members) {
                // Data-point ids are short and often of one length: test the last character
                // before a full comparison.
                const std::string& known = member.first;
                if (known.size() == key.size() && (key.empty() || known.back() == key.back()) &&
                    known == key) {
                    member.second = std::move(value);
                    return;
                }
            }
        } else {
            if (!index) {
                index.emplace();
                for (std::size_t i = 0; i < members.size(); ++i)
                    index->emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            }
            const auto [it, added] = index->emplace(key, members.size());
            if (!added) {
                (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second =
                    std::move(value);
                return;
            }
        }
        members.emplace_back(std::move(key), std::move(value));
    }

    Json read_array(int depth) {
        enter(depth);
        Json array(Json::value_t::array);
        auto& items = array.get_ref<Json::array_t&>();
        if (peek() == ']') {
            ++pos_;
            return array;
        }
        while (true) {
            items.push_back(read_value(depth));
            skip_whitespace();
            if (peek() == ',') {
                ++pos_;
                skip_whitespace();
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return array;
            }
            fail("Expecting ',' delimiter");
        }
    }

    // Read into the value's own string, which saves moving it there.
    Json read_string() {
        Json value(Json::value_t::string);
        read_string_text(value.get_ref<Json::string_t&>());
        return value;
    }

    unsigned read_hex4() {
        if (text_.size() - pos_ < 4) fail("Invalid \\uXXXX escape");
        unsigned value = 0;
        const auto* first = text_.data() + pos_;
        const auto [end, ec] = std::from_chars(first, first + 4, value, 16);
        if (ec != std::errc() || end != first + 4) fail("Invalid \\uXXXX escape");
        pos_ += 4;
        return value;
    }

    // The low surrogate of a \\uXXXX escape that comes next, if one does; nothing is consumed.
    std::optional<unsigned> low_surrogate_next() const {
        if (text_.size() - pos_ < 6 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return std::nullopt;
        unsigned value = 0;
        const auto* first = text_.data() + pos_ + 2;
        const auto [end, ec] = std::from_chars(first, first + 4, value, 16);
        if (ec != std::errc() || end != first + 4 || value < 0xDC00 || value > 0xDFFF)
            return std::nullopt;
        return value;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Where the run of plain characters from `from` ends: at a quote, a backslash, a control
    // character or the end. Eight bytes are tested at a time, as most strings end within the
    // first eight.
    std::size_t plain_run_end(std::size_t from) const {
        const char* const data = text_.data();
        const std::size_t n = text_.size();
        std::size_t i = from;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, data + i, 8);
            if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
            if (const std::uint64_t hits = attention_bytes(x))
                return i + static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
        }
        while (i < n) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i;
        }
        return i;
    }

    // Each byte of eight (the first byte of the text in the lowest one) that is a quote, a
    // backslash or below 0x20, marked by its high bit; the lowest mark is exact.
    static std::uint64_t attention_bytes(std::uint64_t x) {
        return bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\');
    }

    // The text is already known to be valid UTF-8, so bytes from 0x80 up are copied as they are.
    std::string read_string_text() {
        std::string out;
        read_string_text(out);
        return out;
    }

    void read_string_text(std::string& out) {
        ++pos_;  // the opening quote
        while (true) {
            const std::size_t run = pos_;
            pos_ = plain_run_end(pos_);
            out.append(text_.data() + run, pos_ - run);
            if (at_end()) fail("Unterminated string");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c != '\\') fail("Invalid control character");
            ++pos_;
            const char escape = peek();
            ++pos_;
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out += escape;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = read_hex4();
                    // A high surrogate followed by a low one is one character; any other
                    // surrogate stands alone and is kept, in the three-byte form that
                    // decode_utf8 accepts with `surrogates`, so that it is shown as sent.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (const auto low = low_surrogate_next()) {
                            pos_ += 6;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        }
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    --pos_;
                    fail("Invalid \\escape");
            }
        }
    }

    Json read_number() {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            fail("Expecting value");
        }
        bool integral = true;
        if (peek() == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' &&
            text_[pos_ + 1] <= '9') {
            integral = false;
            ++pos_;
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t e = pos_ + 1;
            if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
            if (e < text_.size() && text_[e] >= '0' && text_[e] <= '9') {
                integral = false;
                pos_ = e;
                while (peek() >= '0' && peek() <= '9') ++pos_;
            }
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (integral) {
            if (*first == '-') {
                std::int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) return value;
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    if (value <=
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        return static_cast<std::int64_t>(value);
                    return value;
                }
            }
            return big_integer(std::string_view(first, static_cast<std::size_t>(last - first)));
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range) {
            // Out of range: the true value rounds to zero or to an infinity.
            const double magnitude =
                too_large(first, last) ? std::numeric_limits<double>::infinity() : 0.0;
            return *first == '-' ? -magnitude : magnitude;
        }
        if (ec != std::errc() || end != last) fail("Invalid number");
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Json read_json(std::string_view text) {
    return Reader(text).document();
}

}  // namespace tuya
