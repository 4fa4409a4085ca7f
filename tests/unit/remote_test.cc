// Registry references, the credential a push or pull uses, and pulls from
// registries that answer with bytes that do not match.

#include "unit/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/file.h"
#include "credentials/credentials.h"
#include "crypto/crypto.h"
#include "http/loopback_server.h"
#include "registry/client.h"
#include "store/store.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit/layout.h"

namespace kelto::unit {
namespace {

using kelto::testing::ScopedEnv;
using ::testing::HasSubstr;

// No registry variable of the caller's environment leaks in.
class Env : public ::testing::Test {
 protected:
  // Every name in kRegistryEnv is unset through env_, so credential tests see only the variables
  // they set.
  Env() {
    for (const char* name : kelto::testing::kRegistryEnv) env_.Set(name, std::nullopt);
  }
  kelto::testing::TempHome tmp_;
  // tmp_ is declared before env_, so it already exists when its path is used here. Each fixture
  // gets its own home for the store and stored logins.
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
    // The tag is split off only after a colon in the last path segment. "[::1]:5000/a/b" has
    // colons only in the host, so it has no tag.
    auto [name, tag] = SplitRefTag(c.ref);
    EXPECT_EQ(name, c.name) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
    // The local name is the last path segment plus the tag, with "latest" supplied when there is
    // none; "ghcr.io/org/agent:1.2" gives "agent:1.2".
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
  // The user and the password are chosen separately. KELTOVAN_ variables beat REGISTRY_ ones, so
  // row two gives user "ku" and password "rp". GITHUB_TOKEN applies only to the exact host
  // "ghcr.io", in lowercase with no port, and only when no REGISTRY_PASSWORD is set.
  for (const Case& c : cases) {
    // A fresh ScopedEnv per case keeps one case's variables out of the next.
    ScopedEnv set;
    for (auto [k, v] : c.env) set.Set(k, std::string(v));
    registry::Credential cred = CredentialFor(c.host);
    EXPECT_EQ(cred.username, c.user) << c.host;
    EXPECT_EQ(cred.password, c.password) << c.host;
  }
}

TEST_F(Env, StoredLoginWhenTheEnvironmentHasNone) {
  // A login saved as "Registry.Example/" is found as "registry.example", and "OTHER.example/"
  // finds "other.example". Case and a trailing slash do not matter for the host.
  ASSERT_TRUE(credentials::Save("Registry.Example/", "tok", "", "", ""));
  ASSERT_TRUE(credentials::Save("other.example", "tok2", "acme", "", ""));
  auto a = CredentialFor("registry.example");
  // With no org stored, the user name is "kelto" and the stored token is the password.
  EXPECT_EQ(a.username, "kelto");
  EXPECT_EQ(a.password, "tok");
  EXPECT_EQ(CredentialFor("OTHER.example/").username, "acme");
  EXPECT_EQ(RegistryToken("other.example"), "tok2");
  {
    // Any credential in the environment, even just a password, replaces the stored login entirely,
    // so the user name stays empty.
    ScopedEnv only_password("REGISTRY_PASSWORD", "rp");
    auto b = CredentialFor("registry.example");
    EXPECT_EQ(b.username, "") << "the stored login is not consulted";
    EXPECT_EQ(b.password, "rp");
  }
  // A host with no stored login gives an empty token.
  EXPECT_EQ(RegistryToken("nowhere.example"), "");
}

TEST_F(Env, ReferencesThatDoNotParse) {
  for (const char* bad : {"no-slash", "host/Upper:1",
                          "host/a@sha256:"
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "host/a:bad!"}) {
    // Each bad reference is refused: one with no slash, an uppercase repository, a digest
    // reference, and a tag containing '!'. Every error starts with the same prefix.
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
    // Passing nullptr unsets the variable for cases without one.
    ScopedEnv set("KELTOVAN_REGISTRY_INSECURE", c.insecure ? c.insecure->c_str() : nullptr);
    // Plain http is used for loopback hosts, or when KELTOVAN_REGISTRY_INSECURE is "1". A value of
    // "true" still gives https, and docker.io is reached at registry-1.docker.io.
    auto r = NewRepository(c.remote);
    ASSERT_TRUE(r) << c.remote;
    // first is the repository and second the resolved tag, with "latest" when none was given.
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
    // The manifest tag "badlayer" names a layer digest of other bytes. The tag "lies" adds a
    // Docker-Content-Digest header that does not match the body.
    server_.server().Get("/v2/org/a/manifests/(.*)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::string m = Manifest(req.matches[1] == "badlayer");
                           if (req.matches[1] == "lies")
                             res.set_header("Docker-Content-Digest", Digest("x"));
                           res.set_content(m, "application/vnd.oci.image.manifest.v1+json");
                         });
    server_.server().Get(
        "/v2/org/a/blobs/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
          // The config is served for its own digest, and the layer bytes for any other digest. A
          // manifest with a wrong layer digest therefore gets bytes of the right size (11) that
          // hash differently.
          std::string d = req.matches[1];
          if (d == Digest(config_))
            res.set_content(config_, "application/octet-stream");
          else
            res.set_content(layer_, "application/octet-stream");  // right size, any digest
        });
    server_.Start();
    // The store opens under the KELTOVAN_HOME that Env set.
    auto st = store::Open();
    ASSERT_TRUE(st);
    store_ = *st;
  }
  static std::string Digest(std::string_view s) { return crypto::DigestOf(s)->str(); }
  std::string Manifest(bool bad_layer) const {
    std::string layer_digest = bad_layer ? Digest("LAYER BYTES") : Digest(layer_);
    // The sizes 2 and 11 are the lengths of "{}" and "layer bytes".
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.keltovan.unit.config.v1+json","digest":")" +
           Digest(config_) +
           R"(","size":2},"layers":[{"mediaType":"application/octet-stream","digest":")" +
           layer_digest + R"(","size":11}]})";
  }
  // Every file of the unit store but its index and layout marker.
  std::vector<std::string> StoredBlobs() const {
    std::vector<std::string> out;
    // Both directories are listed; one that does not exist is skipped.
    for (const char* dir : {"/units/blobs/sha256", "/units/ingest"}) {
      auto names = base::ReadDirNamesIfAny(store_.root + dir);
      if (names)
        for (auto& n : *names) out.push_back(dir + std::string("/") + n);
    }
    return out;
  }
  std::string Remote(const std::string& tag) const {
    // The host is loopback, so the pull uses plain http.
    return "127.0.0.1:" + std::to_string(server_.port()) + "/org/a:" + tag;
  }

  std::string config_, layer_;
  kelto::testing::LoopbackServer<> server_;
  store::Store store_;
};

TEST_F(BadRegistry, PullKeepsNothingThatDoesNotMatch) {
  auto ctx = base::Context::Background();
  // The header digest disagrees with the manifest body, so the manifest is refused.
  auto lies = Pull(*ctx, store_, Remote("lies"));
  ASSERT_FALSE(lies);
  EXPECT_THAT(lies.error().message(),
              HasSubstr("pull " + Remote("lies") + ": manifest lies: content is"));
  auto bad = Pull(*ctx, store_, Remote("badlayer"));
  ASSERT_FALSE(bad);
  // The error names the digest the manifest declared, which the served bytes failed to match.
  EXPECT_EQ(bad.error().message(), "pull " + Remote("badlayer") + ": blob " +
                                       Digest("LAYER BYTES") +
                                       ": content does not match its digest");
  // The config blob that matched may stay (blobs are shared by digest); the
  // bad layer and the manifest do not, and nothing is tagged.
  for (const std::string& f : StoredBlobs()) {
    // substr(7) drops "sha256:", so each remaining file name must contain the config's hex digest.
    EXPECT_THAT(f, HasSubstr(std::string(Digest(config_)).substr(7))) << f;
  }
  auto layout = OpenUnitStore(store_);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->Tags().empty());

  // After the failed pulls, a correct manifest still pulls and is stored as a:1.0.
  auto good = Pull(*ctx, store_, Remote("1.0"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, "a:1.0");
}

TEST_F(BadRegistry, IndexAndOversizedConfigAreRefusedBeforeAnyBlob) {
  const std::string index =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  const std::string docker_list = R"({"schemaVersion":2,"manifests":[]})";
  const std::string big_config =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.keltovan.unit.config.v1+json","digest":")" +
      Digest("huge") + R"(","size":2147483648},"layers":[]})";
  // The counter is atomic because the handler runs on the server's thread.
  std::atomic<int> blob_gets{0};
  server_.server().Get(
      "/v2/org/b/manifests/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] == "index")
          res.set_content(index, "application/vnd.oci.image.index.v1+json");
        else if (req.matches[1] == "list")
          res.set_content(docker_list,
                          "application/vnd.docker.distribution."
                          "manifest.list.v2+json");
        else
          res.set_content(big_config, "application/vnd.oci.image.manifest.v1+json");
      });
  // Every blob GET gets a 404 and is counted, so a blob fetch before refusal would show up in the
  // count.
  server_.server().Get("/v2/org/b/blobs/(.*)",
                       [&](const httplib::Request&, httplib::Response& res) {
                         ++blob_gets;
                         res.status = 404;
                       });
  auto ctx = base::Context::Background();
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    std::string tag, message;
  } cases[] = {
      {"index", Digest(index) + ": an image index (a list of manifests) is not a unit artifact"},
      {"list",
       Digest(docker_list) + ": an image index (a list of manifests) is not a unit artifact"},
      {"big", "config " + Digest("huge") + ": larger than 16777216 bytes"},
  };
  // Every refusal comes from the manifest alone. An index or a Docker list is rejected by kind,
  // and 2147483648 bytes (2 GiB) exceeds the 16777216-byte (16 MiB) config limit.
  for (const Case& c : cases) {
    auto r = Pull(*ctx, store_, host + "/org/b:" + c.tag);
    ASSERT_FALSE(r) << c.tag;
    EXPECT_EQ(r.error().message(), "pull " + host + "/org/b:" + c.tag + ": " + c.message);
  }
  // No blob was requested and nothing was stored.
  EXPECT_EQ(blob_gets, 0);
  EXPECT_TRUE(StoredBlobs().empty());
}

// Registries that stall, with limits a test can wait for: a push or a pull
// ends with the stalled request's error, and nothing half-written stays.
class StalledRegistry : public Env {
 protected:
  void SetUp() override {
    // One second of waiting for a first byte, or of silence mid-transfer, is enough to fail, so
    // stalls end quickly. Connecting may take up to ten seconds.
    registry::SetDefaultLimitsForTesting({.connect = std::chrono::seconds(10),
                                          .first_byte = std::chrono::seconds(1),
                                          .idle = std::chrono::seconds(1)});
    auto st = store::Open();
    ASSERT_TRUE(st);
    store_ = *st;
  }
  void TearDown() override {
    // The limits go back to their defaults, and any handler still in Hold is let go.
    registry::SetDefaultLimitsForTesting({});
    Release();
  }

  // Lets go of whatever a stand-in holds.
  void Release() {
    // The flag is set under the lock, so a waiter cannot check it and miss the notify.
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Holds a stand-in's handler until Release, or 5 minutes.
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wakeups. Once released, any later Hold returns at
    // once.
    cv_.wait_for(lock, std::chrono::minutes(5), [&] { return released_; });
  }

  // Builds the sealed unit a:1 with `weights` bytes of weights.
  void BuildUnit(size_t weights) {
    kelto::testing::WriteTestFile(tmp_.Join("w.gguf"), std::string(weights, 'w'));
    kelto::testing::WriteUnit(tmp_.Join("a"), "a", "\"1\"",
                              "models:\n  - source: " + tmp_.Join("w.gguf") + "\n");
    auto ctx = base::Context::Background();
    // The sealed build stores a:1 in store_, which the push tests send and the tag checks expect.
    auto built = Build(*ctx, store_, tmp_.Join("a"), {.seal = true});
    ASSERT_TRUE(built) << built.error().message();
  }

  // What the store holds that a failed pull could have left: tags, and
  // files in ingest/.
  void ExpectNothingLeft(const store::Store& st) {
    auto layout = OpenUnitStore(st);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->Tags().empty());
    // An ingest/ directory that does not exist reads as empty.
    EXPECT_TRUE(base::ReadDirNamesIfAny(st.root + "/units/ingest")->empty());
  }

  // A context that ends a stall the limits failed to end, so that such a
  // failure fails the test instead of hanging it.
  base::ContextPtr ctx_ = base::Context::Background()->WithTimeout(std::chrono::minutes(2));
  store::Store store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(StalledRegistry, AcceptsAndNeverAnswers) {
  // The kernel takes connections for a socket that listens, and no one
  // ever answers them.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr has port 0, so the kernel picks a free port, which getsockname reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  BuildUnit(1024);

  // The manifest GET gets no headers within one second.
  auto pulled = Pull(*ctx_, store_, host + "/org/b:1");
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(), "pull " + host + "/org/b:1: Get \"http://" + host +
                                          "/v2/org/b/manifests/1\": timeout awaiting response "
                                          "headers");
  // The push's first request is a blob HEAD, and it times out the same way.
  auto pushed = Push(*ctx_, store_, "a:1", host + "/org/b:1");
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(),
              HasSubstr("push a:1 \u2192 " + host + "/org/b:1: Head \"http://" + host +
                        "/v2/org/b/blobs/sha256:"));
  EXPECT_THAT(pushed.error().message(), HasSubstr("\": timeout awaiting response headers"));
  ::close(fd);
  auto layout = OpenUnitStore(store_);
  ASSERT_TRUE(layout);
  // The locally built tag a:1 survives, and neither failure left anything in ingest/.
  EXPECT_EQ(layout->Tags(), std::vector<std::string>{"a:1"});
  EXPECT_TRUE(base::ReadDirNamesIfAny(store_.root + "/units/ingest")->empty());
}

TEST_F(StalledRegistry, PullStalledMidBlob) {
  const std::string config = "{}";
  // 4 << 20 = 4,194,304 bytes, which is the layer size the manifest declares.
  const std::string layer(4 << 20, 'l');
  const std::string config_digest = crypto::DigestOf(config)->str();
  const std::string layer_digest = crypto::DigestOf(layer)->str();
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.keltovan.unit.config.v1+json","digest":")" +
      config_digest +
      R"(","size":2},"layers":[{"mediaType":"application/octet-stream","digest":")" + layer_digest +
      R"(","size":4194304}]})";
  kelto::testing::LoopbackServer<> server;
  server.server().Get("/v2/org/a/manifests/1",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(manifest, "application/vnd.oci.image.manifest.v1+json");
                      });
  server.server().Get("/v2/org/a/blobs/(.*)",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        if (req.matches[1] == config_digest) {
                          res.set_content(config, "application/octet-stream");
                          return;
                        }
                        // Half the layer, then nothing, with the connection kept open.
                        res.set_content_provider(layer.size(), "application/octet-stream",
                                                 [&](size_t, size_t, httplib::DataSink& sink) {
                                                   sink.write(layer.data(), layer.size() / 2);
                                                   Hold();
                                                   return false;
                                                 });
                      });
  server.Start();
  const std::string remote = "127.0.0.1:" + std::to_string(server.port()) + "/org/a:1";

  auto pulled = Pull(*ctx_, store_, remote);
  // Release comes after Pull returns, so the blocked handler ends and the server can shut down.
  Release();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(),
            "pull " + remote + ": Get \"http://127.0.0.1:" + std::to_string(server.port()) +
                "/v2/org/a/blobs/" + layer_digest + "\": no data for 1s");
  ExpectNothingLeft(store_);
}

TEST_F(StalledRegistry, PushStalledMidBlob) {
  // 48 << 20 = 50,331,648 bytes of weights.
  BuildUnit(size_t{48} << 20);
  kelto::testing::LoopbackServer<> server;
  // HEAD requests reach the GET handlers.
  server.server().Get("/v2/org/a/blobs/(.*)",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server().Post(
      "/v2/org/a/blobs/uploads/", [](const httplib::Request&, httplib::Response& res) {
        // The static counter gives each upload session its own location: u0, u1, and so on.
        static std::atomic<int> n{0};
        res.status = 202;
        res.set_header("Location", "/v2/org/a/blobs/uploads/u" + std::to_string(n++));
      });
  // Small blobs are taken; of the weights a little, and then nothing more
  // is read while the connection stays open.
  server.server().Put(
      "/v2/org/a/blobs/uploads/(.*)",
      [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        // A Content-Length longer than 7 digits means at least 10,000,000 bytes. Only the weights
        // (8 digits) qualify, so smaller blobs are read in full.
        const bool big = req.get_header_value("Content-Length").size() > 7;
        size_t got = 0;
        read([&](const char*, size_t n) {
          got += n;
          // After more than 1 MiB of the weights, the handler stops reading and holds. The
          // client's send stalls until its one-second limit fires.
          if (big && got > (1 << 20)) {
            Hold();
            return false;
          }
          return true;
        });
        res.status = 201;
      });
  server.Start();
  const std::string remote = "127.0.0.1:" + std::to_string(server.port()) + "/org/a:1";

  auto pushed = Push(*ctx_, store_, "a:1", remote);
  // Release comes after Push returns, so the held upload handler can finish.
  Release();
  ASSERT_FALSE(pushed);
  // The weights go up in a single PUT with the digest in the query. The error names that URL and
  // the send-side stall.
  EXPECT_THAT(
      pushed.error().message(),
      ::testing::MatchesRegex("push a:1 \u2192 " + remote +
                              ": Put "
                              "\"http://127\\.0\\.0\\.1:[0-9]+/v2/org/a/blobs/uploads/"
                              "u[0-9]+\\?digest=sha256%3A[0-9a-f]{64}\": no data sent for 1s"));
}

}  // namespace
}  // namespace kelto::unit
