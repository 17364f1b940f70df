#pragma once
// A raw loopback peer for connection tests: it accepts connections, records the frames it
// receives, and writes exactly the bytes a test gives it, so that a test can script a device
// down to the byte (split frames, bad CRCs, resets). Runs on the test's io_context.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encrypted_frame.hpp"
#include "sim/device_frame.hpp"
#include "test_vectors.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/cipher.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::test {

class ScriptedPeer {
  public:
    struct Link {
        explicit Link(asio::ip::tcp::socket s) : socket(std::move(s)) {}
        asio::ip::tcp::socket socket;
        std::string bytes;                  // everything received, in order
        std::vector<tuya::Message> frames;  // what of it parsed as frames
        bool ended = false;                 // the client closed or reset
        bool write_failed = false;
    };

    ScriptedPeer(asio::io_context& io, const std::string& address, unsigned short port = 0)
        : io_(io),
          acceptor_(io, {asio::ip::make_address(address), port}),
          cipher_(KEY, tuya::VERSION_3_3) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return acceptor_.local_endpoint().address().to_string(); }

    /// Writes bytes to link `i` (blocking: loopback buffers are large enough for tests).
    void write(std::size_t i, std::string_view bytes) {
        asio::write(links.at(i)->socket, asio::buffer(bytes));
    }
    /// Whether the client, in this process, has read every byte written to link `i` so far: a
    /// test that splits a frame waits for this before it writes the rest, or the pieces may
    /// arrive together.
    bool read_by_client(std::size_t i) const {
        auto& socket = links.at(i)->socket;
        int unacknowledged = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
            return false;
        // The client's end: the socket of this process with the link's endpoints swapped.
        const auto local = socket.remote_endpoint();
        const auto remote = socket.local_endpoint();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = -1;
            const std::string name = entry.path().filename().string();
            std::from_chars(name.data(), name.data() + name.size(), fd);
            sockaddr_in mine{}, theirs{};
            socklen_t size = sizeof mine;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0 ||
                mine.sin_family != AF_INET)
                continue;
            size = sizeof theirs;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) continue;
            if (ntohs(mine.sin_port) != local.port() || ntohs(theirs.sin_port) != remote.port() ||
                ntohl(mine.sin_addr.s_addr) != local.address().to_v4().to_uint() ||
                ntohl(theirs.sin_addr.s_addr) != remote.address().to_v4().to_uint())
                continue;
            int unread = 0;
            return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
        }
        return false;
    }
    void close(std::size_t i) {
        std::error_code ignored;
        links.at(i)->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        links.at(i)->socket.close(ignored);
    }
    /// Closes with a reset (RST) instead of a FIN: the client's read fails.
    void reset(std::size_t i) {
        auto& socket = links.at(i)->socket;
        const linger abort{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        std::error_code ignored;
        socket.close(ignored);
    }
    void stop() {
        std::error_code ignored;
        acceptor_.close(ignored);
    }

    /// All frames received on every link, in link order.
    std::vector<tuya::Message> all_frames() const {
        std::vector<tuya::Message> out;
        for (const auto& link : links)
            out.insert(out.end(), link->frames.begin(), link->frames.end());
        return out;
    }

    std::vector<std::shared_ptr<Link>> links;
    /// Answer every ping with a pong, as a live device does.
    bool answer_pings = false;
    /// Acknowledge every set, and answer status queries with these data points (when set).
    bool acknowledge_sets = false;
    std::optional<std::string> status_dps;

  private:
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuya::use_tuple);
            if (ec) co_return;
            auto link = std::make_shared<Link>(std::move(socket));
            links.push_back(link);
            asio::co_spawn(io_, read_loop(link), asio::detached);
        }
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Link> link) {
        std::string pending;
        char chunk[4096];
        while (true) {
            auto [ec, n] =
                co_await link->socket.async_read_some(asio::buffer(chunk), tuya::use_tuple);
            if (ec) {
                link->ended = true;
                co_return;
            }
            link->bytes.append(chunk, n);
            pending.append(chunk, n);
            std::size_t end;
            while ((end = pending.find(tuya::MAGIC_SUFFIX_BYTES)) != std::string::npos) {
                const std::string frame = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                try {
                    link->frames.push_back(tuya::Message::from_bytes(frame, &cipher_));
                } catch (const std::exception&) {
                    continue;  // recorded in `bytes`; tests that send junk look there
                }
                const auto& received = link->frames.back();
                std::string answer;
                if (answer_pings && received.command == tuya::Message::PING_COMMAND)
                    answer = sim::device_frame(received.sequence, 9, "");
                if (acknowledge_sets && received.command == tuya::Message::SET_COMMAND)
                    answer = sim::device_frame(received.sequence, 7, "");
                if (status_dps && received.command == tuya::Message::GET_COMMAND)
                    answer = encrypted_frame(received.sequence, 10,
                                             R"({"devId":"abc123","dps":)" + *status_dps + "}");
                // Once a write has failed the client is gone: writing again may never complete.
                if (!answer.empty() && !link->write_failed) {
                    const auto [failed, written] = co_await asio::async_write(
                        link->socket, asio::buffer(answer), tuya::use_tuple);
                    (void)written;
                    link->write_failed = static_cast<bool>(failed);
                }
            }
        }
    }

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    tuya::TuyaCipher cipher_;
};

}  // namespace dustel::test
