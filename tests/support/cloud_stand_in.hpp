#pragma once
// The cloud API's stand-in (cloud_stand_in.py) started by a test over HTTPS on a free port of a
// loopback address, with a certificate authority made for it: the server's certificate names
// the address (or another name, for a test of a certificate that must be refused). Every
// request it answered is one line of its output, which the test reads.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mosquitto_broker.hpp"
#include "temporary_directory.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::test {

/// The cloud project of the known answers the API's description gives.
inline constexpr std::string_view CLOUD_ACCESS_ID = "abcdefghijklmnopqrst";
inline constexpr std::string_view CLOUD_ACCESS_SECRET = "0123456789abcdef0123456789abcdef";

class CloudStandIn {
  public:
    struct Options {
        /// A loopback address.
        std::string address;
        /// What the stand-in answers (cloud_stand_in.py); access_id and access_secret are added
        /// when missing.
        tuya::Json config = tuya::Json::object();
        /// The address or host name the certificate is issued for; the address when empty.
        std::string certificate_name{};
    };

    explicit CloudStandIn(Options options) : options_(std::move(options)) {
        tuya::Json& config = options_.config;
        if (!config.contains("access_id")) config["access_id"] = CLOUD_ACCESS_ID;
        if (!config.contains("access_secret")) config["access_secret"] = CLOUD_ACCESS_SECRET;
        if (!config.contains("devices")) config["devices"] = tuya::Json::array();
        std::ofstream(file("config.json")) << config.dump();
        make_certificates();
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(DUSTEL_SOURCE_DIR) + "/tests/support/cloud_stand_in.py",
            "--config", file("config.json"), "--address", options_.address, "--cert",
            file("server.crt"), "--key", file("server.key")});
        using namespace std::chrono_literals;
        if (!process_->wait_for([&] { return process_->out_contains("\n"); }, 10s))
            throw std::runtime_error("the cloud stand-in did not start: " + process_->err());
        const std::string& out = process_->out();
        const auto at = out.find("listening on ");
        if (at == std::string::npos)
            throw std::runtime_error("the cloud stand-in did not start: " + out + process_->err());
        port_ = std::stoi(out.substr(at + 13));
    }

    /// "https://ADDRESS:PORT".
    std::string url() const { return "https://" + options_.address + ":" + std::to_string(port_); }
    int port() const { return port_; }
    /// The certificate authority that issued the server's certificate.
    std::string ca_file() const { return file("ca.crt"); }
    /// A file in the stand-in's own directory.
    std::string file(std::string_view name) const { return directory_.file(name); }

    /// The requests answered so far, one line each (without "connection ended" lines).
    std::vector<std::string> requests() {
        process_->read_some(0);
        std::vector<std::string> lines;
        std::istringstream out(process_->out());
        for (std::string line; std::getline(out, line);)
            if (line.starts_with("GET ")) lines.push_back(line);
        return lines;
    }
    /// Everything it wrote on standard error (a Python traceback, say).
    std::string errors() {
        process_->read_some(0);
        return process_->err();
    }

  private:
    void make_certificates() {
        const std::string name =
            options_.certificate_name.empty() ? options_.address : options_.certificate_name;
        const bool numeric = name.find_first_not_of("0123456789.") == std::string::npos;
        const auto& openssl = MosquittoBroker::OPENSSL;
        MosquittoBroker::run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", file("ca.key"),
                              "-out", file("ca.crt"), "-days", "2", "-subj",
                              "/CN=dustel-setup test CA"});
        MosquittoBroker::run({openssl, "req", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", file("server.key"),
                              "-out", file("server.csr"), "-subj", "/CN=" + name});
        std::ofstream(file("server.ext"))
            << "subjectAltName=" << (numeric ? "IP:" : "DNS:") << name << "\n";
        MosquittoBroker::run({openssl, "x509", "-req", "-in", file("server.csr"), "-CA",
                              file("ca.crt"), "-CAkey", file("ca.key"), "-CAcreateserial", "-out",
                              file("server.crt"), "-days", "2", "-extfile", file("server.ext")});
    }

    Options options_;
    TemporaryDirectory directory_{"dustel-cloud"};
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

/// A device as the cloud lists it.
inline tuya::Json cloud_device(std::string id, std::string name, std::string category,
                               std::string local_key, bool online = true) {
    std::string product = "Product of " + category;
    return {{"id", std::move(id)},
            {"name", std::move(name)},
            {"local_key", std::move(local_key)},
            {"category", std::move(category)},
            {"product_id", "prod0001"},
            {"product_name", std::move(product)},
            {"uid", "eu1234567890"},
            {"uuid", "uuid0001"},
            {"online", online},
            {"ip", "203.0.113.7"},
            {"sub", false},
            {"model", "M1"},
            {"time_zone", "+01:00"}};
}

}  // namespace dustel::test
