// dustel-setup's request signature against the known answers in the cloud API's description:
// Access ID abcdefghijklmnopqrst, Access Secret 0123456789abcdef0123456789abcdef, t
// 1765000000123, GET with an empty body. Python reproduces each:
//
//   s = 'GET\n' + hashlib.sha256(b'').hexdigest() + '\n\n' + path
//   hmac.new(secret, (access_id + token + t + s).encode(), hashlib.sha256).hexdigest().upper()
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "setup/cloud_signer.hpp"

namespace dustel::test {
namespace {

using setup::request_signature;
using setup::signed_path;
using setup::string_to_sign;

constexpr std::string_view ACCESS_ID = "abcdefghijklmnopqrst";
constexpr std::string_view ACCESS_SECRET = "0123456789abcdef0123456789abcdef";
constexpr std::string_view TIME = "1765000000123";
constexpr std::string_view DEVICES = "/v1.0/iot-01/associated-users/devices";

TEST(CloudSigner, KnownAnswers) {
    struct Case {
        const char* name;
        std::string_view path;
        std::map<std::string, std::string> query;
        std::string_view token;
        std::string signed_form;
        std::string_view sign;
    };
    const Case cases[] = {
        {"the token call, with no token",
         "/v1.0/token",
         {{"grant_type", "1"}},
         "",
         "/v1.0/token?grant_type=1",
         "B7B6A5EF7AD0B9174814468B63C31E1827EFFF4767DDD7D07A7587BAFF9F370A"},
        {"the first page of devices",
         DEVICES,
         {{"size", "50"}},
         "tok0123456789abcdef",
         "/v1.0/iot-01/associated-users/devices?size=50",
         "066589A57E0EE825C86DDE075E9BDF009A670741939ED0F2705E0BC979E24C9E"},
        // Given in the order a page adds it, the key of the next row is signed first.
        {"the next page: the query's keys sorted",
         DEVICES,
         {{"size", "50"}, {"last_row_key", "ROW2"}},
         "tok0123456789abcdef",
         "/v1.0/iot-01/associated-users/devices?last_row_key=ROW2&size=50",
         "F6F0E85D8540380DA98A5613764332BA2E6B861DFA859A3C24A1ABE8E54E1C1E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = signed_path(c.path, c.query);
        EXPECT_EQ(path, c.signed_form);
        EXPECT_EQ(request_signature({ACCESS_ID, ACCESS_SECRET, c.token, TIME},
                                    string_to_sign("GET", "", path)),
                  c.sign);
    }
}

TEST(CloudSigner, StringToSignHashesTheBodyAndLeavesTheQueryUnencoded) {
    // Python: hashlib.sha256(b'{"a":1}').hexdigest() for the body's line.
    EXPECT_EQ(string_to_sign("GET", "", "/v1.0/token?grant_type=1"),
              "GET\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n\n"
              "/v1.0/token?grant_type=1");
    EXPECT_EQ(string_to_sign("POST", R"({"a":1})", "/v1.0/x"),
              "POST\n015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862\n\n/v1.0/x");
    EXPECT_EQ(signed_path("/v1.0/x", {{"b", "a b&c"}, {"a", "%2F"}}), "/v1.0/x?a=%2F&b=a b&c");
    EXPECT_EQ(signed_path("/v1.0/x", {}), "/v1.0/x");
}

}  // namespace
}  // namespace dustel::test
