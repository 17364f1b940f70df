/*
 * Takes the tool from its arguments to its exit status: options, destination, Access Secret, then
 * the gathering of the devices, and at the end either a listing or one credentials file. A step
 * that cannot go on yields an Exit or a failure text, which program::finish turns into the
 * returned status. The order matters, because the destination is checked before the user is asked
 * for a secret and before the cloud is contacted. Both endings work on the same gathered result.
 */
#include "setup/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program/exit.hpp"
#include "program/signals.hpp"
#include "setup/access_secret.hpp"
#include "setup/credentials_writer.hpp"
#include "setup/destination.hpp"
#include "setup/device_choice.hpp"
#include "setup/device_list.hpp"
#include "setup/gather.hpp"
#include "setup/messages.hpp"
#include "setup/options.hpp"
#include "setup/terminal.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::setup {
namespace {

using program::Exit;

// Flushed after each line, so that lines on standard output and standard error keep their order
// when both go to the same place.
void out(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::string host_of(const std::string& url) {
    const std::string rest = url.substr(url.find("://") + 3);
    return rest.substr(0, rest.find('/'));
}

std::string plural(std::size_t count, std::string_view word) {
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

int list_devices(const SetupOptions& options, const Gathered& gathered) {
    // A copy, because the filter below erases from it while the failure message still counts the
    // full list.
    std::vector<SetupDevice> devices = gathered.devices;
    if (!options.device.empty()) {
        std::erase_if(devices, [&](const auto& one) { return one.cloud.id != options.device; });
        if (devices.empty())
            return program::finish(
                failure("no device " + tuya::printable_text(options.device) + " among the " +
                        plural(gathered.devices.size(), "device") + " of the linked app accounts"));
    }
    // Returns before the summary, so the output holds nothing but one object per line.
    if (options.json) {
        for (const auto& device : devices) out(device_json(device));
        return program::EXIT_DONE;
    }
    for (const auto& line : device_table(devices, options.show_keys)) out(line);
    // Counted after the --device filter, so the number refers to the devices listed and not to all
    // that were heard.
    std::size_t heard = 0;
    for (const auto& device : devices)
        if (device.ip) ++heard;
    std::string summary = plural(devices.size(), "device") + "; ";
    // A window of zero is tested first, then a failed scan; only when the listening worked does a
    // count of 0 mean that no device was heard.
    if (options.scan.count() == 0)
        summary += "the local network was not listened to.";
    else if (gathered.scan_failure)
        summary += "the local network could not be listened to.";
    else
        summary += std::to_string(heard) + " heard on the local network in " +
                   std::to_string(options.scan.count() / 1000) + " s.";
    out(summary);
    return program::EXIT_DONE;
}

int write_device(const SetupOptions& options, const Destination& destination,
                 const Gathered& gathered) {
    const bool terminal = on_terminal();
    // Without a terminal the Ask is empty, so there is nobody to put a question to. The result is
    // an Exit or an index into `gathered.devices`, which must therefore be the same vector that
    // was passed in.
    const auto chosen =
        choose_device(gathered.devices, options.device, terminal ? Ask(ask_line) : Ask(), err);
    if (const auto* exit = std::get_if<Exit>(&chosen)) return program::finish(*exit);
    const SetupDevice& device = gathered.devices[std::get<std::size_t>(chosen)];
    std::string text;
    // The text is built before the question and the write, so a device it cannot be built for
    // leaves the destination untouched.
    try {
        text = credentials_text(device);
    } catch (const std::invalid_argument& e) {
        return program::finish(failure(e.what()));
    }
    if (destination.ask_first) {
        const auto answer = ask_line("Write the credentials of " + device_name(device.cloud) +
                                     " to " + destination.path + "? [y/N] ");
        // The default is no: end of input, an empty line and even "Yes" write nothing; only "y",
        // "Y" and "yes" go ahead.
        if (!answer || (*answer != "y" && *answer != "Y" && *answer != "yes"))
            return program::finish(failure("nothing written"));
    }
    try {
        // run_program has already looked for the file, but it may have appeared during the scan or
        // while a question was open, so its existence is handled here again.
        write_credentials(destination.path, text, options.force);
    } catch (const FileExists&) {
        return program::finish(
            failure(destination.path + " exists; left as it is (give --force to replace it)"));
    } catch (const std::system_error& e) {
        return program::finish(failure(e.what()));
    }
    // The protocol is named only when the announced version is one that parse_supported_version
    // accepts; otherwise the address stands alone.
    std::string where = device.ip
                            ? "at " + tuya::printable_text(*device.ip) +
                                  (device.version && tuya::parse_supported_version(*device.version)
                                       ? ", protocol " + *device.version
                                       : "")
                            : "not heard on the local network: ip = auto, found by its "
                              "announcement at every start";
    out("Wrote " + destination.path + " for " + device_name(device.cloud) + ", " + where + ".");
    out(destination.path == DEFAULT_DESTINATION
            ? "Try it: sudo dustelctl status"
            : "Try it: dustelctl -c " + destination.path + " status");
    return program::EXIT_DONE;
}

}  // namespace

int run_program(int argc, char** argv) {
    program::ignore_broken_pipes();
    // With an argc of 0 there is no program name to skip, and the range is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Comes after the copy into `args`, since blanking overwrites argv and parse_options still has
    // to see the option in order to refuse it. The spans count from the first argument after the
    // program's name.
    if (argc > 1) program::blank_secrets(argv, secret_places(args));

    auto parsed = parse_options(args);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return program::finish(*exit);
    const SetupOptions& options = std::get<SetupOptions>(parsed);
    tuya::log::configure(options.verbose ? tuya::log::Level::debug : tuya::log::Level::error);

    // Everything the user may have to mend on the command line is said before the cloud is
    // asked anything.
    const bool terminal = on_terminal();
    // Stays unset with --list, where nothing reads it: only write_device receives it.
    Destination destination;
    if (!options.list) {
        auto chosen = choose_destination(options, ::geteuid() == 0, terminal);
        if (const auto* exit = std::get_if<Exit>(&chosen)) return program::finish(*exit);
        destination = std::get<Destination>(std::move(chosen));
        struct stat info {};
        // lstat does not follow links, so a symbolic link counts as existing even when its target
        // is missing.
        if (!options.force && ::lstat(destination.path.c_str(), &info) == 0)
            return program::finish(
                failure(destination.path + " exists; left as it is (give --force to replace it)"));
    }
    auto secret =
        read_access_secret(options.access_secret_file, terminal ? Ask(ask_hidden) : Ask());
    if (const auto* exit = std::get_if<Exit>(&secret)) return program::finish(*exit);

    GatherOptions gather;
    gather.api_url = options.api_url;
    gather.account = {options.access_id, std::get<std::string>(std::move(secret))};
    gather.https.cafile = options.cafile;
    // The region may be empty here, when only --api-url was given; the host is known either way.
    gather.place = {options.region, host_of(options.api_url)};
    gather.scan.window = options.scan;
    // Progress is shown only when standard error is a terminal, which keeps it out of redirected
    // output.
    if (::isatty(STDERR_FILENO) == 1)
        err(options.scan.count() == 0
                ? "Asking the cloud for the devices..."
                : "Asking the cloud for the devices, and listening for them on the local network "
                  "for " +
                      std::to_string(options.scan.count() / 1000) + " s...");
    const Gathered gathered = gather_devices(std::move(gather));
    if (gathered.failure) return program::finish(failure(*gathered.failure));
    // Only a warning, unlike a failure of the cloud: the keys are there, and a device without an
    // address can still be listed or written.
    if (gathered.scan_failure)
        err(failure_line("warning: cannot listen for the devices on the local network (" +
                         *gathered.scan_failure + "); their addresses stay unknown"));

    return options.list ? list_devices(options, gathered)
                        : write_device(options, destination, gathered);
}

}  // namespace dustel::setup
