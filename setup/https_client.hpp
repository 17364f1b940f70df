#pragma once
// HTTPS requests with libcurl on the program's one event loop. curl's multi interface says
// which sockets to wait on and when its next timeout falls; Asio waits and hands the readiness
// back, so the requests run beside the listening for the devices' announcements with no thread
// of their own. Debian's libcurl would look host names up in a thread of its own: they are
// looked up by the program's child-process lookup instead and handed to curl as fixed
// addresses, which curl takes without resolving anything.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tuya/client/name_lookup.hpp"

namespace dustel::setup {

struct HttpsOptions {
    /// A certificate authority to trust besides the system's; empty for the system's alone.
    std::string cafile;
    std::chrono::milliseconds connect_timeout{10'000};
    /// The whole request, from the connect to the last byte of the reply.
    std::chrono::milliseconds timeout{30'000};
};

struct HttpsReply {
    long status = 0;
    std::string body;
};

/// A request that got no reply. The text is a sentence for the user, naming the host.
class HttpsFailure : public std::runtime_error {
  public:
    HttpsFailure(std::string text, bool untrusted)
        : std::runtime_error(std::move(text)), untrusted_(untrusted) {}
    /// The server's certificate could not be verified: not issued by a trusted authority, or
    /// not for the host's name.
    bool untrusted() const { return untrusted_; }

  private:
    bool untrusted_;
};

class HttpsClient {
  public:
    explicit HttpsClient(asio::any_io_executor executor, HttpsOptions options = {});
    /// Ends every request still under way.
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    /// GETs `url` (https only, no redirects followed, no proxy from the environment) with
    /// `headers` ("name: value"). The server's certificate and name are always verified. An
    /// answer is a reply, whatever its status; no answer is an HttpsFailure; an `url` curl
    /// cannot take is an std::invalid_argument.
    asio::awaitable<HttpsReply> async_get(std::string url, std::vector<std::string> headers);

  private:
    struct Engine;
    std::shared_ptr<Engine> engine_;
    HttpsOptions options_;
    tuya::NameLookup lookup_;
    /// Each host is looked up once per run.
    std::map<std::string, std::string, std::less<>> addresses_;
};

}  // namespace dustel::setup
