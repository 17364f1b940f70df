#pragma once
// Finding a device's IPv4 address without holding the loop. A numeric address needs nothing. A
// host name goes to the C library's resolver, as every other program of the machine does (hosts
// file, DNS, mDNS), which has no asynchronous form on one thread: it runs in a child process of
// its own that answers through a pipe the loop waits on. A stop kills the child, so a lookup
// that hangs (a name server gone with the router) holds neither the loop nor the program's end.
#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>

namespace tuya {

class NameLookup {
  public:
    explicit NameLookup(asio::any_io_executor executor);
    /// Kills a lookup still under way.
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    /// The IPv4 address of `host`. std::system_error when it has none or cannot be resolved
    /// (the resolver's text), or with asio::error::operation_aborted when cancel() or a
    /// cancellation of the awaiting coroutine ended it. One lookup at a time.
    asio::awaitable<asio::ip::address_v4> async_look_up(std::string host);
    /// Ends the lookup under way at once.
    void cancel();

  private:
    void end_child();

    asio::posix::stream_descriptor answer_;
    pid_t child_ = -1;
    bool cancelled_ = false;
};

/// The address `host` writes, when it is a numeric IPv4 address.
std::optional<asio::ip::address_v4> numeric_address(const std::string& host);

}  // namespace tuya
