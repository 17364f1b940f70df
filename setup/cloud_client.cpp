/*
 * Fetches the device list over signed HTTPS requests. async_devices gets a token, then asks for
 * page after page, passing each reply's last_row_key to the next request. Each request goes
 * through async_call, which renews an expired token once, and async_send, which signs, sends and
 * unpacks one reply. token_ is the state they share: async_token sets it, and async_send reads it
 * for every call but the token request.
 */
#include "setup/cloud_client.hpp"

#include <cctype>
#include <chrono>
#include <set>

#include "setup/cloud_signer.hpp"
#include "tuya/codec/crypto.hpp"

namespace dustel::setup {
namespace {

constexpr const char* TOKEN_PATH = "/v1.0/token";
constexpr const char* DEVICES_PATH = "/v1.0/iot-01/associated-users/devices";
// A list that says it has more for ever is not followed for ever.
constexpr int PAGE_LIMIT = 1000;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The query as the URL carries it; the signature covers the same text unencoded.
std::string url_query(const std::map<std::string, std::string>& query) {
    // Letters, digits and - _ . ~ stay as they are; any other byte becomes % and two hex digits,
    // so "a/b" gives "a%2Fb". The cast to unsigned char keeps bytes above 0x7F valid for isalnum
    // and as indexes into HEX.
    const auto encode = [](std::string_view text) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        std::string out;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
                out += c;
            } else {
                out += '%';
                out += HEX[byte >> 4];
                out += HEX[byte & 0xf];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : query) {
        // The first pair is led by ? and the others by &, in the map's key order; an empty query
        // adds nothing to the URL.
        out += out.empty() ? '?' : '&';
        out += encode(key) + "=" + encode(value);
    }
    return out;
}

// Accepts a JSON integer or a string that is a whole number: "1004" gives 1004, while "1004x"
// gives nothing because stoll used 4 of its 5 characters. Empty or overflowing text makes stoll
// throw, which also ends as nothing.
std::optional<std::int64_t> integer(const tuya::Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_integer()) return found->get<std::int64_t>();
    if (found->is_string()) {
        try {
            std::size_t used = 0;
            const std::string digits = found->get<std::string>();
            const long long value = std::stoll(digits, &used);
            if (used == digits.size()) return value;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace

// what() carries the code alone; the server's own words stay in message, for the caller to escape
// before showing them.
CloudRefusal::CloudRefusal(std::int64_t code, std::string message,
                           std::optional<std::int64_t> server_time, std::int64_t local_time)
    : std::runtime_error("the cloud API answered " + std::to_string(code)),
      code(code),
      message(std::move(message)),
      server_time(server_time),
      local_time(local_time) {}

// The client is kept by reference and must outlive this object. Trailing slashes go because the
// API paths begin with one.
CloudClient::CloudClient(HttpsClient& https, std::string base_url, CloudAccount account)
    : https_(https), base_url_(std::move(base_url)), account_(std::move(account)) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
}

CloudClient::~CloudClient() {
    tuya::crypto::wipe(account_.access_secret);
}

asio::awaitable<std::vector<CloudDevice>> CloudClient::async_devices() {
    co_await async_token();
    std::vector<CloudDevice> devices;
    // Ids already listed: a device that turns up again on a later page is dropped, and the first
    // entry stays.
    std::set<std::string, std::less<>> seen;
    std::string row;
    for (int page = 0;; ++page) {
        // Checked before the request, so at most 1000 pages are fetched; at 50 devices a page that
        // is room for 50,000.
        if (page == PAGE_LIMIT)
            throw CloudReplyError("the cloud's device list did not end after " +
                                  std::to_string(PAGE_LIMIT) + " pages");
        std::map<std::string, std::string> query;
        query.emplace("size", std::to_string(PAGE_SIZE));
        if (!row.empty()) query["last_row_key"] = row;
        const tuya::Json result = co_await async_call(DEVICES_PATH, std::move(query), false);
        if (!result.is_object()) throw CloudReplyError("the cloud's device list is no object");
        const auto list = result.find("devices");
        try {
            // A missing or null "devices" counts as an empty page, and has_more still decides
            // whether to go on.
            if (list != result.end() && !list->is_null())
                for (auto& device : devices_of(*list))
                    if (seen.insert(device.id).second) devices.push_back(std::move(device));
        } catch (const std::invalid_argument& e) {
            throw CloudReplyError(std::string("the cloud's device list is malformed: ") + e.what());
        }
        const auto more = result.find("has_more");
        // Only a true boolean asks for another page; a missing has_more or one of another type
        // ends the list.
        if (more == result.end() || !more->is_boolean() || !more->get<bool>()) break;
        const auto next = result.find("last_row_key");
        const std::string next_row =
            next != result.end() && next->is_string() ? next->get<std::string>() : "";
        // The same key again would ask for the same page again, so it is an error just like a
        // missing one.
        if (next_row.empty() || next_row == row)
            throw CloudReplyError(
                "the cloud's device list says it has more devices but not "
                "where they start");
        row = next_row;
    }
    co_return devices;
}

asio::awaitable<void> CloudClient::async_token() {
    // Cleared first, so a failed request leaves no old token behind.
    token_.clear();
    // Built before the co_await: g++ 12 cannot keep a braced list's array across one.
    std::map<std::string, std::string> query;
    query.emplace("grant_type", "1");
    const tuya::Json result = co_await async_call(TOKEN_PATH, std::move(query), true);
    const auto token = result.is_object() ? result.find("access_token") : result.end();
    if (token == result.end() || !token->is_string() || token->get<std::string>().empty())
        throw CloudReplyError("the cloud's answer to the token request holds no token");
    token_ = token->get<std::string>();
}

// Takes path and query by value: async_send holds references to them across its wait, and a repeat
// needs them again.
asio::awaitable<tuya::Json> CloudClient::async_call(std::string path,
                                                    std::map<std::string, std::string> query,
                                                    bool token_call) {
    try {
        co_return co_await async_send(path, query, token_call);
    } catch (const CloudRefusal& refusal) {
        // A refused token request is passed on, as renewing from here would call async_token from
        // within itself. The renewal stands after the handler because co_await is not allowed
        // inside one. A second refusal, even with the same code, goes to the caller.
        if (token_call || refusal.code != cloud_code::TOKEN_INVALID) throw;
    }
    // The token has expired since it was given: a new one, and the same request once more.
    co_await async_token();
    co_return co_await async_send(path, query, false);
}

asio::awaitable<tuya::Json> CloudClient::async_send(const std::string& path,
                                                    const std::map<std::string, std::string>& query,
                                                    bool token_call) {
    // The time and token signed must be the very ones sent in the headers, so each is taken once.
    // A repeated request comes through here again and gets a new time, token and signature.
    const std::string time = std::to_string(now_ms());
    const std::string token = token_call ? "" : token_;
    const std::string sign =
        request_signature({account_.access_id, account_.access_secret, token, time},
                          string_to_sign("GET", "", signed_path(path, query)));
    std::vector<std::string> headers{"client_id: " + account_.access_id, "t: " + time,
                                     "sign_method: HMAC-SHA256", "sign: " + sign};
    if (!token_call) headers.push_back("access_token: " + token);
    const HttpsReply reply =
        co_await https_.async_get(base_url_ + path + url_query(query), std::move(headers));
    // Taken before the parsing, so that comparing it with the server's "t" measures the clocks and
    // not the work done here.
    const std::int64_t arrived = now_ms();

    const tuya::Json body = tuya::Json::parse(reply.body, nullptr, false);
    // Parsing without exceptions gives a discarded value for bad JSON. The HTTP status matters
    // only here: a body with "success" is judged by its own content, whatever the status.
    if (body.is_discarded() || !body.is_object() || !body.contains("success")) {
        if (reply.status != 200)
            throw CloudReplyError("the cloud API answered HTTP " + std::to_string(reply.status) +
                                  " to " + path);
        throw CloudReplyError("the cloud API's answer to " + path + " is not its JSON");
    }
    // A success without a "result" gives JSON null, which the callers then reject as no object or
    // no token.
    if (body["success"] == true) co_return body.contains("result") ? body["result"] : tuya::Json();
    const auto message = body.find("msg");
    throw CloudRefusal(
        integer(body, "code").value_or(0),
        message != body.end() && message->is_string() ? message->get<std::string>() : "",
        integer(body, "t"), arrived);
}

}  // namespace dustel::setup
