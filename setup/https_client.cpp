/*
 * Performs HTTPS GETs as coroutines by letting an Asio loop drive curl's multi interface.
 * async_get finds the host's address itself, hands curl the answer and waits on a timer that is
 * cancelled when the transfer ends. In between, curl names the sockets and the timeout it wants
 * through callbacks, the Engine waits for them on the loop, and act() reports the events back and
 * collects finished transfers. The Engine is shared with its pending handlers, so it can outlive
 * the client; a null multi marks it closed.
 */
#include "setup/https_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "dustel/version.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/log.hpp"

namespace dustel::setup {
namespace {

// A device list of a thousand devices is below a megabyte.
constexpr std::size_t REPLY_LIMIT = 16 * 1024 * 1024;

struct Where {
    std::string host;  // as the URL writes it: brackets around an IPv6 address
    std::string port;
};

// Splits a URL with curl's own parser, so the host and port match what curl will use; a URL
// without a port gets its scheme's default, 443 for https.
Where where_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) throw std::bad_alloc();
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument("not a URL: " + url);
    char* host = nullptr;
    char* port = nullptr;
    const bool read =
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    // Copied before the frees; a part that was not read is still null and becomes an empty string.
    // The check comes after the frees, so its throw leaks neither.
    Where where{host ? host : "", port ? port : ""};
    curl_free(host);
    curl_free(port);
    if (!read || where.host.empty()) throw std::invalid_argument("a URL without a host: " + url);
    return where;
}

// curl resolves nothing for an address written out, nor for a name its fixed addresses give.
bool numeric(const std::string& host) {
    return host.starts_with('[') || tuya::numeric_address(host).has_value();
}

void global_init() {
    // Not thread-safe, and needed once: this program has one thread.
    static const CURLcode done = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (done != CURLE_OK) throw std::runtime_error(curl_easy_strerror(done));
}

}  // namespace

struct HttpsClient::Engine : std::enable_shared_from_this<Engine> {
    // One socket of curl's, as Asio waits on it: a duplicate, ours to close when curl says it is
    // done with it, so that no descriptor is closed under the other's feet.
    struct Watch {
        Watch(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT
        bool reading = false;
        bool writing = false;
        bool closed = false;
    };

    // One request with the lists and buffers that curl points into while it runs. The timer's
    // expiry lies at the end of time, so in practice only a cancel ends the wait for it.
    struct Transfer {
        explicit Transfer(const asio::any_io_executor& executor)
            : finished(executor, std::chrono::steady_clock::time_point::max()) {}
        ~Transfer() {
            // The handle goes first: curl does not copy the two lists, so they have to outlive it.
            if (easy != nullptr) curl_easy_cleanup(easy);
            curl_slist_free_all(headers);
            curl_slist_free_all(resolve);
        }
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        curl_slist* resolve = nullptr;
        std::string body;
        bool too_long = false;
        char error[CURL_ERROR_SIZE] = {};
        std::optional<CURLcode> result;
        // Cancelled when the transfer is over, or when the client closes.
        asio::steady_timer finished;
    };

    explicit Engine(asio::any_io_executor executor) : executor(executor), timer(executor) {
        global_init();
        multi = curl_multi_init();
        if (multi == nullptr) throw std::bad_alloc();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        // A bare pointer: close() ends the multi handle before the Engine is gone, so no callback
        // finds it dangling.
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    ~Engine() { close(); }

    // May run twice, from the client's destructor and again from the Engine's; the null test makes
    // the second call do nothing.
    void close() {
        if (multi == nullptr) return;
        for (auto& [easy, transfer] : transfers) {
            // Taken out of the multi handle before the map lets go of the transfer, whose
            // destructor cleans up the easy handle.
            curl_multi_remove_handle(multi, easy);
            transfer->finished.cancel();
        }
        transfers.clear();
        // Closes the connections curl keeps, telling each socket's removal first.
        curl_multi_cleanup(multi);
        multi = nullptr;
        for (auto& [fd, watch] : watches) forget(*watch);
        watches.clear();
        timer.cancel();
    }

    // Sets up one transfer and adds it to the multi handle. The Transfer owns each curl object
    // from its creation, so a throw during the setup frees what was made so far.
    std::shared_ptr<Transfer> start(const std::string& url, const std::vector<std::string>& headers,
                                    const std::string& resolve, const HttpsOptions& options) {
        auto transfer = std::make_shared<Transfer>(executor);
        transfer->easy = curl_easy_init();
        if (transfer->easy == nullptr) throw std::bad_alloc();
        for (const auto& header : headers) {
            // A failed append returns null and leaves the old list as it was; the separate pointer
            // keeps that list reachable for the destructor.
            curl_slist* more = curl_slist_append(transfer->headers, header.c_str());
            if (more == nullptr) throw std::bad_alloc();
            transfer->headers = more;
        }
        if (!resolve.empty()) {
            transfer->resolve = curl_slist_append(nullptr, resolve.c_str());
            if (transfer->resolve == nullptr) throw std::bad_alloc();
        }
        CURL* easy = transfer->easy;
        CURLcode code = CURLE_OK;
        // The first failure sticks and the options after it are skipped, so one test at the end
        // covers them together.
        const auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_HTTPHEADER, transfer->headers);
        set(CURLOPT_RESOLVE, transfer->resolve);
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy named in the environment would be one more host for curl to resolve in its
        // thread; --api-url names one instead.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // The system's authorities stay in force through curl's default directory of them
        // (CURLOPT_CAPATH, /etc/ssl/certs); this file only adds one.
        if (!options.cafile.empty()) set(CURLOPT_CAINFO, options.cafile.c_str());
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        set(CURLOPT_WRITEFUNCTION, &Engine::on_body);
        set(CURLOPT_WRITEDATA, transfer.get());
        set(CURLOPT_ERRORBUFFER, transfer->error);
        const std::string agent = "dustel-setup/" + std::string(VERSION);
        set(CURLOPT_USERAGENT, agent.c_str());
        if (code != CURLE_OK) throw std::invalid_argument(curl_easy_strerror(code));
        // Nothing is sent yet: curl asks for a timeout through on_timer, and the loop starts the
        // work when it fires.
        const CURLMcode added = curl_multi_add_handle(multi, easy);
        if (added != CURLM_OK) throw std::runtime_error(curl_multi_strerror(added));
        transfers.emplace(easy, transfer);
        return transfer;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (transfer->body.size() + length > REPLY_LIMIT) {
            // Taking fewer bytes than offered makes curl fail the transfer with CURLE_WRITE_ERROR;
            // the flag lets failure_of tell this case from other write errors. A body of exactly
            // 16 MiB still passes.
            transfer->too_long = true;
            return 0;
        }
        transfer->body.append(data, length);
        return length;
    }

    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        return static_cast<Engine*>(user)->watch(socket, what);
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        static_cast<Engine*>(user)->set_timer(timeout_ms);
        return 0;
    }

    // Follows curl's wishes for one socket: forget it, or wait for the directions in what. The map
    // is keyed by curl's descriptor, since that number, not the duplicate's, has to go back to
    // curl.
    int watch(curl_socket_t socket, int what) {
        const auto found = watches.find(socket);
        if (what == CURL_POLL_REMOVE) {
            if (found != watches.end()) {
                forget(*found->second);
                watches.erase(found);
            }
            return 0;
        }
        std::shared_ptr<Watch> watch;
        if (found != watches.end()) {
            watch = found->second;
        } else {
            const int mine = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
            if (mine < 0) return -1;  // curl fails the transfer
            watch = std::make_shared<Watch>(executor, mine);
            watches.emplace(socket, watch);
        }
        // Set before arming, as the handlers compare against it. Going from both directions to
        // writing alone leaves the read wait in place, and its handler then returns without
        // acting.
        watch->wanted = what;
        if ((what & CURL_POLL_IN) != 0) arm(socket, watch, CURL_CSELECT_IN);
        if ((what & CURL_POLL_OUT) != 0) arm(socket, watch, CURL_CSELECT_OUT);
        return 0;
    }

    // Closing ends the pending waits with an error. Their handlers share the Watch, so it outlives
    // the map entry, and the flag stops a handler that was already queued with success.
    static void forget(Watch& watch) {
        watch.closed = true;
        std::error_code ignored;
        watch.descriptor.close(ignored);
    }

    // Starts one wait in one direction. A wait reports a single event, so the handler arms again
    // for as long as curl wants the direction.
    void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch, int direction) {
        const bool in = direction == CURL_CSELECT_IN;
        bool& armed = in ? watch->reading : watch->writing;
        if (armed) return;
        armed = true;
        watch->descriptor.async_wait(
            in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
            [self = shared_from_this(), socket, watch, in, direction](const std::error_code& ec) {
                (in ? watch->reading : watch->writing) = false;
                const int poll = in ? CURL_POLL_IN : CURL_POLL_OUT;
                if (ec || watch->closed || self->multi == nullptr || (watch->wanted & poll) == 0)
                    return;
                self->act(socket, direction);
                // Tested anew, since act() can call watch() and change or drop this socket. If
                // watch() has armed it there, arm() finds the mark and returns.
                if (!watch->closed && (watch->wanted & poll) != 0)
                    self->arm(socket, watch, direction);
            });
    }

    void set_timer(long timeout_ms) {
        // A new timeout replaces the old one, and a negative one, -1 from curl, means that none is
        // wanted. Zero still goes through the loop.
        timer.cancel();
        if (timeout_ms < 0) return;
        // Never acted on inside the callback: curl may not be re-entered from there.
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec && self->multi != nullptr) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // Tells curl of one event, then empties its message queue. A single event can end several
    // transfers, and no later call is sure to come for those left unread.
    void act(curl_socket_t socket, int flags) {
        int running = 0;
        curl_multi_socket_action(multi, socket, flags, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The message is gone once its handle is removed.
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, easy);
            const auto found = transfers.find(easy);
            if (found == transfers.end()) continue;
            found->second->result = result;
            // Only queues the waiting coroutine, which holds its own share of the transfer, so the
            // erase below does not free it.
            found->second->finished.cancel();
            transfers.erase(found);
        }
    }

    asio::any_io_executor executor;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;
};

namespace {

HttpsFailure failure_of(CURLcode code, const char* error, bool too_long, const Where& where,
                        const HttpsOptions& options) {
    const std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    const std::string& host = where.host;
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpsFailure("the certificate of " + host + " is not trusted: " + detail, true);
        case CURLE_SSL_CACERT_BADFILE:
            // Without --cafile the file is the system's store, which ca-certificates makes.
            if (options.cafile.empty())
                return HttpsFailure("this machine has no certificate authorities to verify " +
                                        host + " with (" + detail +
                                        "): install the package ca-certificates, or give one "
                                        "with --cafile FILE",
                                    false);
            return HttpsFailure(
                "cannot use " + options.cafile + " as a certificate authority: " + detail, false);
        case CURLE_OPERATION_TIMEDOUT:
            return HttpsFailure("no answer from " + host + ": " + detail, false);
        case CURLE_WRITE_ERROR:
            if (too_long)
                return HttpsFailure("the reply of " + host + " is longer than " +
                                        std::to_string(REPLY_LIMIT / (1024 * 1024)) + " MiB",
                                    false);
            break;
        default:
            break;
    }
    return HttpsFailure("cannot reach " + host + " over HTTPS: " + detail, false);
}

}  // namespace

HttpsClient::HttpsClient(asio::any_io_executor executor, HttpsOptions options)
    : engine_(std::make_shared<Engine>(executor)),
      options_(std::move(options)),
      lookup_(executor) {}

// Closes explicitly, since pending handlers may still share the Engine and put off its destructor.
HttpsClient::~HttpsClient() {
    engine_->close();
}

// Takes its arguments by value, as the coroutine goes on using them after it has been suspended.
asio::awaitable<HttpsReply> HttpsClient::async_get(std::string url,
                                                   std::vector<std::string> headers) {
    const Where where = where_of(url);
    std::string resolve;
    if (!numeric(where.host)) {
        // Looked up once per host for the client's life; a failed lookup is not kept, so the next
        // request tries again.
        auto known = addresses_.find(where.host);
        if (known == addresses_.end()) {
            std::string address;
            try {
                address = (co_await lookup_.async_look_up(where.host)).to_string();
            } catch (const std::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
                throw HttpsFailure("cannot find the address of " + where.host + ": " + e.what(),
                                   false);
            }
            known = addresses_.emplace(where.host, address).first;
        }
        // The host:port:address form of CURLOPT_RESOLVE; with it curl connects without a lookup of
        // its own.
        resolve = where.host + ":" + where.port + ":" + known->second;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto transfer = engine_->start(url, headers, resolve, options_);
    // With one thread on the loop, no handler can run between the start and this wait, so the
    // cancel that ends it cannot come too early and be lost.
    co_await transfer->finished.async_wait(tuya::use_tuple);
    // Cancelled without a result: the client closed first.
    if (!transfer->result) throw std::system_error(asio::error::operation_aborted);
    if (*transfer->result != CURLE_OK)
        throw failure_of(*transfer->result, transfer->error, transfer->too_long, where, options_);
    // The handle is still readable: it left the multi handle, but the transfer owns it. An HTTP
    // error status is no failure here and goes to the caller.
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    tuya::log::debug("GET {}: HTTP {}, {} bytes in {} ms", url, status, transfer->body.size(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count());
    co_return HttpsReply{status, std::move(transfer->body)};
}

}  // namespace dustel::setup
