#include "program/long_options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace dustel::program {
namespace {

struct LongOption {
    std::string name;  // "--local_code"
    bool takes_value;
};

// The long options of the program and of every subcommand, and the short ones that take a value.
struct OptionTable {
    std::vector<LongOption> longs;
    std::vector<std::string> valued_shorts;
};

OptionTable option_table(const CLI::App& app) {
    OptionTable table;
    // The subcommands of subcommands too (dustelctl schedule add --mode).
    std::vector<const CLI::App*> apps{&app};
    for (std::size_t i = 0; i < apps.size(); ++i)
        for (const CLI::App* sub : apps[i]->get_subcommands([](const CLI::App*) { return true; }))
            apps.push_back(sub);
    for (const CLI::App* each : apps) {
        for (const CLI::Option* option : each->get_options()) {
            const bool takes_value = option->get_items_expected_max() > 0;
            for (const auto& name : option->get_lnames()) {
                const std::string full = "--" + name;
                const bool known = std::any_of(table.longs.begin(), table.longs.end(),
                                               [&](const auto& o) { return o.name == full; });
                if (!known) table.longs.push_back({full, takes_value});
            }
            if (takes_value)
                for (const auto& name : option->get_snames())
                    table.valued_shorts.push_back("-" + name);
        }
    }
    return table;
}

// The options whose name `name` is, or begins; one alone when it is a name in full.
std::vector<const LongOption*> options_named(const OptionTable& table, const std::string& name) {
    std::vector<const LongOption*> matches;
    for (const auto& option : table.longs) {
        if (option.name == name) return {&option};
        if (option.name.starts_with(name)) matches.push_back(&option);
    }
    return matches;
}

std::string with_underscores(std::string name) {
    std::replace(name.begin() + 2, name.end(), '-', '_');
    return name;
}

}  // namespace

SpelledOut spell_out_long_options(const CLI::App& app, const std::vector<std::string>& args) {
    const OptionTable table = option_table(app);
    SpelledOut out{args, {}, std::nullopt};
    const auto problem = [&out](std::string text) {
        if (!out.problem) out.problem = std::move(text);
    };
    // The value of an option that is named by `args[i]`, after its "=" or as the next argument.
    const auto value_of = [&](std::size_t& i, std::size_t equals, bool takes_value, bool is_key) {
        const std::string& arg = args[i];
        if (equals != std::string::npos) {
            if (is_key) out.keys.push_back({i, equals + 1, arg.size() - equals - 1});
        } else if (takes_value && i + 1 < args.size()) {
            ++i;
            if (is_key) out.keys.push_back({i, 0, args[i].size()});
        }
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (std::find(table.valued_shorts.begin(), table.valued_shorts.end(), arg) !=
            table.valued_shorts.end()) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (!name.starts_with("--") || name.size() < 3) continue;
        const auto matches = options_named(table, name);
        if (matches.empty()) {
            // No option has this name, so CLI11 would quote it and what follows: a key, perhaps.
            const bool key_like = spelt_like_local_code(name);
            value_of(i, equals, key_like, key_like);
            const auto meant = options_named(table, with_underscores(name));
            if (meant.size() == 1)
                problem("unknown option " + name + "; did you mean " + meant.front()->name + "?");
            continue;  // else CLI11 says it is unknown
        }
        if (matches.size() > 1) {
            // Named without what follows an "=": that may be a key.
            std::string names;
            for (const auto* match : matches) names += (names.empty() ? "" : ", ") + match->name;
            problem("ambiguous option: " + name + " could match " + names);
            const bool key_like = spelt_like_local_code(name);
            value_of(i, equals, key_like, key_like);
            continue;
        }
        const LongOption& option = *matches.front();
        out.args[i] = option.name + (equals == std::string::npos ? "" : arg.substr(equals));
        value_of(i, equals, option.takes_value, option.name == LOCAL_CODE_OPTION);
    }
    return out;
}

}  // namespace dustel::program
