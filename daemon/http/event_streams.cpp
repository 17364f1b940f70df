// The event streams: responses that stay open, each fed by broadcast() and read by
// libmicrohttpd as the client takes it, suspended while there is nothing to send, and dropped
// when a client falls too far behind.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "daemon/http/log.hpp"
#include "daemon/http/server_impl.hpp"

namespace dustel::web {

MHD_Result HttpServer::Impl::open_stream(MHD_Connection* connection, HttpEventStream start,
                                         const std::string& client) {
    const HttpLimits& limits = options_.limits;
    std::size_t of_client = 0;
    Stream* oldest = nullptr;
    for (const auto& stream : streams_) {
        if (stream->client != client || stream->dropped || stream->ending) continue;
        ++of_client;
        if (oldest == nullptr) oldest = stream.get();
    }
    if (oldest != nullptr && of_client >= limits.max_streams_per_client) drop(*oldest);
    const auto open = std::count_if(streams_.begin(), streams_.end(),
                                    [](const auto& stream) { return !stream->dropped; });
    if (static_cast<std::size_t>(open) >= limits.max_streams)
        return queue(connection, error_response(503, "too many event streams"));

    auto stream = std::make_unique<Stream>();
    stream->server = this;
    stream->connection = connection;
    stream->client = client;
    stream->tag = std::move(start.tag);
    stream->pending = std::move(start.head.body);
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 2048, &Impl::read_stream, stream.get(), &Impl::free_stream);
    if (response == nullptr) return MHD_NO;
    streams_.push_back(std::move(stream));
    start.head.content_type = "text/event-stream";
    add_headers(response, start.head);
    if (const int fd = connection_fd(connection); fd >= 0) {
        const int size = limits.stream_socket_buffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
}

ssize_t HttpServer::Impl::read_stream(void* cls, uint64_t, char* buffer, size_t max) {
    auto& stream = *static_cast<Stream*>(cls);
    if (stream.dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (!stream.pending.empty()) {
        const std::size_t size = std::min(max, stream.pending.size());
        std::memcpy(buffer, stream.pending.data(), size);
        stream.pending.erase(0, size);
        return static_cast<ssize_t>(size);
    }
    if (stream.ending) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: returning 0 alone would have libmicrohttpd ask again on every run, a busy
    // loop. Suspended, the connection waits for push() to resume it.
    MHD_suspend_connection(stream.connection);
    stream.suspended = true;
    return 0;
}

void HttpServer::Impl::free_stream(void* cls) {
    auto* stream = static_cast<Stream*>(cls);
    auto& streams = stream->server->streams_;
    streams.remove_if([stream](const auto& held) { return held.get() == stream; });
}

void HttpServer::Impl::wake(Stream& stream) {
    if (!stream.suspended || daemon_ == nullptr) return;
    stream.suspended = false;
    MHD_resume_connection(stream.connection);
    schedule_run();
}

void HttpServer::Impl::push(Stream& stream, std::string_view text) {
    if (stream.dropped || stream.ending) return;
    if (stream.pending.size() + text.size() > options_.limits.stream_buffer) {
        web_log.warning("web server: dropped the event stream of {}: it fell {} bytes behind",
                        stream.client, stream.pending.size() + text.size());
        drop(stream);
        return;
    }
    stream.pending.append(text);
    wake(stream);
}

void HttpServer::Impl::drop(Stream& stream) {
    stream.dropped = true;
    stream.pending.clear();
    stream.pending.shrink_to_fit();
    if (stream.suspended) {
        wake(stream);
        return;
    }
    // The reader is not taking what is already queued, so the content reader may never be
    // asked again; shutting the socket down makes libmicrohttpd's next write fail and close it.
    if (const int fd = connection_fd(stream.connection); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    schedule_run();
}

void HttpServer::Impl::broadcast(std::string_view text) {
    // push() may drop a stream but never removes one: that waits for libmicrohttpd.
    for (const auto& stream : streams_) push(*stream, text);
}

void HttpServer::Impl::end_streams(std::string_view tag) {
    for (const auto& stream : streams_) {
        if (stream->tag != tag || stream->dropped) continue;
        stream->ending = true;
        wake(*stream);
    }
}

}  // namespace dustel::web
