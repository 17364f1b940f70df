/*
 * Turns merged devices into output text in two forms. The table is built in two passes, first the
 * cells as display text and then the lines, since a column's width is known only when its last row
 * is. The JSON form takes the raw values and leaves the escaping to the writer.
 */
#include "setup/device_list.hpp"

#include <algorithm>
#include <array>

#include "program/text.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::setup {
namespace {

std::string cell(const std::string& text) {
    return text.empty() ? "-" : tuya::printable_text(text);
}

// An absent value and an empty one both show as a dash.
std::string cell(const std::optional<std::string>& text) {
    return text ? cell(*text) : "-";
}

}  // namespace

std::vector<std::string> device_table(const std::vector<SetupDevice>& devices, bool show_keys) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"NAME", "ID", "CATEGORY", "PRODUCT", "ONLINE", "ADDRESS", "VERSION"});
    if (show_keys) rows.front().push_back("KEY");
    for (const auto& device : devices) {
        const CloudDevice& cloud = device.cloud;
        rows.push_back({cell(cloud.name), cell(cloud.id), cell(cloud.category),
                        cell(cloud.product_name), cloud.online ? "yes" : "no", cell(device.ip),
                        cell(device.version)});
        // Added to each row as to the header above, since widths has one entry per header cell.
        if (show_keys) rows.back().push_back(cell(cloud.local_key));
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], program::text::length(row[i]));
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Width and padding use the same measure, so the subtraction cannot go below zero: a
            // cell of 4 in a column of 6 gets 6 - 4 + 2 = 4 spaces. The last cell gets none.
            if (i + 1 < row.size()) line.append(widths[i] - program::text::length(row[i]) + 2, ' ');
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string device_json(const SetupDevice& device) {
    const CloudDevice& cloud = device.cloud;
    tuya::Json object = tuya::Json::object();
    object["id"] = cloud.id;
    object["name"] = cloud.name;
    object["category"] = cloud.category;
    object["product_name"] = cloud.product_name;
    object["local_key"] = cloud.local_key;
    object["online"] = cloud.online;
    object["ip"] = device.ip ? tuya::Json(*device.ip) : tuya::Json();
    object["version"] = device.version ? tuya::Json(*device.version) : tuya::Json();
    return tuya::compact_json(object);
}

}  // namespace dustel::setup
