#pragma once
// A small HTTP/1.1 client over a plain socket, for tests of the web server that runs on the same
// thread: it never blocks. The test sends, then drives its loop until the answer is in
// (run_until(io, [&] { return client.poll(), client.response().has_value(); })).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dustel::test {

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first header of that name (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (same(key, name)) return value;
        return std::nullopt;
    }
    static bool same(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

/// One Server-Sent Event: its name and its data lines joined.
struct ServerEvent {
    std::string name;
    std::string data;
};

/// A request's bytes: the request line, `headers` as given (each "Name: value"), a
/// Content-Length for a body, and the body.
inline std::string http_request(std::string_view method, std::string_view path,
                                const std::vector<std::string>& headers,
                                std::string_view body = {}) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    if (!body.empty() || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

class HttpClient {
  public:
    /// Connects to address:port from `source` (any loopback address, or an IPv6 address of the
    /// test's own network namespace; empty for the kernel's choice); `receive_buffer` > 0 sets a
    /// small receive buffer first, for a reader that is meant to fall behind.
    HttpClient(const std::string& address, std::uint16_t port, const std::string& source = {},
               int receive_buffer = 0) {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (!source.empty()) {
            sockaddr_storage from{};
            const socklen_t size = socket_address(source, 0, from);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), size) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind failed: " + std::to_string(errno));
            }
        }
        sockaddr_storage to{};
        const socklen_t size = socket_address(address, port, to);
        // Loopback connects complete in the kernel, whether or not the server has accepted yet.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), size) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed: " + std::to_string(errno));
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~HttpClient() { ::close(fd_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Queues bytes to send; poll() sends what the socket takes.
    void send(std::string_view bytes) {
        out_.append(bytes);
        flush();
    }

    /// Sends what is queued and reads what has arrived, without waiting.
    void poll() {
        flush();
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                in_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                closed_ = true;
            break;
        }
    }

    /// Reads at most `limit` bytes, for a reader that is slow on purpose.
    void poll_some(std::size_t limit) {
        flush();
        std::string buffer(limit, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), limit, 0);
        if (n > 0) in_.append(buffer.data(), static_cast<std::size_t>(n));
        if (n == 0) closed_ = true;
    }

    /// Whether the server closed the connection (or reset it).
    bool closed() const { return closed_; }
    bool sent_all() const { return out_.empty(); }
    const std::string& received() const { return in_; }

    /// The first response, once it is complete: a Content-Length body, a chunked one up to its
    /// last chunk, or one without either up to the close.
    std::optional<HttpAnswer> response() const {
        HttpAnswer answer;
        std::size_t body_start = 0;
        if (!head(answer, body_start)) return std::nullopt;
        const auto length = answer.header("Content-Length");
        const auto coding = answer.header("Transfer-Encoding");
        if (coding && coding->find("chunked") != std::string::npos) {
            bool complete = false;
            answer.body = dechunk(std::string_view(in_).substr(body_start), complete);
            if (!complete) return std::nullopt;
        } else if (length) {
            const std::size_t size = std::stoul(*length);
            if (in_.size() < body_start + size) return std::nullopt;
            answer.body = in_.substr(body_start, size);
        } else {
            if (!closed_) return std::nullopt;
            answer.body = in_.substr(body_start);
        }
        return answer;
    }

    /// The status line and headers once they are in.
    std::optional<HttpAnswer> response_head() const {
        HttpAnswer answer;
        std::size_t body_start = 0;
        if (!head(answer, body_start)) return std::nullopt;
        return answer;
    }

    /// The events of a text/event-stream response received so far, and whether its last chunk
    /// (the clean end of the stream) has come.
    std::vector<ServerEvent> events(bool* ended = nullptr) const {
        HttpAnswer answer;
        std::size_t body_start = 0;
        std::vector<ServerEvent> list;
        if (!head(answer, body_start)) return list;
        bool complete = false;
        const std::string body = dechunk(std::string_view(in_).substr(body_start), complete);
        if (ended) *ended = complete;
        std::size_t at = 0;
        for (auto end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", at)) {
            ServerEvent event;
            bool any = false;
            std::string_view block = std::string_view(body).substr(at, end - at);
            at = end + 2;
            while (!block.empty()) {
                const auto line_end = block.find('\n');
                const std::string_view line = block.substr(0, line_end);
                block = line_end == std::string_view::npos ? std::string_view{}
                                                           : block.substr(line_end + 1);
                if (line.starts_with("event: ")) {
                    event.name = line.substr(7);
                    any = true;
                } else if (line.starts_with("data: ")) {
                    if (!event.data.empty()) event.data += '\n';
                    event.data += line.substr(6);
                    any = true;
                }
            }
            if (any) list.push_back(std::move(event));
        }
        return list;
    }

  private:
    static socklen_t socket_address(const std::string& text, std::uint16_t port,
                                    sockaddr_storage& storage) {
        if (text.find(':') != std::string::npos) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
            return sizeof v6;
        }
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
        return sizeof v4;
    }

    void flush() {
        while (!out_.empty()) {
            const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    closed_ = true;
                    out_.clear();
                }
                return;
            }
            out_.erase(0, static_cast<std::size_t>(n));
        }
    }

    bool head(HttpAnswer& answer, std::size_t& body_start) const {
        const auto end = in_.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string_view text = std::string_view(in_).substr(0, end);
        auto line_end = text.find("\r\n");
        const std::string_view status = text.substr(0, line_end);
        if (!status.starts_with("HTTP/1.") || status.size() < 12) return false;
        answer.status = std::stoi(std::string(status.substr(9, 3)));
        while (line_end != std::string_view::npos) {
            const auto start = line_end + 2;
            line_end = text.find("\r\n", start);
            const std::string_view line =
                text.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                      : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        body_start = end + 4;
        return true;
    }

    static std::string dechunk(std::string_view data, bool& complete) {
        std::string body;
        complete = false;
        std::size_t at = 0;
        for (;;) {
            const auto line_end = data.find("\r\n", at);
            if (line_end == std::string_view::npos) return body;
            const std::size_t size =
                std::stoul(std::string(data.substr(at, line_end - at)), nullptr, 16);
            if (size == 0) {
                complete = true;
                return body;
            }
            if (data.size() < line_end + 2 + size + 2) return body;
            body.append(data.substr(line_end + 2, size));
            at = line_end + 2 + size + 2;
        }
    }

    int fd_ = -1;
    std::string out_;
    std::string in_;
    bool closed_ = false;
};

}  // namespace dustel::test
