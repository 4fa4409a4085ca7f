// The guard's pieces on their own: loopback addresses and hosts, and the
// access token with its handshake proof.

#include "httpd/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "httpd/httpd_testing.h"
#include "testing/testing.h"

namespace kelto::httpd {
namespace {

TEST(RequireLoopbackTest, AcceptsOnlyLoopbackHostsWithAPort) {
  for (const char* ok : {"127.0.0.1:7717", "localhost:0", "LOCALHOST:80", "[::1]:7717",
                         "127.8.9.10:1", "[::ffff:127.0.0.1]:9"})
    EXPECT_TRUE(RequireLoopback(ok)) << ok;
  for (const char* bad : {"0.0.0.0:7717", ":7717", "127.0.0.1", "example.com:7717", "10.0.0.1:80",
                          "[::]:7717", "localhost.evil.com:80", "[::1]"}) {
    auto st = RequireLoopback(bad);
    ASSERT_FALSE(st) << bad;
    // Every refusal carries the same wording, with the address quoted as it was given.
    EXPECT_EQ(st.error().message(),
              "refusing to listen on \"" + std::string(bad) +
                  "\": this server is for this machine only and binds to a loopback address (for "
                  "example 127.0.0.1:7717)");
  }
}

TEST(LoopbackRequestTest, OnlyALoopbackAddressLiteral) {
  struct Case {
    const char* remote;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:50000", true},
      {"127.4.5.6", true},
      {"::1", true},
      {"[::1]:8080", true},
      {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},
      {"10.0.0.1:80", false},
      {"::", false},
      {"localhost", false},
      {"localhost:80", false},
      {"", false},
      {"192.168.1.2:127", false},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.remote_addr = c.remote;
    EXPECT_EQ(LoopbackRequest(req), c.want) << c.remote;
  }
}

TEST(HostAllowedTest, NamesALoopbackHostWithTheServersPort) {
  struct Case {
    const char* header;
    const char* port;
    bool want;
  };
  for (const Case& c : {Case{"127.0.0.1:7717", "7717", true},
                        {"localhost:7717", "7717", true},
                        {"[::1]:7717", "7717", true},
                        {"127.0.0.1:7718", "7717", false},
                        {"localhost", "7717", false},
                        {"evil.example:7717", "7717", false},
                        {"127.0.0.1:9", "", true},
                        {"", "7717", false}})
    EXPECT_EQ(HostAllowed(c.header, c.port), c.want) << c.header << " " << c.port;
}

TEST(TokenTest, FileIsPrivateAndProofMatchesOpenssl) {
  testing::TempHome tmp;
  const std::string home = tmp.Join("home/deeper");
  auto token = NewToken(home);
  ASSERT_TRUE(token) << token.error().message();
  // The token is 64 lower-case hexadecimal characters.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto info = base::Stat(TokenPath(home));
  ASSERT_TRUE(info);
  // The file is readable by its owner alone and holds the token followed by one newline, which
  // ReadToken strips.
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(testing::ReadTestFile(TokenPath(home)), *token + "\n");
  auto read = ReadToken(home);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *token);

  // A second start replaces the token.
  auto again = NewToken(home);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *token);

  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // The proof equals openssl's HMAC-SHA256 of the nonce keyed with the token. It is the same on
  // every call and differs from token to token.
  EXPECT_EQ(Proof(*again, nonce), OpensslHmac(*again, nonce));
  EXPECT_EQ(Proof(*again, nonce), Proof(*again, nonce));
  EXPECT_NE(Proof(*again, nonce), Proof(*token, nonce));

  // Group read permission (0640) alone makes ReadToken refuse the file. A home with no token file
  // fails as well.
  ASSERT_EQ(::chmod(TokenPath(home).c_str(), 0640), 0);
  auto refused = ReadToken(home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "daemon token file is accessible by other users");
  EXPECT_FALSE(ReadToken(tmp.Join("nowhere")));
}

}  // namespace
}  // namespace kelto::httpd
