#pragma once
// Debian's mosquitto broker, started by a test on a free port of a loopback address with a
// configuration file of its own: anonymous, or letting in only the users of a password file,
// plain or over TLS with a certificate authority made for it. Start waits (bounded) until it
// listens; it can be stopped and started again on the same port, and is always stopped with the
// object. It logs to a file of its own directory, which a test reads to see what it saw:
// connections, refusals, and each subscription as "<client id> <QoS> <filter>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "file_text.hpp"
#include "temporary_directory.hpp"

namespace dustel::test {

struct BrokerUser {
    std::string name;
    std::string password;
};

class MosquittoBroker {
  public:
    static constexpr const char* PROGRAM = "/usr/sbin/mosquitto";
    static constexpr const char* PASSWD = "/usr/bin/mosquitto_passwd";
    static constexpr const char* OPENSSL = "/usr/bin/openssl";

    struct Options {
        /// A loopback address.
        std::string address = "127.0.0.1";
        /// Nobody: anonymous clients are let in. Otherwise only these users.
        std::vector<BrokerUser> users{};
        /// A TLS listener, its certificate issued for `address` by a CA of its own (ca_file()).
        bool tls = false;
    };

    explicit MosquittoBroker(Options options) : options_(std::move(options)) {
        port_ = free_port(options_.address);
        if (options_.tls) make_certificates();
        write_passwords();
        write_configuration();
        start();
    }
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    /// Starts the broker on its port and waits until it listens (at most `limit`).
    void start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (process_) return;
        // The log file outlives each run: this run's line is the one past those already there.
        const std::size_t runs = count_in_log(" running");
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PROGRAM, "-c", (dir_ / "mosquitto.conf").string()});
        const auto ended = [&] { return process_->wait(std::chrono::milliseconds(0)).has_value(); };
        const bool up =
            process_->wait_for([&] { return count_in_log(" running") > runs || ended(); }, limit);
        if (!up || ended()) {
            const std::string why = process_->err() + log();
            process_.reset();
            throw std::runtime_error("mosquitto did not start: " + why);
        }
    }

    /// Ends the broker with SIGTERM (it closes every client's connection), or SIGKILL when it
    /// has not ended within `limit`.
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->wait(limit);
        process_.reset();  // kills and reaps what is still running
    }

    /// Lets in these users from now on: the password file is rewritten, and a running broker
    /// reads it again (SIGHUP).
    void set_users(std::vector<BrokerUser> users) {
        options_.users = std::move(users);
        write_passwords();
        if (process_) process_->signal(SIGHUP);
    }

    /// The command line of one of mosquitto's own clients (mosquitto_pub, mosquitto_sub) to
    /// this broker; the test adds the rest.
    std::vector<std::string> client_command(std::string_view program) const {
        std::vector<std::string> argv{"/usr/bin/" + std::string(program), "-h", options_.address,
                                      "-p", std::to_string(port_)};
        if (options_.tls) argv.insert(argv.end(), {"--cafile", ca_file()});
        return argv;
    }

    bool running() const { return process_ != nullptr; }
    const std::string& address() const { return options_.address; }
    std::uint16_t port() const { return port_; }
    /// The CA certificate that issued the broker's (with TLS).
    std::string ca_file() const { return (dir_ / "ca.crt").string(); }
    const std::filesystem::path& directory() const { return dir_; }

    /// What the broker logged so far, over every run.
    std::string log() const { return file_text(dir_ / "mosquitto.log"); }
    std::size_t count_in_log(std::string_view text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    /// Runs a helper program to its end (bounded); its exit status, or a runtime_error.
    static void run(std::vector<std::string> argv) {
        const std::string name = argv.front();
        ChildProcess helper(std::move(argv));
        const auto status = helper.wait(std::chrono::seconds(20));
        if (status != 0) throw std::runtime_error(name + " failed: " + helper.err());
    }

  private:
    static std::uint16_t free_port(const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        socklen_t size = sizeof where;
        const bool ok = fd >= 0 && ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1 &&
                        ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) throw std::runtime_error("no free port on " + address);
        return ntohs(where.sin_port);
    }

    void make_certificates() {
        const auto file = [&](const char* name) { return (dir_ / name).string(); };
        run({OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", file("ca.key"), "-out", file("ca.crt"), "-days", "2", "-subj",
             "/CN=dustel test CA"});
        run({OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", file("broker.key"), "-out", file("broker.csr"), "-subj",
             "/CN=" + options_.address});
        std::ofstream(dir_ / "broker.ext") << "subjectAltName=IP:" << options_.address << "\n";
        run({OPENSSL, "x509", "-req", "-in", file("broker.csr"), "-CA", file("ca.crt"), "-CAkey",
             file("ca.key"), "-CAcreateserial", "-out", file("broker.crt"), "-days", "2",
             "-extfile", file("broker.ext")});
    }

    void write_passwords() {
        const std::string path = (dir_ / "passwords").string();
        std::ofstream(path, std::ios::trunc).flush();
        for (const auto& user : options_.users) run({PASSWD, "-b", path, user.name, user.password});
    }

    void write_configuration() {
        std::ofstream conf(dir_ / "mosquitto.conf");
        conf << "listener " << port_ << " " << options_.address << "\n"
             << "allow_anonymous " << (options_.users.empty() ? "true" : "false") << "\n";
        if (!options_.users.empty())
            conf << "password_file " << (dir_ / "passwords").string() << "\n";
        if (options_.tls) {
            conf << "certfile " << (dir_ / "broker.crt").string() << "\n"
                 << "keyfile " << (dir_ / "broker.key").string() << "\n";
        }
        conf << "persistence false\n"
             << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
             << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
             << "log_type subscribe\n"
             << "connection_messages true\n";
        // Run as root, mosquitto would switch to its own user, who cannot read this directory.
        if (::geteuid() == 0) conf << "user root\n";
    }

    Options options_;
    TemporaryDirectory directory_{"dustel-mosquitto"};
    const std::filesystem::path dir_ = directory_.path();
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace dustel::test
