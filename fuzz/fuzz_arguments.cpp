// The command line, both passes, as the program runs them. The input is split at NUL bytes: the
// first piece is argv[0], the others are the arguments. Nothing may throw; the parser ends the
// process only with status 0 (help) or 2 (usage error); every local key it reports lies within
// its argument and runs to its end; and where both passes succeed, the second reads the
// credentials options as the first did.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arguments.hpp"
#include "fuzz/fuzz_support.hpp"
#include "program/credentials.hpp"
#include "program/exit.hpp"

namespace {

using namespace dustel::cli;
using dustel::program::Exit;

bool given(const std::optional<std::string>& value) {
    return value && !value->empty();
}

void check_usage_error(const Exit& exit) {
    FUZZ_CHECK(exit.status == 2);
    FUZZ_CHECK(exit.out.empty());
    FUZZ_CHECK(exit.err.starts_with("usage: "));
    FUZZ_CHECK(exit.err.find(": error: ") != std::string::npos);
    FUZZ_CHECK(exit.err.ends_with("\n"));
}

void check_exit(const Exit& exit) {
    FUZZ_CHECK(exit.status == 0 || exit.status == 2);
    if (exit.status == 2) {
        check_usage_error(exit);
    } else {
        FUZZ_CHECK(exit.out.starts_with("usage: "));
        FUZZ_CHECK(exit.out.find("\noptions:\n") != std::string::npos);
        FUZZ_CHECK(exit.err.empty());
    }
}

void check_spans(const std::vector<std::string>& args, const FirstPass& first) {
    for (const auto& span : first.local_code_spans) {
        FUZZ_CHECK(span.argument < args.size());
        FUZZ_CHECK(span.offset <= args[span.argument].size());
        FUZZ_CHECK(span.offset + span.length == args[span.argument].size());
    }
    if (first.local_code_spans.empty()) {
        FUZZ_CHECK(!first.local_code);
    } else {
        const auto& last = first.local_code_spans.back();
        FUZZ_CHECK(first.local_code &&
                   args[last.argument].substr(last.offset) == *first.local_code);
    }
}

void check_same(const std::optional<std::string>& first, const std::optional<std::string>& file,
                const std::optional<std::string>& second) {
    FUZZ_CHECK(second == (first ? first : file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = dustel::fuzz::as_text(data, size);
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t stop = input.find('\0', start);
        pieces.emplace_back(input.substr(start, stop - start));
        if (stop == std::string_view::npos) break;
        start = stop + 1;
    }
    const std::string prog = program_name(pieces.front());
    FUZZ_CHECK(prog.find('/') == std::string::npos);
    const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

    check_usage_error(usage_error(prog, args.empty() ? "" : args.back()));

    auto first_result = parse_first_pass(args, prog);
    if (const auto* exit = std::get_if<Exit>(&first_result)) {
        check_usage_error(*exit);
        return 0;
    }
    const auto& first = std::get<FirstPass>(first_result);
    check_spans(args, first);

    // A credentials file that holds all three keys, used as the program uses it.
    const dustel::program::Credentials file{"file-device", "192.0.2.1", "file-local-key00"};
    const bool file_used = !given(first.device_id) && !given(first.ip) && !given(first.local_code);
    SecondPassDefaults defaults;
    defaults.config = first.config;
    if (file_used) {
        defaults.device_id = file.device_id;
        defaults.ip = file.ip;
        defaults.local_code = file.local_code;
    }

    auto second_result = parse_second_pass(args, prog, defaults);
    if (const auto* exit = std::get_if<Exit>(&second_result)) {
        check_exit(*exit);
        return 0;
    }
    const auto& settings = std::get<Settings>(second_result);
    check_same(first.device_id, defaults.device_id, settings.device_id);
    check_same(first.ip, defaults.ip, settings.ip);
    check_same(first.local_code, defaults.local_code, settings.local_code);
    FUZZ_CHECK(settings.time >= INT64_MIN / 60 && settings.time <= INT64_MAX / 60);
    return 0;
}
