// The OCI distribution client: reference parsing, challenges, and the
// protocol against Debian's docker-registry and small scripted servers that
// misbehave on purpose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/io.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "http/loopback_server.h"
#include "registry/client.h"
#include "registry/reference.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"

namespace kelto::registry {
namespace {

using ::testing::HasSubstr;

// Unwraps crypto::DigestOf without a check, so that expected digests can be written inline.
base::Digest DigestOf(std::string_view data) { return *crypto::DigestOf(data); }

// Each form must split into registry, repository and tag, and String() must give the input back
// unchanged. A missing tag stays the empty string; it is not filled in.
TEST(ParseReference, Forms) {
  struct Case {
    const char* in;
    const char* registry;
    const char* repository;
    const char* tag;
  } cases[] = {
      {"localhost:5000/agent", "localhost:5000", "agent", ""},
      {"localhost:5000/org/agent:1.0", "localhost:5000", "org/agent", "1.0"},
      {"ghcr.io/you/my-agent:0.1.0", "ghcr.io", "you/my-agent", "0.1.0"},
      {"[::1]:5000/a/b_c.d-e:latest", "[::1]:5000", "a/b_c.d-e", "latest"},
      {"[::1]/a", "[::1]", "a", ""},
      {"127.0.0.1:5000/org/my-agent:v_2", "127.0.0.1:5000", "org/my-agent", "v_2"},
  };
  for (const Case& c : cases) {
    auto r = ParseReference(c.in);
    // The error message is printed only on failure, when r holds an error.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->registry, c.registry) << c.in;
    EXPECT_EQ(r->repository, c.repository) << c.in;
    EXPECT_EQ(r->tag, c.tag) << c.in;
    EXPECT_EQ(r->String(), c.in);
  }
}

// Each refusal's message is compared whole, including the quoted part it names.
TEST(ParseReference, Refusals) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"my-agent", "invalid reference: missing repository"},
      {"host:5000/", "invalid reference: missing repository"},
      {"bad host/agent", "invalid reference: invalid registry \"bad host\""},
      {"host:port/agent", "invalid reference: invalid registry \"host:port\""},
      {"[zz]:1/agent", "invalid reference: invalid registry \"[zz]:1\""},
      {"host/Agent", "invalid reference: invalid repository \"Agent\""},
      {"host/a//b", "invalid reference: invalid repository \"a//b\""},
      {"host/agent:bad tag", "invalid reference: invalid tag \"bad tag\""},
      {"host/agent:", "invalid reference: invalid tag \"\""},
      {"host/agent@sha256:abc",
       "invalid reference: digest references are not supported: \"agent@sha256:abc\""},
  };
  for (const Case& c : cases) {
    auto r = ParseReference(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

// The scheme comes back lowercased. Quoted values keep their inner commas, as in the scope, and
// escaped quotes are unescaped. Unquoted values end at a comma, and a space after the comma is
// skipped.
TEST(ParseChallenge, SchemesAndParameters) {
  Challenge b = ParseChallenge(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
  EXPECT_EQ(b.scheme, "bearer");
  EXPECT_EQ(b.params["realm"], "https://auth.example/token");
  EXPECT_EQ(b.params["service"], "registry.example");
  EXPECT_EQ(b.params["scope"], "repository:a/b:pull,push");
  Challenge basic = ParseChallenge(R"(Basic realm="kelto \"test\"")");
  EXPECT_EQ(basic.scheme, "basic");
  EXPECT_EQ(basic.params["realm"], "kelto \"test\"");
  Challenge bare = ParseChallenge("Bearer realm=https://a/t, service=s");
  EXPECT_EQ(bare.params["realm"], "https://a/t");
  EXPECT_EQ(bare.params["service"], "s");
}

// ------------------------------------------------------------ real registry

class RealRegistry : public ::testing::Test {
 protected:
  // The local registry speaks plain http. A chunk of 0 is the whole-upload case in the test below,
  // and the reference carries no tag.
  std::unique_ptr<Repository> Repo(const std::string& repo, int64_t chunk = 0) {
    Options o;
    o.plain_http = true;
    o.chunk_size = chunk;
    return std::make_unique<Repository>(Reference{registry_.Host(), repo, ""}, o);
  }
  const base::Context& ctx() { return *ctx_; }
  // gtest builds the fixture anew for each test, so each test gets its own registry.
  testing::DockerRegistry registry_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(RealRegistry, BlobsGoUpWholeOrInChunksAndComeBack) {
  ASSERT_TRUE(registry_.ok());
  // The data is the 20-byte phrase plus the chunk digit, so 21 bytes. The second pass sends them 7
  // at a time, which gives three chunks.
  for (int64_t chunk : {int64_t{0}, int64_t{7}}) {
    auto repo = Repo("org/blobs");
    // The data differs in each pass, so each pass's digest is new and the first Exists sees
    // nothing.
    if (chunk) repo = Repo("org/chunked", chunk);
    std::string data = "twenty bytes of blob" + std::to_string(chunk);
    base::Digest d = DigestOf(data);
    EXPECT_FALSE(*repo->Exists(ctx(), d, -1));
    base::StringSource in(data);
    ASSERT_TRUE(repo->Push(ctx(), d, static_cast<int64_t>(data.size()), in));
    EXPECT_TRUE(*repo->Exists(ctx(), d, static_cast<int64_t>(data.size())));
    base::StringSink out;
    ASSERT_TRUE(repo->Fetch(ctx(), d, static_cast<int64_t>(data.size()), out));
    EXPECT_EQ(out.data(), data);
    // As a stream.
    auto reader = repo->Open(ctx(), d, static_cast<int64_t>(data.size()));
    base::StringSink streamed;
    ASSERT_TRUE(base::Copy(*reader, streamed));
    EXPECT_EQ(streamed.data(), data);
  }
  // Only the chunked pass needs PATCH, so its presence in the registry's log shows that the chunk
  // size took effect.
  EXPECT_THAT(registry_.Log(), HasSubstr("PATCH")) << "the chunked upload used PATCH";
}

TEST_F(RealRegistry, WrongDigestIsRefusedByTheRegistry) {
  ASSERT_TRUE(registry_.ok());
  auto repo = Repo("org/bad");
  base::StringSource in("these bytes");
  // 11 is the length of "these bytes", but the digest is of other bytes. The registry checks the
  // digest, answers 400 with digest_invalid, and the client's message carries both.
  auto st = repo->Push(ctx(), DigestOf("other bytes"), 11, in);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("response status code 400"));
  EXPECT_THAT(st.error().message(), HasSubstr("digest_invalid"));
}

// A mount links a blob that is already in org/one into org/two without sending its bytes.
TEST_F(RealRegistry, MountsFromAnotherRepository) {
  ASSERT_TRUE(registry_.ok());
  auto from = Repo("org/one");
  auto to = Repo("org/two");
  std::string data = "shared layer";
  base::Digest d = DigestOf(data);
  base::StringSource in(data);
  ASSERT_TRUE(from->Push(ctx(), d, 12, in));
  EXPECT_FALSE(*to->Exists(ctx(), d, 12));
  EXPECT_TRUE(*to->Mount(ctx(), d, "org/one"));
  EXPECT_TRUE(*to->Exists(ctx(), d, 12));
  // A blob that the source repository lacks gives false, not an error.
  EXPECT_FALSE(*to->Mount(ctx(), DigestOf("nowhere"), "org/one"));
}

TEST_F(RealRegistry, ManifestsRoundTripUnderTags) {
  ASSERT_TRUE(registry_.ok());
  auto repo = Repo("org/m");
  std::string config = "{}";
  base::Digest cd = DigestOf(config);
  base::StringSource in(config);
  // The config blob goes up first, since the manifest names its digest and its size of 2.
  ASSERT_TRUE(repo->Push(ctx(), cd, 2, in));
  std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"application/vnd.keltovan.unit.v1","config":{"mediaType":"application/vnd.keltovan.unit.config.v1+json","digest":")" +
      cd.str() + R"(","size":2},"layers":[]})";
  ASSERT_TRUE(
      repo->PushManifest(ctx(), "1.0", "application/vnd.oci.image.manifest.v1+json", manifest));
  // 4 << 20 bytes, or 4 MiB, is the most the client will read for a manifest.
  auto got = repo->FetchManifest(ctx(), "1.0", 4 << 20);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bytes, manifest);
  EXPECT_EQ(got->digest, DigestOf(manifest));
  EXPECT_EQ(got->media_type, "application/vnd.oci.image.manifest.v1+json");
  // A digest string stands in place of a tag.
  auto by_digest = repo->FetchManifest(ctx(), DigestOf(manifest).str(), 4 << 20);
  ASSERT_TRUE(by_digest);
  auto missing = repo->FetchManifest(ctx(), "2.0", 4 << 20);
  ASSERT_FALSE(missing);
  // The message holds the method, the quoted URL and the status, then the error code and message
  // from the registry's body.
  EXPECT_EQ(missing.error().message(),
            "GET \"http://" + registry_.Host() +
                "/v2/org/m/manifests/2.0\": response status code 404: manifest_unknown: manifest "
                "unknown");
  // Ten bytes is less than the manifest's length, so the limit applies.
  auto small = repo->FetchManifest(ctx(), "1.0", 10);
  EXPECT_FALSE(small) << "a manifest over the limit is refused";
}

TEST_F(RealRegistry, LoginsAreAnsweredWithBasic) {
  testing::DockerRegistry locked("alice", "s3cret");
  ASSERT_TRUE(locked.ok());
  std::string data = "x";
  base::Digest d = DigestOf(data);
  // The three logins are none, a wrong password and the right one. Only the last is expected to
  // give an answer rather than an error.
  for (auto [user, pass, ok] : {std::tuple{"", "", false}, std::tuple{"alice", "wrong", false},
                                std::tuple{"alice", "s3cret", true}}) {
    Options o;
    o.plain_http = true;
    o.credential = {user, pass};
    Repository repo(Reference{locked.Host(), "org/x", ""}, o);
    auto held = repo.Exists(ctx(), d, 1);
    // With the right password, Exists returns a value (the blob is absent) instead of an error.
    EXPECT_EQ(held.has_value(), ok) << user << "/" << pass;
    if (!ok) {
      EXPECT_THAT(held.error().message(), HasSubstr("response status code 401"));
    }
  }
}

// ------------------------------------------------------------ scripted

struct Hits {
  // The handlers run on server threads while the test reads, so lines is guarded.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    // Each line is the method, path and Authorization header. An empty header leaves a trailing
    // space, which the redirect test matches.
    lines.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  std::unique_ptr<Repository> Repo(Credential cred = {}) {
    Options o;
    o.plain_http = true;
    o.credential = std::move(cred);
    // A 1 ms backoff keeps the retry test from waiting.
    o.backoff = std::chrono::milliseconds(1);
    return std::make_unique<Repository>(
        Reference{"127.0.0.1:" + std::to_string(server_.port()), "org/x", ""}, o);
  }
  const base::Context& ctx() { return *ctx_; }
  testing::LoopbackServer<> server_;
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(Scripted, ManifestMustMatchItsDigests) {
  const std::string body = R"({"schemaVersion":2})";
  server_.server().Get("/v2/org/x/manifests/(.*)",
                       [&](const httplib::Request& req, httplib::Response& res) {
                         // The captured tail of the path: the tag or digest that was asked for.
                         std::string tag = req.matches[1];
                         if (tag == "lies")
                           res.set_header("Docker-Content-Digest", DigestOf("other").str());
                         if (tag == "broken")
                           res.set_header("Docker-Content-Digest", "sha256:../../etc");
                         res.set_content(body, "application/vnd.oci.image.manifest.v1+json");
                       });
  auto repo = Repo();
  // "plain" sends no Docker-Content-Digest header and is accepted.
  ASSERT_TRUE(repo->FetchManifest(ctx(), "plain", 1 << 20));
  auto lies = repo->FetchManifest(ctx(), "lies", 1 << 20);
  ASSERT_FALSE(lies);
  EXPECT_EQ(lies.error().message(), "manifest lies: content is " + DigestOf(body).str() +
                                        " but the registry names " + DigestOf("other").str());
  auto broken = repo->FetchManifest(ctx(), "broken", 1 << 20);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "registry answered an invalid digest \"sha256:../../etc\"");
  // The body is asked for by a digest it does not hash to, so the client checks it against the
  // digest it asked for.
  auto by_digest = repo->FetchManifest(ctx(), DigestOf("else").str(), 1 << 20);
  ASSERT_FALSE(by_digest);
  EXPECT_THAT(by_digest.error().message(), HasSubstr("content does not match its digest"));
}

TEST_F(Scripted, BlobOfTheWrongLengthIsRefused) {
  server_.server().Get("/v2/org/x/blobs/(.*)",
                       [&](const httplib::Request&, httplib::Response& res) {
                         // Every blob request gets the same 5 bytes.
                         res.set_content("12345", "application/octet-stream");
                       });
  auto repo = Repo();
  base::Digest d = DigestOf("1234567890");
  base::StringSink out;
  auto shorter = repo->Fetch(ctx(), d, 10, out);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "blob " + d.str() + ": got 5 bytes, expected 10");
  base::StringSink out2;
  // Only 3 bytes are expected. The sink may receive up to 3 and no more, so the client stops at
  // the expected size.
  auto longer = repo->Fetch(ctx(), d, 3, out2);
  ASSERT_FALSE(longer);
  EXPECT_THAT(longer.error().message(), HasSubstr("more than the 3 bytes expected"));
  EXPECT_LE(out2.data().size(), 3u);
}

TEST_F(Scripted, IdempotentRequestsAreTriedAgain) {
  std::atomic<int> gets{0}, posts{0};
  server_.server().Get("/v2/org/x/manifests/1",
                       [&](const httplib::Request&, httplib::Response& res) {
                         // Calls 0 and 1 get 503 and call 2 gets the manifest, so a client that
                         // retries makes 3 GETs.
                         if (gets++ < 2) {
                           res.status = 503;
                           return;
                         }
                         res.set_content("{}", "application/json");
                       });
  // Starting an upload is not idempotent, so a 503 here must end the push after one POST.
  server_.server().Post("/v2/org/x/blobs/uploads/",
                        [&](const httplib::Request&, httplib::Response& res) {
                          posts++;
                          res.status = 503;
                        });
  auto repo = Repo();
  EXPECT_TRUE(repo->FetchManifest(ctx(), "1", 1 << 20));
  EXPECT_EQ(gets, 3);
  base::StringSource in("x");
  auto st = repo->Push(ctx(), DigestOf("x"), 1, in);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("response status code 503"));
  EXPECT_EQ(posts, 1) << "an upload is not repeated";
}

TEST_F(Scripted, CredentialStaysWithTheRegistryOnRedirects) {
  testing::LoopbackServer<> other;
  Hits hits, other_hits;
  other.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    other_hits.Add(req);
    res.set_content("blob", "application/octet-stream");
  });
  other.Start();
  server_.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    hits.Add(req);
    // The first unauthenticated request is challenged. The answer to the challenge is then
    // redirected to the other server, reached as localhost.
    if (req.get_header_value("Authorization").empty()) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
      return;
    }
    res.status = 307;
    res.set_header("Location", "http://localhost:" + std::to_string(other.port()) + "/store/blob");
  });
  auto repo = Repo({"alice", "pw"});
  base::StringSink out;
  ASSERT_TRUE(repo->Fetch(ctx(), DigestOf("blob"), 4, out));
  EXPECT_EQ(out.data(), "blob");
  auto seen = hits.Get();
  // The two hits are the unauthenticated request and the one that answers the Basic challenge.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[1], HasSubstr("Basic "));
  // The trailing space is an empty Authorization header: the redirected download carried no
  // credential.
  EXPECT_EQ(other_hits.Get(), std::vector<std::string>{"GET /store/blob "});
}

// Which hops of a redirected blob download carry the registry's credential:
// only those to the registry's own scheme, host and port.
TEST_F(Scripted, CredentialGoesOnlyToTheRegistrysOwnOrigin) {
  testing::LoopbackServer<> other;
  std::mutex mu;
  std::vector<std::string> seen;  // "<host> <authorization>" of each /store/ download
  // A single handler serves /store/ on both servers. It records the Host header, which shows which
  // name the client used to reach it.
  auto store = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.get_header_value("Host") + " " + req.get_header_value("Authorization"));
    res.set_content("blob", "application/octet-stream");
  };
  other.server().Get("/store/.*", store);
  other.Start();
  // The /v2/ handler reads this by reference at request time, so each case sets it before its
  // fetch.
  std::string target;
  server_.server().Get("/store/.*", store);
  server_.server().Get("/v2/.*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization").empty()) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
      return;
    }
    res.status = 307;
    res.set_header("Location", target);
  });
  const std::string own = std::to_string(server_.port());
  // The expected Basic value for the user alice with password pw.
  const std::string basic = "Basic " + base::Base64Encode("alice:pw");
  struct Case {
    std::string location;
    std::string want;
  } cases[] = {
      {"/store/blob", "127.0.0.1:" + own + " " + basic},
      {"http://127.0.0.1:" + own + "/store/blob", "127.0.0.1:" + own + " " + basic},
      {"http://localhost:" + own + "/store/blob", "localhost:" + own + " "},
      {"http://blobs.localhost:" + own + "/store/blob", "blobs.localhost:" + own + " "},
      {other.URL("/store/blob"), "127.0.0.1:" + std::to_string(other.port()) + " "},
  };
  for (const Case& c : cases) {
    target = c.location;
    {
      // The lock is held while clearing because a server thread writes seen.
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    auto repo = Repo({"alice", "pw"});
    base::StringSink out;
    auto fetched = repo->Fetch(ctx(), DigestOf("blob"), 4, out);
    ASSERT_TRUE(fetched) << c.location << ": " << fetched.error().message();
    EXPECT_EQ(out.data(), "blob") << c.location;
    std::lock_guard<std::mutex> lock(mu);
    // Exactly one download per case, carrying the header expected for its Location.
    EXPECT_EQ(seen, std::vector<std::string>{c.want}) << c.location;
  }
}

// An upload address on another host gets no credential, and a challenge
// from there is not answered with the registry's password.
TEST_F(Scripted, UploadElsewhereGetsNoCredential) {
  std::mutex mu;
  std::vector<std::string> seen;  // "<path> <authorization>" at the other hosts
  auto record = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.path + " " + req.get_header_value("Authorization"));
  };
  // The realm hands out a token to anyone who asks. If it were asked with the registry's password,
  // that would show in seen.
  testing::LoopbackServer<> realm;
  realm.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(R"({"token":"stolen"})", "application/json");
  });
  realm.Start();
  testing::LoopbackServer<> storage;
  // The storage host challenges every PUT with a Bearer realm on yet another host.
  storage.server().Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"" + realm.URL("/token") + "\"");
  });
  storage.Start();
  server_.server().Post("/v2/org/x/blobs/uploads/",
                        [&](const httplib::Request& req, httplib::Response& res) {
                          if (req.get_header_value("Authorization").empty()) {
                            res.status = 401;
                            res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
                            return;
                          }
                          res.status = 202;
                          // The upload address is on the storage host, not the registry.
                          res.set_header("Location", storage.URL("/upload/1"));
                        });
  auto repo = Repo({"alice", "pw"});
  base::StringSource in("blob");
  auto pushed = repo->Push(ctx(), DigestOf("blob"), 4, in);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(base::Contains(pushed.error().message(), "401")) << pushed.error().message();
  std::lock_guard<std::mutex> lock(mu);
  // Only one request reached the other hosts: the PUT, with no Authorization. The realm was never
  // asked.
  EXPECT_EQ(seen, std::vector<std::string>{"/upload/1 "});
}

TEST_F(Scripted, TokensComeOnlyFromSafeRealms) {
  server_.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The realm uses plain http, so the client must refuse to fetch a token from it.
    res.set_header("WWW-Authenticate", "Bearer realm=\"http://auth.example/token\",service=\"s\"");
  });
  auto repo = Repo({"alice", "pw"});
  auto r = repo->Exists(ctx(), DigestOf("x"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refusing to fetch a registry token from \"http://auth.example/token\": not https");
}

// A registry's answers are outside input: fields of an unexpected kind in an
// error body or a token answer are read as absent, never a crash.
TEST(StatusError, FieldsOfAnotherKindCountAsAbsent) {
  // Each body gives code and message fields of unexpected JSON kinds. In the first case "denied"
  // comes from the message; in the second it comes from the code "DENIED", lowercased, with the
  // array message dropped. In the third, neither field is used.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"errors":[{"code":401,"message":"denied"}]})", ": response status code 401: denied"},
      {R"({"errors":[{"code":"DENIED","message":["x"]}]})", ": response status code 401: denied"},
      {R"({"errors":[{"code":{},"message":null}]})", ": response status code 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response resp;
    resp.status = 401;
    resp.body = c.body;
    std::string got = StatusError("GET", "http://r/v2/", resp).message();
    // Only the end is compared, since the message begins with the method and URL.
    EXPECT_TRUE(got.ends_with(c.want)) << got;
  }
}

TEST_F(Scripted, TokenOfAnotherKindIsNoToken) {
  std::string realm = "http://127.0.0.1:" + std::to_string(server_.port()) + "/token";
  server_.server().Get("/token", [&](const httplib::Request&, httplib::Response& res) {
    // Both token fields are of the wrong kind, so neither is taken as a token.
    res.set_content(R"({"token":123,"access_token":["x"]})", "application/json");
  });
  server_.server().Get("/v2/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"s\"");
  });
  auto repo = Repo({"alice", "pw"});
  auto r = repo->Exists(ctx(), DigestOf("x"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base::Quote(realm) + ": the token service answered no token");
}

TEST_F(Scripted, CancelledContextStopsAtOnce) {
  server_.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  auto ctx = base::Context::Background()->WithCancel();
  // The context is cancelled before the call, so the error must carry kCancelled, not a network or
  // status error.
  ctx->Cancel();
  auto r = Repo()->FetchManifest(*ctx, "1", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Code::kCancelled)) << r.error().message();
}

}  // namespace
}  // namespace kelto::registry
