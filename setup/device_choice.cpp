/*
 * Narrows the device list to one index: an ID given outright decides alone, otherwise the devices
 * of the vacuum category are collected and a single one is taken without a question. Several lead
 * to a numbered list and a prompt when an ask function is there, and to a usage error without it.
 * What is returned counts within the full device list, not within the vacuums.
 */
#include "setup/device_choice.hpp"

#include <algorithm>

#include "setup/messages.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::setup {
namespace {

// Three tries at a terminal, then the run ends rather than asking for ever.
constexpr int TRIES = 3;

std::string among(std::size_t count) {
    return "among the " + std::to_string(count) + " device" + (count == 1 ? "" : "s") +
           " of the linked app accounts";
}

std::string choice_line(std::size_t number, const SetupDevice& device) {
    std::string line = "  " + std::to_string(number) + ") " + device_name(device.cloud);
    if (!device.cloud.product_name.empty())
        line += ", " + tuya::printable_text(device.cloud.product_name);
    line += device.ip ? ", heard at " + tuya::printable_text(*device.ip) : ", not heard";
    return line;
}

}  // namespace

std::string device_name(const CloudDevice& device) {
    return (device.name.empty() ? std::string("unnamed") : tuya::printable_text(device.name)) +
           " (" + tuya::printable_text(device.id) + ")";
}

std::variant<std::size_t, program::Exit> choose_device(
    const std::vector<SetupDevice>& devices, const std::string& wanted, const Ask& ask,
    const std::function<void(std::string_view line)>& say) {
    // A given ID may name a device of any category, and it is looked up before the empty-list
    // test, so with no devices the text says "among the 0 devices".
    if (!wanted.empty()) {
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const auto& one) { return one.cloud.id == wanted; });
        if (found == devices.end())
            return failure("no device " + tuya::printable_text(wanted) + " " +
                           among(devices.size()) + "; --list shows them");
        return static_cast<std::size_t>(found - devices.begin());
    }
    if (devices.empty())
        return failure(
            "the cloud project lists no devices: link the vacuum's app account to it "
            "(its Devices page, Link App Account)");
    // Positions in devices, so a choice needs no second search.
    std::vector<std::size_t> vacuums;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].cloud.category == VACUUM_CATEGORY) vacuums.push_back(i);
    if (vacuums.size() == 1) return vacuums.front();
    if (vacuums.empty())
        return failure("no robot vacuum (category sd) " + among(devices.size()) +
                       "; give the device with --device ID (--list shows them)");
    if (!ask) {
        std::string list;
        for (const std::size_t i : vacuums)
            list += (list.empty() ? "" : ", ") + device_name(devices[i].cloud);
        return usage_error("there are " + std::to_string(vacuums.size()) +
                           " robot vacuums; give one with --device ID: " + list);
    }
    say("There are " + std::to_string(vacuums.size()) + " robot vacuums:");
    for (std::size_t n = 0; n < vacuums.size(); ++n) say(choice_line(n + 1, devices[vacuums[n]]));
    const std::string prompt = "Which one? [1-" + std::to_string(vacuums.size()) + "] ";
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        const auto answer = ask(prompt);
        // No answer at all ends the asking at once; an empty or wrong line only uses up one try.
        if (!answer) break;
        std::size_t number = 0;
        // Below four characters the number stays at 999 or less, so the sum cannot overflow: 12 is
        // read as 1, then 1 * 10 + 2. One character that is no digit makes the whole answer
        // invalid.
        bool digits = !answer->empty() && answer->size() < 4;
        for (const char c : *answer) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) number = number * 10 + static_cast<std::size_t>(c - '0');
        }
        // The user counts from 1: answer 2 takes vacuums[1], and 0 is turned away.
        if (digits && number >= 1 && number <= vacuums.size()) return vacuums[number - 1];
    }
    return failure("no vacuum chosen; nothing written");
}

}  // namespace dustel::setup
