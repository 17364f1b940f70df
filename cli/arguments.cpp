/*
 * Turns command-line arguments into settings in two passes, following the behaviour of Python's
 * argparse. The first pass knows four options and ignores what it cannot place; the second knows
 * the full set, starts from defaults its caller supplies and reports leftovers as errors. Both use
 * Run, which classifies the arguments, then consumes them in order and writes into a Values.
 * Errors and help requests are thrown inside Run, and the pass functions turn them into an Exit
 * carrying the text to show. The position of each local key read is recorded along the way, so
 * that the message about leftovers can hide it.
 */
#include "cli/arguments.hpp"

#include <algorithm>
#include <utility>

#include "program/text.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::cli {

namespace text = program::text;
namespace {

// Links an entry of an option table to the value it sets: take_action() switches on it, so a new
// option needs an entry here, a table row and a case there.
enum class Field {
    help,
    config,
    device_id,
    ip,
    local_code,
    time,
    pause,
    go_home,
    debug,
    verbose,
    quiet
};

struct Option {
    Field field;
    std::vector<std::string_view> forms;  // in the order usage, help and errors list them
    std::string_view metavar;             // empty for a flag
    std::string_view help;
};

// The order of the options is visible to the user: usage, help and the list of names in an
// ambiguity error follow it.
struct Parser {
    std::vector<Option> options;
    std::string_view description;
};

// Abbreviations are resolved against this shorter table, so the passes can differ: "--de" means
// --device_id here, but is ambiguous in the full table, which also has --debug. There is no help
// option either, so "-h" is merely left over in this pass.
const Parser& first_parser() {
    // Static, because the classified arguments hold pointers to these options.
    static const Parser parser{
        {
            {Field::config, {"-c", "--config"}, "CONFIG", "Path to config file"},
            {Field::device_id, {"--device_id"}, "DEVICE_ID", "Device ID"},
            {Field::ip, {"--ip"}, "IP", "Device IP address"},
            {Field::local_code, {"--local_code"}, "LOCAL_CODE", "Secret key obtained from orvix"},
        },
        {}};
    return parser;
}

// The first form of an option is the one usage shows, so --time appears there as "[--time TIME]"
// and --config as "[-c CONFIG]".
const Parser& full_parser() {
    static const Parser parser{
        {
            {Field::help, {"-h", "--help"}, {}, "show this help message and exit"},
            {Field::config, {"-c", "--config"}, "CONFIG", "Path to config file"},
            {Field::device_id, {"--device_id"}, "DEVICE_ID", "Device ID"},
            {Field::ip, {"--ip"}, "IP", "Device IP address"},
            {Field::local_code, {"--local_code"}, "LOCAL_CODE", "Secret key obtained from orvix"},
            {Field::time, {"--time", "-t"}, "TIME", "Cleaning time in minutes"},
            {Field::pause, {"--pause", "-p"}, {}, "Pause vacuum"},
            {Field::go_home, {"--home", "-b"}, {}, "Go home"},
            {Field::debug,
             {"--debug", "-d"},
             {},
             "Enter debugging mode (won't send commands to vacuum)"},
            {Field::verbose, {"--verbose", "-v"}, {}, "Enable verbose logs"},
            {Field::quiet, {"--quiet", "-q"}, {}, "Quiet logs"},
        },
        "Control a Dustel device."};
    return parser;
}

// ---------------------------------------------------------------------------------------------
// Layout. Widths are those of a terminal 80 columns wide, less the 2 columns kept free at the
// right; lengths count code points.

constexpr std::size_t WIDTH = 78;
// The help column starts here at the latest; an option too long to end before it gets its help on
// the next line.
constexpr std::size_t MAX_HELP_POSITION = 24;
constexpr std::string_view USAGE_PREFIX = "usage: ";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // Compares addresses, not texts, so that a later part equal to the first one still gets
        // its separator.
        if (&part != &parts.front()) out += separator;
        out += part;
    }
    return out;
}

// Greedy filling: as many parts on a line as fit in `width`, separated by single blanks; a part
// too long for any line stands alone.
std::vector<std::string> fill(const std::vector<std::string>& parts, std::size_t first_used,
                              std::size_t later_used, std::size_t width) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Counts the separating blank before each part, so starts one below the columns used.
    std::ptrdiff_t used = static_cast<std::ptrdiff_t>(first_used) - 1;
    for (const auto& part : parts) {
        const auto part_length = static_cast<std::ptrdiff_t>(text::length(part));
        // With a width of 78 and 70 columns used, a part of 7 still fits (70 + 1 + 7 = 78) and one
        // of 8 starts a new line. The test for an empty line keeps an overlong part from pushing
        // out a blank line before itself.
        if (used + 1 + part_length > static_cast<std::ptrdiff_t>(width) && !line.empty()) {
            lines.push_back(join(line, " "));
            line.clear();
            used = static_cast<std::ptrdiff_t>(later_used) - 1;
        }
        line.push_back(part);
        used += part_length + 1;
    }
    if (!line.empty()) lines.push_back(join(line, " "));
    return lines;
}

// Splits at blanks alone; a run of blanks, or blanks at either end, produce no empty words.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        std::size_t stop = text.find(' ', start);
        if (stop == std::string_view::npos) stop = text.size();
        out.emplace_back(text.substr(start, stop - start));
        pos = stop;
    }
    return out;
}

// Gives "[-c CONFIG]" for an option with a value and "[--home]" for a flag.
std::string usage_part(const Option& option) {
    std::string part = "[" + std::string(option.forms.front());
    if (!option.metavar.empty()) part += " " + std::string(option.metavar);
    return part + "]";
}

std::string usage_text(const Parser& parser, std::string_view prog) {
    std::vector<std::string> parts;
    for (const auto& option : parser.options) parts.push_back(usage_part(option));
    const std::string options = join(parts, " ");
    const std::string whole = prog.empty() ? options : std::string(prog) + " " + options;
    const std::size_t prog_length = text::length(prog);

    std::vector<std::string> lines;
    // Three layouts: all on one line if it fits, else wrapped beside the name, else wrapped below
    // it. The name counts as short while it and the prefix take at most three quarters of the
    // width: 51 code points pass (4 * 58 = 232 <= 234), 52 do not (236).
    if (USAGE_PREFIX.size() + text::length(whole) <= WIDTH) {
        lines.push_back(whole);
    } else if (4 * (USAGE_PREFIX.size() + prog_length) <= 3 * WIDTH) {
        // A short name: the options follow it, wrapped lines aligned after it.
        const std::size_t indent = USAGE_PREFIX.size() + prog_length + 1;
        // The name is made the first part so that fill() counts its columns. For a name of 6 the
        // later lines are indented by 7 + 6 + 1 = 14, under the first option.
        parts.insert(parts.begin(), std::string(prog));
        lines = fill(parts, USAGE_PREFIX.size(), indent, WIDTH);
        // Starts at 1 because the first line follows the prefix and needs no indent.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            lines[i].insert(0, indent, ' ');
        }
    } else {
        // A long name stands on its own line and the options go below, aligned with it.
        lines = fill(parts, USAGE_PREFIX.size(), USAGE_PREFIX.size(), WIDTH);
        // The options are indented before the name is inserted, as the name itself goes straight
        // after the prefix.
        for (auto& line : lines) line.insert(0, USAGE_PREFIX.size(), ' ');
        lines.insert(lines.begin(), std::string(prog));
    }
    std::string out{USAGE_PREFIX};
    for (const auto& line : lines) {
        if (&line != &lines.front()) out += '\n';
        out += line;
    }
    return out + "\n";
}

// Repeats the value name after each form, as in "-c CONFIG, --config CONFIG".
std::string invocation(const Option& option) {
    std::vector<std::string> parts;
    for (const auto form : option.forms) {
        parts.push_back(option.metavar.empty()
                            ? std::string(form)
                            : std::string(form) + " " + std::string(option.metavar));
    }
    return join(parts, ", ");
}

// Works in two rounds: the first finds the widest invocation to place the help column, the second
// writes each option against that column.
std::string help_text(const Parser& parser, std::string_view prog) {
    constexpr std::size_t section_indent = 2;
    std::size_t longest = 0;
    for (const auto& option : parser.options) {
        longest = std::max(longest, text::length(invocation(option)) + section_indent);
    }
    // In the full table the widest invocation is "--local_code LOCAL_CODE", 23 + 2 = 25 columns.
    // That would put the help at 27, so the limit of 24 applies, leaving 78 - 24 = 54 columns for
    // help and 24 - 2 - 2 = 20 for the invocation.
    const std::size_t help_position = std::min(longest + 2, MAX_HELP_POSITION);
    const std::size_t help_width = std::max<std::size_t>(WIDTH - help_position, 11);
    const std::size_t action_width = help_position - section_indent - 2;

    std::string out = usage_text(parser, prog) + "\n";
    if (!parser.description.empty()) {
        for (const auto& line : fill(words(parser.description), 0, 0, WIDTH)) out += line + "\n";
        out += "\n";
    }
    out += "options:\n";
    for (const auto& option : parser.options) {
        const std::string header = invocation(option);
        const std::size_t header_length = text::length(header);
        out.append(section_indent, ' ');
        out += header;
        // "--time TIME, -t TIME" is exactly 20 long and keeps its help on the same line after two
        // blanks. "--device_id DEVICE_ID" is 21, so its help moves to the next line.
        if (header_length <= action_width) {
            out.append(action_width - header_length + 2, ' ');
        } else {
            out += '\n';
            out.append(help_position, ' ');
        }
        // The line break after an option comes from its help lines, so an option needs a help text
        // that is not empty; without one the next option would continue on the same line.
        const auto lines = fill(words(option.help), 0, 0, help_width);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out.append(help_position, ' ');
            out += lines[i] + "\n";
        }
    }
    return out;
}

// An error carries code 2 and puts its text, usage first, in the third member; help carries code 0
// and uses the second member instead.
program::Exit error_exit(const Parser& parser, std::string_view prog, std::string_view message) {
    return program::Exit{
        2,
        {},
        usage_text(parser, prog) + std::string(prog) + ": error: " + std::string(message) + "\n"};
}

// ---------------------------------------------------------------------------------------------
// Values

// How Python's int() reads decimal text: surrounding whitespace, a sign, digits of any script
// with single underscores between them. Refuses what is not such a number and, as a number of
// minutes, numbers whose seconds would not fit in 64 bits.
std::optional<std::int64_t> parse_minutes(std::string_view value) {
    // The limit also protects the arithmetic: a magnitude that passed it can be multiplied by ten
    // and take one more digit without overflowing 64 unsigned bits, and can be negated after the
    // conversion.
    constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(INT64_MAX / 60);
    // int() first maps every character beyond ASCII to ASCII: whitespace to a blank, a digit to
    // its ASCII digit, anything else to a character that fails. ASCII stays as it is, so of the
    // ASCII controls only the C whitespace counts: \x1c to \x1f do not, as they do for strip().
    constexpr std::string_view SPACE = " \t\n\v\f\r";
    std::string ascii;
    for (std::size_t pos = 0; pos < value.size();) {
        const auto c = text::next_code_point(value, pos);
        // Bytes that do not decode become '?', which is neither blank, sign nor digit, so the
        // number is refused further down.
        if (!c) {
            ascii += '?';
        } else if (*c < 0x7F) {
            ascii += static_cast<char>(*c);
        } else if (text::is_whitespace(*c)) {
            ascii += ' ';
        } else if (const int digit = text::decimal_value(*c); digit >= 0) {
            ascii += static_cast<char>('0' + digit);
        } else {
            ascii += '?';
        }
    }
    std::size_t pos = ascii.find_first_not_of(SPACE);
    if (pos == std::string::npos) return std::nullopt;
    bool negative = false;
    // At most one sign is taken; in "+-5" the minus is then found where a digit must stand, and
    // the value is refused.
    if (ascii[pos] == '+' || ascii[pos] == '-') negative = ascii[pos++] == '-';
    const auto is_digit = [&](std::size_t i) {
        return i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9';
    };
    if (!is_digit(pos)) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (;;) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(ascii[pos++] - '0');
        // Checked after each digit, so a long run of digits is refused before the magnitude can
        // wrap round.
        if (magnitude > LIMIT) return std::nullopt;
        if (is_digit(pos)) continue;
        // An underscore is stepped over only with a digit right after it: "1_000" gives 1000,
        // while "1__0" and "5_" stop at the underscore and fail the check for trailing text.
        if (pos < ascii.size() && ascii[pos] == '_' && is_digit(pos + 1)) {
            ++pos;
            continue;
        }
        break;
    }
    // Only whitespace may follow the number: "45 " is read as 45 and "45 x" is refused.
    if (ascii.find_first_not_of(SPACE, pos) != std::string::npos) return std::nullopt;
    const auto minutes = static_cast<std::int64_t>(magnitude);
    return negative ? -minutes : minutes;
}

// Python's re pattern ^-\d+$|^-\d*\.\d+$, where \d is any decimal digit and $ also matches
// before a final line feed.
bool looks_like_negative_number(std::string_view arg) {
    if (arg.empty() || arg.front() != '-') return false;
    std::string_view body = arg.substr(1);
    // Only one line feed is dropped; a second one is no digit and makes the loop below return
    // false.
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::size_t digits_before = 0, digits_after = 0;
    bool point = false;
    for (std::size_t pos = 0; pos < body.size();) {
        const auto c = text::next_code_point(body, pos);
        if (c && text::decimal_value(*c) >= 0) {
            ++(point ? digits_after : digits_before);
        } else if (c == U'.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // "-5" and "-.5" pass; "-5." fails for want of digits after the point, and a lone "-" for want
    // of digits at all.
    return point ? digits_after > 0 : digits_before > 0;
}

// ---------------------------------------------------------------------------------------------
// Parsing, in argparse's two stages: every argument is first classified (which is when an
// ambiguous abbreviation fails, before anything was read), then options consume their values in
// order.

struct ArgumentError {
    std::string message;
};
// Thrown as soon as the option is reached, so what was consumed before it counts and what follows
// does not: "-h --time x" shows the help, "--time x -h" reports the bad time.
struct HelpRequested {};

// Joins all forms for error messages, as in "argument -c/--config: expected one argument".
std::string option_name(const Option& option) {
    std::string name;
    for (const auto form : option.forms) {
        if (!name.empty()) name += "/";
        name += form;
    }
    return name;
}

ArgumentError argument_error(const Option& option, std::string_view message) {
    return ArgumentError{"argument " + option_name(option) + ": " + std::string(message)};
}

// An argument is optional when it looks like an option, even one the table does not know; only a
// positional one may serve as the value of an option before it.
enum class Kind { positional, optional, separator };

struct Classified {
    Kind kind = Kind::positional;
    const Option* option = nullptr;  // null: an option of no known name
    // For an abbreviation this is the full form from the table, not what was typed; its second
    // character tells a long option from a short one.
    std::string_view option_string;
    std::optional<std::string_view> explicit_arg;  // always a suffix of the argument
};

// Set to the defaults by the caller before parsing. Given options overwrite them, so the last of
// several occurrences wins.
struct Values {
    std::string config;
    std::optional<std::string> device_id, ip, local_code;
    std::int64_t time = DEFAULT_TIME;
    bool pause = false, go_home = false, debug = false, verbose = false, quiet = false;
    // Collects a span for each occurrence of the key, including those a later one replaced,
    // because all of them have to stay out of messages.
    std::vector<program::SecretSpan> local_code_spans;
};

// Reads one argument list once. It keeps references to the table, the arguments and the values,
// which must outlive it. If it throws, the values may be partly written; the pass functions then
// return an Exit and drop them.
class Run {
  public:
    Run(const Parser& parser, std::span<const std::string> args, Values& values)
        : parser_(parser), args_(args), values_(values) {}

    /// Reads the arguments into the values; returns where those stand that are neither options
    /// nor values.
    std::vector<std::size_t> parse() {
        classify();
        std::vector<std::size_t> extras;
        for (std::size_t i = 0; i < args_.size();) {
            // An unknown option does not take the next argument along: "--foo bar" leaves both
            // positions in the extras. The separator ends up there too, as does what follows it.
            if (classes_[i].kind != Kind::optional || classes_[i].option == nullptr) {
                extras.push_back(i);
                ++i;
            } else {
                i = consume_optional(i);
            }
        }
        return extras;
    }

  private:
    // Finds exact forms only; abbreviations are matched in classify().
    const Option* find(std::string_view form) const {
        for (const auto& option : parser_.options) {
            if (std::find(option.forms.begin(), option.forms.end(), form) != option.forms.end()) {
                return &option;
            }
        }
        return nullptr;
    }

    void classify() {
        // Entries start out as positional, which is what the arguments after a separator remain
        // when the loop breaks off.
        classes_.resize(args_.size());
        for (std::size_t i = 0; i < args_.size(); ++i) {
            if (args_[i] == "--") {
                // Nothing from the separator on is an option, and the separator is no value.
                classes_[i].kind = Kind::separator;
                break;
            }
            classes_[i] = classify(args_[i]);
        }
    }

    // The tests run from certain to vague: exact form, exact form before an "=", abbreviation or
    // attached value, and last the guesses about arguments that match nothing. An exact form must
    // win first, or it could be reported as ambiguous with a longer one that begins the same.
    Classified classify(std::string_view arg) const {
        if (arg.empty() || arg.front() != '-') return {};
        if (const Option* option = find(arg)) return {Kind::optional, option, arg, std::nullopt};
        if (arg.size() == 1) return {};
        // Splits at the first "=", so the value may contain others: "--config=a=b" sets the path
        // "a=b".
        if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
            if (const Option* option = find(arg.substr(0, equals))) {
                return {Kind::optional, option, arg.substr(0, equals), arg.substr(equals + 1)};
            }
        }

        std::vector<Classified> matches;
        // The lone "-" was returned above, so a second character exists here.
        if (arg[1] == '-') {
            // A long option may be abbreviated; its value can only follow an "=".
            const std::size_t equals = arg.find('=');
            const std::string_view prefix = arg.substr(0, equals);
            std::optional<std::string_view> explicit_arg;
            if (equals != std::string_view::npos) explicit_arg = arg.substr(equals + 1);
            for (const auto& option : parser_.options) {
                for (const auto form : option.forms) {
                    // "--ver" finds --verbose alone, while "--h" finds both --help and --home in
                    // the full table and is refused as ambiguous.
                    if (form.starts_with(prefix)) {
                        matches.push_back({Kind::optional, &option, form, explicit_arg});
                    }
                }
            }
        } else {
            // A short option carries its value, or further short flags, straight after it.
            for (const auto& option : parser_.options) {
                for (const auto form : option.forms) {
                    // "-t30" matches -t with the value "30", and "-pd" matches -p with "d" left
                    // over for consume_optional() to read as another flag.
                    if (form == arg.substr(0, 2)) {
                        matches.push_back({Kind::optional, &option, form, arg.substr(2)});
                    } else if (form.starts_with(arg)) {
                        matches.push_back({Kind::optional, &option, form, std::nullopt});
                    }
                }
            }
        }
        if (matches.size() > 1) {
            std::string names;
            for (const auto& match : matches) {
                if (!names.empty()) names += ", ";
                names += match.option_string;
            }
            throw ArgumentError{"ambiguous option: " + std::string(arg) + " could match " + names};
        }
        if (matches.size() == 1) return matches.front();
        // Positional, so that a negative number can be a value: in "--time -5" the -5 is handed to
        // --time.
        if (looks_like_negative_number(arg)) return {};
        if (arg.find(' ') != std::string_view::npos) return {};
        // Kept as an option without a table entry: it goes to the extras, and it cannot be taken
        // as a value, so "--ip -x" fails with "expected one argument".
        return {Kind::optional, nullptr, arg, std::nullopt};
    }

    struct Action {
        const Option* option;
        std::optional<std::string_view> value;
        program::SecretSpan span;  // where the value lies
    };

    // Consumes the option at index, which must have a table entry, and returns the index of the
    // next argument to read. Actions are first collected and then taken, so an error within a
    // cluster of flags leaves none of its flags applied.
    std::size_t consume_optional(std::size_t index) {
        const std::string_view arg = args_[index];
        const Option* option = classes_[index].option;
        std::string option_string{classes_[index].option_string};
        std::optional<std::string_view> explicit_arg = classes_[index].explicit_arg;
        std::vector<Action> actions;
        std::size_t stop = index + 1;
        for (;;) {
            const bool takes_value = !option->metavar.empty();
            if (explicit_arg) {
                // "-pdx" queues pause, then debug, and fails at "x", naming debug as the option
                // that was given something extra. A long flag with a value, such as "--pause=1",
                // does not enter here and is refused below.
                if (!takes_value && option_string[1] != '-' && !explicit_arg->empty()) {
                    // A cluster of short flags: read the next letter as the next option.
                    actions.push_back({option, std::nullopt, {}});
                    option_string = std::string("-") + explicit_arg->front();
                    const Option* next = find(option_string);
                    if (next == nullptr) {
                        throw argument_error(*option, "ignored explicit argument " +
                                                          tuya::literal_text(*explicit_arg));
                    }
                    option = next;
                    // Once the letters run out there must be no explicit value rather than an
                    // empty one. In "-pt 30" the -t can then take the next argument; an empty
                    // value would be used as the time.
                    explicit_arg = explicit_arg->size() > 1 ? std::optional(explicit_arg->substr(1))
                                                            : std::nullopt;
                    continue;
                }
                if (takes_value) {
                    // The value ends the argument, so its offset is the difference of the lengths:
                    // "--local_code=abc" has 16 characters and a value of 3, which starts at 13.
                    const program::SecretSpan span{index, arg.size() - explicit_arg->size(),
                                                   explicit_arg->size()};
                    actions.push_back({option, explicit_arg, span});
                    break;
                }
                throw argument_error(
                    *option, "ignored explicit argument " + tuya::literal_text(*explicit_arg));
            }
            if (takes_value) {
                // Relies on all arguments being classified already: a following option or
                // separator is not swallowed as the value.
                if (index + 1 >= args_.size() || classes_[index + 1].kind != Kind::positional) {
                    throw argument_error(*option, "expected one argument");
                }
                const std::string_view value = args_[index + 1];
                actions.push_back({option, value, program::SecretSpan{index + 1, 0, value.size()}});
                stop = index + 2;
            } else {
                actions.push_back({option, std::nullopt, {}});
            }
            break;
        }
        // Taken in the order typed, so in "-ph" pause is set before the help request is thrown.
        for (const auto& action : actions) take_action(action);
        return stop;
    }

    void take_action(const Action& action) {
        // Reads the value without a check: consume_optional() queues an option that takes a value
        // only together with one, and the flags do not call this.
        const auto text = [&] { return std::string(*action.value); };
        switch (action.option->field) {
            case Field::help:
                throw HelpRequested{};
            case Field::config:
                values_.config = text();
                break;
            case Field::device_id:
                values_.device_id = text();
                break;
            case Field::ip:
                values_.ip = text();
                break;
            case Field::local_code:
                values_.local_code = text();
                values_.local_code_spans.push_back(action.span);
                break;
            case Field::time:
                // The conversion happens here and not after parsing, so the first bad option in
                // the command line is the one reported.
                if (const auto minutes = parse_minutes(*action.value)) {
                    values_.time = *minutes;
                } else {
                    throw argument_error(*action.option,
                                         "invalid int value: " + tuya::literal_text(*action.value));
                }
                break;
            case Field::pause:
                values_.pause = true;
                break;
            case Field::go_home:
                values_.go_home = true;
                break;
            case Field::debug:
                values_.debug = true;
                break;
            case Field::verbose:
                values_.verbose = true;
                break;
            case Field::quiet:
                values_.quiet = true;
                break;
        }
    }

    const Parser& parser_;
    std::span<const std::string> args_;
    Values& values_;
    std::vector<Classified> classes_;
};

// "unrecognized arguments: ..." with each argument as given, but for a local key: one that was
// read, what follows an option spelt like --local_code that is none (--local-code), which a
// person meant as the key, and either given again.
std::string unrecognized(std::span<const std::string> args, const std::vector<std::size_t>& extras,
                         const std::vector<program::SecretSpan>& keys) {
    constexpr std::string_view HIDDEN = "(the local key)";
    std::vector<std::string> secrets;
    // A key runs to the end of its argument, so the offset alone is enough to cut it out.
    for (const auto& key : keys) secrets.push_back(args[key.argument].substr(key.offset));
    std::vector<std::size_t> meant;  // where an argument meant as the key stands
    for (const std::size_t i : extras) {
        // Without an "=" the search gives npos, and substr(0, npos) then tests the whole argument.
        const std::size_t equals = args[i].find('=');
        if (!program::spelt_like_local_code(args[i].substr(0, equals))) continue;
        if (equals != std::string::npos)
            secrets.push_back(args[i].substr(equals + 1));
        else if (i + 1 < args.size())
            meant.push_back(i + 1);
    }
    // The secrets are complete before any text is written, so a key is hidden even where it stands
    // ahead of the option that reveals it as one.
    for (const std::size_t i : meant) secrets.push_back(args[i]);
    // An empty key is dropped, or an empty argument among the extras would be shown as the key.
    std::erase(secrets, std::string());

    std::string message = "unrecognized arguments:";
    for (const std::size_t i : extras) {
        const std::string& arg = args[i];
        const std::size_t equals = arg.find('=');
        // "--local-code=abc x" gives "--local-code=(the local key) x", and "--local-code abc"
        // gives "--local-code (the local key)": the name stays readable for correcting the
        // spelling.
        if (std::find(secrets.begin(), secrets.end(), arg) != secrets.end())
            message += " " + std::string(HIDDEN);
        else if (equals != std::string::npos &&
                 program::spelt_like_local_code(arg.substr(0, equals)))
            message += " " + arg.substr(0, equals + 1) + std::string(HIDDEN);
        else
            message += " " + arg;
    }
    return message;
}

}  // namespace

// Can still fail, for instance on "--config" without a value, and then shows the usage of the four
// options. HelpRequested needs no handler because this table has no help option.
std::variant<FirstPass, program::Exit> parse_first_pass(std::span<const std::string> args,
                                                        std::string_view prog) {
    const Parser& parser = first_parser();
    Values values;
    // The default path must be in place before the run, which overwrites it only when --config is
    // given.
    values.config = program::DEFAULT_CONFIG;
    try {
        Run(parser, args, values).parse();  // whatever it does not know is left to the second pass
    } catch (const ArgumentError& error) {
        return error_exit(parser, prog, error.message);
    }
    return FirstPass{std::move(values.config), std::move(values.device_id), std::move(values.ip),
                     std::move(values.local_code), std::move(values.local_code_spans)};
}

// The defaults go in first and the arguments are read over them, so the command line takes
// precedence.
std::variant<Settings, program::Exit> parse_second_pass(std::span<const std::string> args,
                                                        std::string_view prog,
                                                        const SecondPassDefaults& defaults) {
    const Parser& parser = full_parser();
    Values values;
    values.config = defaults.config;
    values.device_id = defaults.device_id;
    values.ip = defaults.ip;
    values.local_code = defaults.local_code;
    try {
        const auto extras = Run(parser, args, values).parse();
        // No option table has positional arguments, so a single leftover is enough to fail.
        if (!extras.empty())
            return error_exit(parser, prog, unrecognized(args, extras, values.local_code_spans));
    } catch (const ArgumentError& error) {
        return error_exit(parser, prog, error.message);
    } catch (const HelpRequested&) {
        // Help counts as success, with code 0. Arguments after the help option were classified but
        // not consumed, so a bad value there goes unnoticed.
        return program::Exit{0, help_text(parser, prog), {}};
    }
    Settings settings;
    settings.config = std::move(values.config);
    settings.device_id = std::move(values.device_id);
    settings.ip = std::move(values.ip);
    settings.local_code = std::move(values.local_code);
    settings.time = values.time;
    settings.pause = values.pause;
    settings.go_home = values.go_home;
    settings.debug = values.debug;
    settings.verbose = values.verbose;
    settings.quiet = values.quiet;
    return settings;
}

// Lets a caller report an error of its own in the same form as a parsing error, under the full
// usage.
program::Exit usage_error(std::string_view prog, std::string_view message) {
    return error_exit(full_parser(), prog, message);
}

// Keeps what follows the last slash: "/usr/bin/tool" gives "tool", and a name without a slash
// stays whole.
std::string program_name(std::string_view argv0) {
    const std::size_t slash = argv0.rfind('/');
    return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

}  // namespace dustel::cli
