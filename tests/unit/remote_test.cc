// Registry references, the credential a push or pull uses, and pulls from
// registries that answer with bytes that do not match.

#include "unit/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "credentials/credentials.h"
#include "crypto/crypto.h"
#include "http/loopback_server.h"
#include "store/store.h"
#include "testing/testing.h"
#include "unit/build.h"

namespace kelto::unit {
namespace {

using kelto::testing::ScopedEnv;
using ::testing::HasSubstr;

// No registry variable of the caller's environment leaks in.
class Env : public ::testing::Test {
 protected:
  Env() {
    for (const char* name : kelto::testing::kRegistryEnv) env_.Set(name, std::nullopt);
  }
  kelto::testing::TempHome tmp_;
  ScopedEnv env_{"KELTOVAN_HOME", tmp_.Join("home")};
};

TEST(RemoteRefs, SplitAndLocalNames) {
  struct Case {
    const char* ref;
    const char* name;
    std::optional<std::string> tag;
    const char* local;
  } cases[] = {
      {"localhost:5000/agent", "localhost:5000/agent", std::nullopt, "agent:latest"},
      {"localhost:5000/agent:1.0", "localhost:5000/agent", "1.0", "agent:1.0"},
      {"ghcr.io/org/agent:1.2", "ghcr.io/org/agent", "1.2", "agent:1.2"},
      {"[::1]:5000/a/b", "[::1]:5000/a/b", std::nullopt, "b:latest"},
      {"agent", "agent", std::nullopt, "agent:latest"},
  };
  for (const Case& c : cases) {
    auto [name, tag] = SplitRefTag(c.ref);
    EXPECT_EQ(name, c.name) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
    EXPECT_EQ(LocalRefFor(c.ref, tag.value_or("latest")), c.local) << c.ref;
  }
}

TEST(RemoteRefs, LocalRegistries) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true}, {"localhost:5000", true},
      {"127.0.0.1", true}, {"127.0.0.1:5000", true},
      {"::1", true},       {"[::1]:5000", true},
      {"[::1]", false},    {"127.0.0.2", false},
      {"ghcr.io", false},  {"localhost.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalRegistry(c.host), c.local) << c.host;
}

TEST_F(Env, CredentialOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* host;
    const char* user;
    const char* password;
  } cases[] = {
      {{}, "ghcr.io", "", ""},
      {{{"KELTOVAN_REGISTRY_USER", "ku"}, {"REGISTRY_USER", "ru"}, {"REGISTRY_PASSWORD", "rp"}},
       "r.example",
       "ku",
       "rp"},
      {{{"REGISTRY_PASSWORD", "rp"}}, "r.example", "", "rp"},
      {{{"KELTOVAN_REGISTRY_PASSWORD", "kp"}, {"REGISTRY_PASSWORD", "rp"}}, "r.example", "", "kp"},
      {{{"REGISTRY_USER", "ru"}}, "r.example", "ru", ""},
      {{{"GITHUB_TOKEN", "gh"}}, "ghcr.io", "", "gh"},
      {{{"GITHUB_TOKEN", "gh"}}, "GHCR.io", "", ""},
      {{{"GITHUB_TOKEN", "gh"}}, "ghcr.io:443", "", ""},
      {{{"GITHUB_TOKEN", "gh"}, {"REGISTRY_PASSWORD", "rp"}}, "ghcr.io", "", "rp"},
  };
  for (const Case& c : cases) {
    ScopedEnv set;
    for (auto [k, v] : c.env) set.Set(k, std::string(v));
    registry::Credential cred = CredentialFor(c.host);
    EXPECT_EQ(cred.username, c.user) << c.host;
    EXPECT_EQ(cred.password, c.password) << c.host;
  }
}

TEST_F(Env, StoredLoginWhenTheEnvironmentHasNone) {
  ASSERT_TRUE(credentials::Save("Registry.Example/", "tok", "", "", ""));
  ASSERT_TRUE(credentials::Save("other.example", "tok2", "acme", "", ""));
  auto a = CredentialFor("registry.example");
  EXPECT_EQ(a.username, "kelto");
  EXPECT_EQ(a.password, "tok");
  EXPECT_EQ(CredentialFor("OTHER.example/").username, "acme");
  EXPECT_EQ(RegistryToken("other.example"), "tok2");
  {
    ScopedEnv only_password("REGISTRY_PASSWORD", "rp");
    auto b = CredentialFor("registry.example");
    EXPECT_EQ(b.username, "") << "the stored login is not consulted";
    EXPECT_EQ(b.password, "rp");
  }
  EXPECT_EQ(RegistryToken("nowhere.example"), "");
}

TEST_F(Env, ReferencesThatDoNotParse) {
  for (const char* bad : {"no-slash", "host/Upper:1",
                          "host/a@sha256:"
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "host/a:bad!"}) {
    auto r = NewRepository(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid registry reference \"" + std::string(bad) +
                                                "\": invalid reference: "))
        << r.error().message();
  }
}

TEST_F(Env, PlainHttpOnlyForLoopbackOrInsecureOne) {
  struct Case {
    const char* remote;
    std::optional<std::string> insecure;
    const char* origin;
    const char* tag;
  } cases[] = {
      {"localhost:5000/org/a", std::nullopt, "http://localhost:5000", "latest"},
      {"[::1]:5000/org/a:2", std::nullopt, "http://[::1]:5000", "2"},
      {"r.example:5000/org/a:1", std::nullopt, "https://r.example:5000", "1"},
      {"r.example/org/a", "true", "https://r.example", "latest"},
      {"r.example/org/a", "1", "http://r.example", "latest"},
      {"docker.io/library/a", std::nullopt, "https://registry-1.docker.io", "latest"},
  };
  for (const Case& c : cases) {
    ScopedEnv set("KELTOVAN_REGISTRY_INSECURE", c.insecure ? c.insecure->c_str() : nullptr);
    auto r = NewRepository(c.remote);
    ASSERT_TRUE(r) << c.remote;
    EXPECT_EQ(r->first->origin(), c.origin) << c.remote;
    EXPECT_EQ(r->second, c.tag) << c.remote;
  }
}

// A registry that serves one artifact whose parts can be spoiled.
class BadRegistry : public Env {
 protected:
  void SetUp() override {
    config_ = "{}";
    layer_ = "layer bytes";
    server_.server().Get("/v2/org/a/manifests/(.*)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::string m = Manifest(req.matches[1] == "badlayer");
                           if (req.matches[1] == "lies")
                             res.set_header("Docker-Content-Digest", Digest("x"));
                           res.set_content(m, "application/vnd.oci.image.manifest.v1+json");
                         });
    server_.server().Get(
        "/v2/org/a/blobs/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
          std::string d = req.matches[1];
          if (d == Digest(config_))
            res.set_content(config_, "application/octet-stream");
          else
            res.set_content(layer_, "application/octet-stream");  // right size, any digest
        });
    server_.Start();
    auto st = store::Open();
    ASSERT_TRUE(st);
    store_ = *st;
  }
  static std::string Digest(std::string_view s) { return crypto::DigestOf(s)->str(); }
  std::string Manifest(bool bad_layer) const {
    std::string layer_digest = bad_layer ? Digest("LAYER BYTES") : Digest(layer_);
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.keltovan.unit.config.v1+json","digest":")" +
           Digest(config_) +
           R"(","size":2},"layers":[{"mediaType":"application/octet-stream","digest":")" +
           layer_digest + R"(","size":11}]})";
  }
  // Every file of the unit store but its index and layout marker.
  std::vector<std::string> StoredBlobs() const {
    std::vector<std::string> out;
    for (const char* dir : {"/units/blobs/sha256", "/units/ingest"}) {
      auto names = base::ReadDirNamesIfAny(store_.root + dir);
      if (names)
        for (auto& n : *names) out.push_back(dir + std::string("/") + n);
    }
    return out;
  }
  std::string Remote(const std::string& tag) const {
    return "127.0.0.1:" + std::to_string(server_.port()) + "/org/a:" + tag;
  }

  std::string config_, layer_;
  kelto::testing::LoopbackServer<> server_;
  store::Store store_;
};

TEST_F(BadRegistry, PullKeepsNothingThatDoesNotMatch) {
  auto ctx = base::Context::Background();
  auto lies = Pull(*ctx, store_, Remote("lies"));
  ASSERT_FALSE(lies);
  EXPECT_THAT(lies.error().message(),
              HasSubstr("pull " + Remote("lies") + ": manifest lies: content is"));
  auto bad = Pull(*ctx, store_, Remote("badlayer"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pull " + Remote("badlayer") + ": blob " +
                                       Digest("LAYER BYTES") +
                                       ": content does not match its digest");
  // The config blob that matched may stay (blobs are shared by digest); the
  // bad layer and the manifest do not, and nothing is tagged.
  for (const std::string& f : StoredBlobs()) {
    EXPECT_THAT(f, HasSubstr(std::string(Digest(config_)).substr(7))) << f;
  }
  auto layout = OpenUnitStore(store_);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->Tags().empty());

  auto good = Pull(*ctx, store_, Remote("1.0"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, "a:1.0");
}

}  // namespace
}  // namespace kelto::unit
