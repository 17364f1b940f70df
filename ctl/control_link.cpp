#include "ctl/control_link.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "ctl/run_context.hpp"
#include "formats/control_protocol.hpp"
#include "formats/socket_path.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::ctl {
namespace {

constexpr std::string_view WHO_MAY =
    "; run dustelctl as dustel's user or as root, or give --direct";

ControlSocketFailure failure(const std::string& path, std::string_view what) {
    return ControlSocketFailure("dustel's control socket " + path + std::string(what));
}

// Why the server on `fd`, connected at `path`, may not be the dustel it claims to be: whoever
// can write the socket's directory can bind the path before dustel does, and would then hear
// this run's commands and answer them. The server must be the file's owner (as whoever binds a
// socket is), and only it and root may write the directory.
std::optional<std::string> untrusted(int fd, const std::string& path) {
    ucred server{};
    socklen_t size = sizeof server;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0)
        return "its server's credentials cannot be read: " + std::string(std::strerror(errno));
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0)
        return "it cannot be looked at: " + std::string(std::strerror(errno));
    if (!S_ISSOCK(file.st_mode)) return std::string("it is not a socket itself");
    if (file.st_uid != server.uid)
        return "it belongs to uid " + std::to_string(file.st_uid) + " but uid " +
               std::to_string(server.uid) + " answers on it";
    return formats::directory_open_to_others(formats::socket_directory(path), server.uid);
}

}  // namespace

ControlLink::ControlLink(const asio::any_io_executor& executor, std::string path)
    : socket_(executor), deadline_(executor), path_(std::move(path)) {}

asio::awaitable<std::shared_ptr<ControlLink>> ControlLink::open(std::string path,
                                                                std::string device_id,
                                                                std::chrono::milliseconds limit) {
    sockaddr_un address{};
    try {
        address = formats::socket_address(path);
    } catch (const std::invalid_argument&) {
        co_return nullptr;  // no socket can be there
    }
    // A Unix socket's connect does not wait for the listener: it succeeds at once while the
    // listener's backlog has room, and says EAGAIN otherwise.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        // No file, or one that no process listens on any more: there is no dustel to ask.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) co_return nullptr;
        if (error == EAGAIN) throw failure(path, " is too busy to take another client");
        throw failure(path, ": " + std::string(std::strerror(error)) + std::string(WHO_MAY));
    }
    auto link = std::make_shared<ControlLink>(co_await asio::this_coro::executor, path);
    link->socket_.assign(asio::local::stream_protocol(), fd);
    // Nothing is sent to a server that may be an impostor, not even the status request.
    if (const auto why = untrusted(fd, path))
        throw failure(
            path, " is not trusted: " + *why + "; give --direct to connect to the vacuum itself");
    const tuya::Json reply = co_await link->request(formats::status_request(), limit);
    if (const auto error = formats::reply_error(reply)) throw failure(path, ": " + *error);
    formats::StatusReply status;
    try {
        status = formats::read_status_reply(reply);
    } catch (const std::invalid_argument& e) {
        throw failure(path, std::string(" answered the status request with ") + e.what());
    }
    // A socket given by hand may belong to the dustel of another vacuum.
    if (status.device_id != device_id) co_return nullptr;
    link->first_state_ = std::move(status.dps);
    link->link_ = status.link;
    if (const auto ip = reply.find("ip"); ip != reply.end() && ip->is_string())
        link->vacuum_ip_ = ip->get<std::string>();
    if (const auto version = reply.find("version"); version != reply.end() && version->is_string())
        link->vacuum_version_ = version->get<std::string>();
    co_return link;
}

asio::awaitable<tuya::Json> ControlLink::request(const std::string& line,
                                                 std::chrono::milliseconds limit) {
    co_await send(line);
    const auto reply = co_await read_line(limit);
    if (!reply) {
        // dustel closes a peer it does not serve before reading anything from it.
        throw failure(path_, std::string(" closed the connection") + std::string(WHO_MAY));
    }
    try {
        co_return formats::read_reply(*reply);
    } catch (const std::invalid_argument& e) {
        throw failure(path_, std::string(" answered with something unreadable: ") + e.what());
    }
}

asio::awaitable<void> ControlLink::send(const std::string& line) {
    const std::string whole = line + "\n";
    const auto [ec, written] =
        co_await asio::async_write(socket_, asio::buffer(whole), tuya::use_tuple);
    // A write that fails leaves the reason to the read that follows: the peer's close.
    (void)ec;
    (void)written;
}

asio::awaitable<std::optional<std::string>> ControlLink::read_line(
    std::chrono::milliseconds limit) {
    timed_out_ = false;
    if (limit.count() > 0) {
        deadline_.expires_after(limit);
        // Runs after this link is gone only with an error code, and then touches nothing.
        deadline_.async_wait([this](const std::error_code& ec) {
            if (ec) return;
            timed_out_ = true;
            std::error_code ignored;
            socket_.cancel(ignored);
        });
    }
    const auto [ec, size] = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(in_, MAX_REPLY_LINE), '\n', tuya::use_tuple);
    deadline_.cancel();
    if (timed_out_) throw failure(path_, " did not answer within " + tuya::duration_text(limit));
    if (ec == asio::error::not_found)
        throw failure(path_,
                      " sent a line longer than " + std::to_string(MAX_REPLY_LINE) + " bytes");
    if (ec) co_return std::nullopt;
    std::string line = in_.substr(0, size - 1);
    in_.erase(0, size);
    co_return line;
}

void ControlLink::close() {
    std::error_code ignored;
    socket_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace dustel::ctl
