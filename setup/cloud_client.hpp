#pragma once
// The vendor's cloud API as the setup uses it: a token for the cloud project, then every device
// of the app accounts linked to it, page by page. Every request is signed under the Access
// Secret, which is the key of the signature and nothing else: it is never sent, printed or
// logged, and is wiped when the client is done.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup/cloud_device.hpp"
#include "setup/https_client.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::setup {

/// The API's codes that the setup knows, each with a text of its own (cloud_failure.hpp).
namespace cloud_code {
inline constexpr std::int64_t SIGN_INVALID = 1004;
inline constexpr std::int64_t TOKEN_INVALID = 1010;
inline constexpr std::int64_t PERMISSION_DENIED = 1106;
inline constexpr std::int64_t CLIENT_ID_INVALID = 2009;
inline constexpr std::int64_t SUBSCRIPTION_EXPIRED = 28841002;
}  // namespace cloud_code

struct CloudAccount {
    std::string access_id;
    std::string access_secret;
};

/// The cloud answered a request with "success": false.
class CloudRefusal : public std::runtime_error {
  public:
    CloudRefusal(std::int64_t code, std::string message, std::optional<std::int64_t> server_time,
                 std::int64_t local_time);
    std::int64_t code;
    /// The reply's "msg", as sent.
    std::string message;
    /// The reply's "t": the server's clock, in milliseconds since the epoch.
    std::optional<std::int64_t> server_time;
    /// This machine's clock when the reply arrived, in the same unit.
    std::int64_t local_time;
};

/// A reply that is not the API's JSON, or a device list that does not hold together.
class CloudReplyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CloudClient {
  public:
    /// `base_url` is "https://HOST[:PORT]", perhaps with a path before the API's own.
    CloudClient(HttpsClient& https, std::string base_url, CloudAccount account);
    ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    /// Every device of the linked app accounts, each once, in the order listed. Gets a token
    /// first; a token the cloud calls expired (1010) is renewed once and the request repeated.
    /// CloudRefusal, CloudReplyError or HttpsFailure when that fails.
    asio::awaitable<std::vector<CloudDevice>> async_devices();

    /// How many devices a page asks for.
    static constexpr int PAGE_SIZE = 50;

  private:
    asio::awaitable<void> async_token();
    asio::awaitable<tuya::Json> async_call(std::string path,
                                           std::map<std::string, std::string> query,
                                           bool token_call);
    asio::awaitable<tuya::Json> async_send(const std::string& path,
                                           const std::map<std::string, std::string>& query,
                                           bool token_call);

    HttpsClient& https_;
    std::string base_url_;
    CloudAccount account_;
    std::string token_;
};

}  // namespace dustel::setup
