/*
 * Turns the argument list into a checked SetupOptions or an Exit that says why not. parse_options
 * refuses a secret first, then spells out abbreviated options, lets CLI11 fill a Given through the
 * bindings made by define, and last applies the rules that span several options. secret_places
 * runs apart from this and only reports positions; both use names_secret_option, so they recognise
 * the same spellings.
 */
#include "setup/options.hpp"

#include <CLI/CLI.hpp>

#include "dustel/version.hpp"
#include "program/command_line.hpp"
#include "program/long_options.hpp"
#include "setup/messages.hpp"
#include "setup/regions.hpp"

namespace dustel::setup {
namespace {

constexpr std::string_view SECRET_OPTION = "--access-secret";

constexpr const char* DESCRIPTION =
    "Fetches the local keys of the devices linked to a cloud project from the vendor's cloud "
    "API, listens for the devices on the local network for their addresses, and writes the "
    "credentials file of one of them (or lists them all).";

std::string footer() {
    std::string text = "Regions:\n";
    // Codes are padded to a column of six: "cn" gets four spaces, "us-e" two. The subtraction is
    // unsigned, so a code longer than six characters would wrap to a huge count and make the
    // string constructor throw.
    for (const Region& region : regions())
        text += "  " + std::string(region.code) + std::string(6 - region.code.size(), ' ') +
                std::string(region.name) + " (" + std::string(region.host) + ")\n";
    text +=
        "The Access Secret is read from --access-secret-file, else from the environment variable\n"
        "DUSTEL_ACCESS_SECRET, else asked on the terminal; never from the command line.\n"
        "Exit status: 0 done, 1 the cloud, the network or the file failed, 2 usage error.";
    return text;
}

// What CLI11 writes into. The fields beside `options` need converting before they fit
// SetupOptions: seconds become milliseconds, and a plain path becomes an optional one.
struct Given {
    SetupOptions options;
    int scan_seconds = 6;
    bool no_scan = false;
    std::string write;
};

// CLI11 keeps references to the fields bound here, so `given` has to stay in place until the parse
// is over.
void define(CLI::App& app, Given& given) {
    SetupOptions& o = given.options;
    app.footer(footer());
    app.add_option("--region", o.region, "the data centre of the cloud project (below)")
        ->type_name("REGION");
    app.add_option("--access-id", o.access_id, "the cloud project's Access ID")->type_name("ID");
    app.add_option("--access-secret-file", o.access_secret_file,
                   "read the cloud project's Access Secret from FILE")
        ->type_name("FILE");
    app.add_flag("--list", o.list, "print the devices instead of writing a credentials file");
    app.add_flag("--json", o.json, "--list as one JSON object per device and line, keys included");
    app.add_flag("--show-keys", o.show_keys, "--list with the local keys");
    app.add_option("--device", o.device,
                   "the device to write (default: the one robot vacuum), or to list alone")
        ->type_name("ID");
    app.add_option("--write", given.write,
                   "the credentials file to write (default, as root: " +
                       std::string(DEFAULT_DESTINATION) + ", after asking)")
        ->type_name("PATH");
    app.add_flag("--force", o.force, "replace the credentials file when it exists");
    app.add_option("--scan-seconds", given.scan_seconds,
                   "listen for the devices on the local network for N seconds, 1 to 60 "
                   "(default 6)")
        ->type_name("N")
        ->check(CLI::Range(1, 60));
    app.add_flag("--no-scan", given.no_scan, "do not listen for the devices on the local network");
    app.add_option("--api-url", o.api_url,
                   "the cloud API at this https URL instead of the region's host")
        ->type_name("URL");
    app.add_option("--cafile", o.cafile,
                   "trust the certificate authority in FILE besides the system's")
        ->type_name("FILE");
    app.add_flag("-v,--verbose", o.verbose, "log at DEBUG level: each request and its answer");
    app.set_version_flag("--version", "dustel-setup " + std::string(VERSION),
                         "print dustel-setup's version and exit");
}

// Matches the bare option and the "=" form only. "--access-secret-file" does not match, because a
// "-" and not a "=" follows the common part.
bool names_secret_option(const std::string& arg) {
    return arg == SECRET_OPTION || arg.starts_with(std::string(SECRET_OPTION) + "=");
}

std::string region_list() {
    std::string list;
    for (const Region& region : regions())
        list += (list.empty() ? "" : ", ") + std::string(region.code);
    return list;
}

// An https URL with a host, and no query, fragment or user: the API's paths are appended.
bool usable_api_url(const std::string& url) {
    if (!url.starts_with("https://")) return false;
    const std::string rest = url.substr(8);
    const std::string authority = rest.substr(0, rest.find('/'));
    return !authority.empty() && authority.find_first_of("@?#") == std::string::npos &&
           rest.find_first_of("?# ") == std::string::npos;
}

}  // namespace

std::vector<program::SecretSpan> secret_places(const std::vector<std::string>& args) {
    std::vector<program::SecretSpan> places;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // What follows "--" is no longer an option, so the search ends here, as it does in
        // parse_options.
        if (args[i] == "--") break;
        if (!names_secret_option(args[i])) continue;
        const auto equals = args[i].find('=');
        if (equals != std::string::npos) {
            // The span is argument, offset and length. For "--access-secret=abc" as the first
            // argument the "=" is at 15, which gives {0, 16, 3}.
            places.push_back({i, equals + 1, args[i].size() - equals - 1});
        } else if (i + 1 < args.size()) {
            places.push_back({i + 1, 0, args[i + 1].size()});
            // Steps over the value, so that a secret which itself looks like an option, or is
            // "--", is not examined as one. As the last argument the option has no value and adds
            // no span.
            ++i;
        }
    }
    return places;
}

std::variant<SetupOptions, program::Exit> parse_options(const std::vector<std::string>& args) {
    // Checked before the abbreviations are spelled out, which would read it as
    // --access-secret-file and its secret as a file's name.
    for (const auto& arg : args) {
        if (arg == "--") break;
        if (names_secret_option(arg))
            return usage_error(
                "the Access Secret is not taken from the command line, where other users may "
                "see it: give it in DUSTEL_ACCESS_SECRET, in a file with --access-secret-file "
                "FILE, or type it when asked");
    }
    // Declared before `app`, which holds references into it, and therefore destroyed after it.
    Given given;
    CLI::App app{DESCRIPTION, "dustel-setup"};
    define(app, given);
    const program::SpelledOut spelled = program::spell_out_long_options(app, args);
    if (spelled.problem) return usage_error(*spelled.problem);
    const auto exit = program::parse_command_line(
        app, spelled.args, [](std::string message) { return usage_error(message); });
    if (exit) return *exit;

    // Only `options` is moved out; the other fields of `given`, and the counts kept by `app`, are
    // still read below.
    SetupOptions options = std::move(given.options);
    if (options.access_id.empty())
        return usage_error("give the cloud project's Access ID with --access-id");
    // A region that was given must be known even when --api-url makes its host unnecessary.
    if (!options.region.empty() && !find_region(options.region))
        return usage_error("unknown region '" + options.region +
                           "'; choose one of: " + region_list());
    if (!options.api_url.empty()) {
        if (!usable_api_url(options.api_url))
            return usage_error("--api-url takes an https URL (https://HOST[:PORT][/PATH])");
    } else if (options.region.empty()) {
        return usage_error("give the region of the cloud project's data centre with --region: " +
                           region_list());
    } else {
        // The lookup cannot come back empty: the region is not empty in this branch, and an
        // unknown one was refused above.
        options.api_url = "https://" + std::string(find_region(options.region)->host);
    }
    // --json and --show-keys imply --list. This has to happen before the check against --write and
    // --force, or "--json --force" would pass it.
    options.list = options.list || options.json || options.show_keys;
    // The count tells an option given with an empty value from one not given at all, which the
    // string alone cannot.
    if (app.count("--write") > 0) {
        if (given.write.empty()) return usage_error("--write needs the path of a file");
        options.write = given.write;
    }
    if (options.list && (options.write || options.force))
        return usage_error(
            "--list prints the devices and writes nothing: leave out --write and "
            "--force");
    // Asked by count, since the default of 6 looks the same as a 6 that was typed.
    if (given.no_scan && app.count("--scan-seconds") > 0)
        return usage_error("--no-scan and --scan-seconds do not go together");
    // Zero stands for "do not listen" and can only come from --no-scan, as the parser accepts 1 to
    // 60; 10 seconds become 10000 ms.
    options.scan = given.no_scan ? std::chrono::milliseconds(0)
                                 : std::chrono::milliseconds(given.scan_seconds * 1000);
    return options;
}

}  // namespace dustel::setup
