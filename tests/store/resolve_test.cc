/*
 * Tests how a model source becomes a file on disk: plain URLs are downloaded into the store's
 * content-addressed blob folder, hf: sources are turned into hub addresses, local paths are used
 * in place, and ollama: sources are read from an existing model store. ModelServer is a loopback
 * HTTP server that records every request and answers each default path with kWeights plus the
 * path, so every expected digest can be computed in advance. ResolveTest opens a fresh Store in a
 * temporary home for each test and restores the hub endpoint afterwards. The checks cover blob
 * placement and modes, the downloads.json record, pin handling, cleanup after failed downloads,
 * progress reports, status errors, and the headers sent to each host. OllamaTest builds fake model
 * stores under two roots, selected through OLLAMA_MODELS and HOME.
 */
#include "store/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "../http/loopback_server.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "testing/testing.h"

namespace kelto::store {
namespace {

using kelto::testing::LoopbackServer;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;

// Default answers are this text followed by the request path, so each path has its own digest;
// DigestOfPath repeats the same sum.
const std::string kWeights = "GGUF fake weights for the resolve tests\n";

// Files in the blob folder (temporary download files included).
std::vector<std::string> BlobNames(const Store& s) {
  // A missing or unreadable blob folder reads as an empty list.
  auto names = base::ReadDirNames(s.BlobsDir());
  return names ? *names : std::vector<std::string>{};
}

// One entry per request; a header the client did not send is stored as an empty string, which the
// redirect test relies on.
struct Hit {
  std::string path;
  std::string authorization;
  std::string user_agent;
};

// A model server: /w/<name> serves kWeights (or the body set for it), with
// a few special answers; every request is counted.
class ModelServer {
 public:
  // The route is registered before Start, so every GET is counted by Serve from the first request
  // on.
  ModelServer() {
    auto& s = server_.server();
    s.Get(".*", [this](const httplib::Request& r, httplib::Response& w) { Serve(r, w); });
    server_.Start();
  }

  std::string URL(const std::string& path) const { return server_.URL(path); }
  int port() const { return server_.port(); }
  // Count and Hits take the lock because Serve runs on the server's threads; Hits returns a copy
  // of the list.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_.size();
  }
  std::vector<Hit> Hits() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_;
  }
  // Answers `path` with a redirect to `target`.
  void Redirect(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    redirects_[path] = target;
  }

 private:
  // The hit is recorded and the redirect looked up under one lock; the response is built after the
  // lock is released. A redirect takes precedence over every special path.
  void Serve(const httplib::Request& r, httplib::Response& w) {
    std::string target;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hits_.push_back(
          {r.path, r.get_header_value("Authorization"), r.get_header_value("User-Agent")});
      if (auto it = redirects_.find(r.path); it != redirects_.end()) target = it->second;
    }
    if (!target.empty()) return w.set_redirect(target);
    if (r.path == "/status/401")
      w.status = 401;
    else if (r.path == "/status/403")
      w.status = 403;
    else if (r.path == "/status/404")
      w.status = 404;
    else if (r.path == "/status/500")
      w.status = 500;
    else if (r.path == "/chunked") {
      // A chunked body has no Content-Length, so DownloadSize reports -1 for this path.
      w.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& k) {
        k.write(kWeights.data(), kWeights.size());
        k.done();
        return true;
      });
    } else if (r.path == "/slow") {
      // Two MiB in small pieces, slowly enough to be cancelled half way.
      w.set_content_provider(2u << 20, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& k) {
                               std::string piece(64 * 1024, 'z');
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               // n keeps the last piece within the announced length, so no more
                               // than 2 MiB is written.
                               size_t n = std::min(piece.size(), (2u << 20) - offset);
                               return k.write(piece.data(), n);
                             });
    } else if (r.path == "/truncated") {
      // Announces 1 MiB, sends a little, then drops the connection.
      w.set_content_provider(1u << 20, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& k) {
                               // On the first call this writes kWeights; on the next call it
                               // returns false, which drops the connection well short of the
                               // announced 1 MiB.
                               if (offset > 0) return false;
                               return k.write(kWeights.data(), kWeights.size());
                             });
    } else if (r.path == "/big") {
      // A 3 MiB body with a known length, large enough to produce several progress steps.
      std::string body(3u << 20, 'b');
      w.set_content(body, "application/octet-stream");
    } else {
      // For "/w/b.gguf" the body is kWeights plus 9 more bytes, which is the size the first test
      // expects.
      w.set_content(kWeights + r.path, "application/octet-stream");
    }
  }

  // mu_ guards both hits_ and redirects_.
  std::mutex mu_;
  std::vector<Hit> hits_;
  std::map<std::string, std::string> redirects_;
  // Declared last, so it is constructed after the members its handler uses and destroyed before
  // them, stopping handler threads while those members still exist.
  LoopbackServer<> server_;
};

// This is the digest the default branch produces for a path; the DigestOf result is dereferenced,
// so hashing must succeed.
std::string DigestOfPath(const std::string& path) {
  return crypto::DigestOf(kWeights + path)->str();
}

class ResolveTest : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp ends the test before its body runs.
  void SetUp() override {
    auto s = OpenRoot(home_.Join("home"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  // Hub tests call SetHubEndpoint to point at the loopback server; this restores the default
  // endpoint so later tests are not affected.
  void TearDown() override { SetHubEndpoint("https://huggingface.co"); }

  TempHome home_;
  Store store_;
  ModelServer server_;
  // A context that is never cancelled, for calls that take one.
  base::Context ctx_;
};

// b is resolved first and a second, yet downloads.json lists a before b, so the record is ordered
// by key and not by insertion.
TEST_F(ResolveTest, UnpinnedURLLandsInBlobStoreAndIsRecorded) {
  std::vector<std::pair<int64_t, int64_t>> reports;
  std::string b = server_.URL("/w/b.gguf");
  std::string a = server_.URL("/w/a.gguf");
  auto m = ResolveContext(store_, ctx_, b, "",
                          [&](int64_t got, int64_t total) { reports.emplace_back(got, total); });
  ASSERT_TRUE(m) << m.error().message();
  std::string digest = DigestOfPath("/w/b.gguf");
  EXPECT_EQ(m->digest->str(), digest);
  EXPECT_EQ(m->path, store_.BlobPath(*base::Digest::Parse(digest)));
  EXPECT_EQ(m->size, static_cast<int64_t>(kWeights.size() + 9));
  EXPECT_EQ(m->source, b);
  EXPECT_FALSE(m->shared);
  EXPECT_EQ(testing::ReadTestFile(m->path), kWeights + "/w/b.gguf");
  struct stat st;
  ASSERT_EQ(::stat(m->path.c_str(), &st), 0);
  // Blobs are written with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(reports.empty());
  // The last progress report gives the full size as both bytes received and total.
  EXPECT_EQ(reports.back(), std::make_pair(m->size, m->size));

  ASSERT_TRUE(Resolve(store_, a, ""));
  auto record = base::ReadRegularFile(base::JoinPath(store_.root, "downloads.json"), 64 << 20);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, "{\n  \"" + a + "\": \"" + DigestOfPath("/w/a.gguf") + "\",\n  \"" + b +
                         "\": \"" + digest + "\"\n}");

  // Present now: no request at all.
  size_t before = server_.Count();
  auto again = Resolve(store_, b, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path, m->path);
  EXPECT_EQ(again->size, m->size);
  EXPECT_EQ(server_.Count(), before);
  auto cached = Cached(store_, b, "");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->digest->str(), digest);

  // A deleted blob is downloaded again.
  ASSERT_TRUE(base::RemoveAll(m->path));
  // Once the blob file is gone, Cached reports a miss even though the record remains, and Resolve
  // downloads it again with exactly one request.
  EXPECT_FALSE(Cached(store_, b, ""));
  ASSERT_TRUE(Resolve(store_, b, ""));
  EXPECT_EQ(server_.Count(), before + 1);
  EXPECT_TRUE(base::Exists(m->path));
}

TEST_F(ResolveTest, PinnedSourceIsCheckedAndNotRecorded) {
  std::string src = server_.URL("/w/p.gguf");
  std::string digest = DigestOfPath("/w/p.gguf");
  // Bare hex is accepted and compared in the full form.
  auto m = Resolve(store_, src, digest.substr(7));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->digest->str(), digest);
  EXPECT_FALSE(base::Exists(base::JoinPath(store_.root, "downloads.json")));

  // The pinned blob is found by its name alone, without the network, even
  // for another source text that was never recorded.
  size_t before = server_.Count();
  // The server is not contacted because the blob is found by its digest, regardless of the source
  // text.
  auto other = Resolve(store_, server_.URL("/elsewhere"), digest);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->path, m->path);
  EXPECT_EQ(server_.Count(), before);
}

TEST_F(ResolveTest, PinMismatchLeavesNothingBehind) {
  std::string src = server_.URL("/w/x.gguf");
  // A pin of 64 'a' characters cannot match the served body; the error shows the expected digest
  // first and then the actual one.
  std::string pin = "sha256:" + std::string(64, 'a');
  auto m = Resolve(store_, src, pin);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "integrity check failed for " + src + ":\n  expected " + pin +
                                     "\n  got      " + DigestOfPath("/w/x.gguf"));
  // No temporary download file remains in the blob folder after the mismatch.
  EXPECT_TRUE(BlobNames(store_).empty());
  EXPECT_FALSE(base::Exists(base::JoinPath(store_.root, "downloads.json")));
}

TEST_F(ResolveTest, MalformedPinIsRefusedBeforeAnyRequest) {
  std::string src = server_.URL("/w/x.gguf");
  // The message quotes the pin as "sha256:ABC", adding the prefix, and the server count of zero
  // shows the pin is checked before any download.
  auto m = Resolve(store_, src, "ABC");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            src +
                ": sha256 pin \"sha256:ABC\" must be 64 lowercase hex digits, optionally "
                "prefixed with sha256:");
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(ResolveTest, CancelledDownloadLeavesNothingBehind) {
  base::Context ctx;
  // Cancels once at least 1 MiB has arrived, about halfway through the 2 MiB /slow body.
  auto m = ResolveContext(store_, ctx, server_.URL("/slow"), "", [&](int64_t got, int64_t) {
    if (got >= (1 << 20)) ctx.Cancel();
  });
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::Code::kCancelled)) << m.error().message();
  EXPECT_TRUE(base::Contains(m.error().message(), "context canceled")) << m.error().message();
  EXPECT_TRUE(BlobNames(store_).empty());
  EXPECT_FALSE(base::Exists(base::JoinPath(store_.root, "downloads.json")));
}

TEST_F(ResolveTest, TruncatedDownloadLeavesNothingBehind) {
  // The body is shorter than its announced length; the error starts with the quoted request URL
  // and no partial blob is kept.
  auto m = Resolve(store_, server_.URL("/truncated"), "");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("Get \"" + server_.URL("/truncated") + "\": "))
      << m.error().message();
  EXPECT_TRUE(BlobNames(store_).empty());
  EXPECT_FALSE(base::Exists(base::JoinPath(store_.root, "downloads.json")));
}

TEST_F(ResolveTest, ProgressComesInChunksOfAtMostOneMiB) {
  std::vector<int64_t> seen;
  int64_t announced = 0;
  // The expected total is 3 << 20 = 3145728; reports must increase strictly, by at most 1 MiB
  // each, and end exactly at the total.
  auto m = Resolve(store_, server_.URL("/big"), "", [&](int64_t got, int64_t total) {
    seen.push_back(got);
    announced = total;
  });
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(announced, 3 << 20);
  int64_t last = 0;
  for (int64_t got : seen) {
    EXPECT_GT(got, last);
    EXPECT_LE(got - last, 1 << 20);
    last = got;
  }
  EXPECT_EQ(last, 3 << 20);
}

TEST_F(ResolveTest, StatusErrors) {
  // The token hint is added only for 401 and 403; 404 and 500 give the plain status text.
  const std::string hint = " \u2014 if this is a gated or private model, set HF_TOKEN";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/status/401", ": 401 Unauthorized" + hint},
      {"/status/403", ": 403 Forbidden" + hint},
      {"/status/404", ": 404 Not Found"},
      {"/status/500", ": 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    std::string src = server_.URL(c.path);
    auto m = Resolve(store_, src, "");
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().message(), "download " + src + c.want);
  }
  // No status error leaves anything in the blob folder.
  EXPECT_TRUE(BlobNames(store_).empty());
}

TEST_F(ResolveTest, HubSourceEscapesPathAndSendsHeaders) {
  // The hub endpoint is the loopback server's root, so hf: sources are served by ModelServer.
  SetHubEndpoint(server_.URL(""));
  // With HF_TOKEN unset and the other two variables set, "Bearer hub-token" in the requests shows
  // HUGGING_FACE_HUB_TOKEN is used ahead of HUGGINGFACE_TOKEN.
  ScopedEnv t1("HF_TOKEN", nullptr);
  ScopedEnv t2("HUGGING_FACE_HUB_TOKEN", "hub-token");
  ScopedEnv t3("HUGGINGFACE_TOKEN", "later-token");
  struct Case {
    std::string source;
    std::string path;  // what the server sees, decoded
  };
  // The revision after @ defaults to main, including when it is empty; subfolders stay in the
  // path; the space and # are escaped on the wire and arrive decoded.
  const Case cases[] = {
      {"hf:org/repo/file.gguf", "/org/repo/resolve/main/file.gguf"},
      {"hf:org/repo@dev/sub/dir/file.gguf", "/org/repo/resolve/dev/sub/dir/file.gguf"},
      {"hf:org/repo@/f.gguf", "/org/repo/resolve/main/f.gguf"},
      {"hf:org/repo/my file#1.gguf", "/org/repo/resolve/main/my file#1.gguf"},
  };
  for (const auto& c : cases) {
    auto m = Resolve(store_, c.source, "");
    ASSERT_TRUE(m) << c.source << ": " << m.error().message();
    auto hit = server_.Hits().back();
    EXPECT_EQ(hit.path, c.path);
    EXPECT_EQ(hit.user_agent, "keltovan");
    EXPECT_EQ(hit.authorization, "Bearer hub-token");
    EXPECT_EQ(m->source, c.source);
    // Because the server sees the decoded hub path, the digest is that of kWeights plus that path.
    EXPECT_EQ(m->digest->str(), DigestOfPath(c.path));
  }
  auto record = store_.RecordedDownloads();
  EXPECT_EQ(record.count("hf:org/repo/my file#1.gguf"), 1u);
  // Keys in the record are the source text, so no token value appears in any stored digest.
  for (const auto& [k, v] : record) EXPECT_EQ(v.str().find("token"), std::string::npos);

  // The address as built: each piece escaped, folders kept.
  auto url = HfResolveURL("o r/re;po@v,1/a b/c#d?.gguf");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, server_.URL("/o%20r/re%3Bpo/resolve/v%2C1/a%20b/c%23d%3F.gguf"));
}

TEST_F(ResolveTest, HubTokenOrderAndAbsence) {
  {
    // HF_TOKEN is used ahead of HUGGING_FACE_HUB_TOKEN.
    ScopedEnv t1("HF_TOKEN", "first");
    ScopedEnv t2("HUGGING_FACE_HUB_TOKEN", "second");
    EXPECT_EQ(http::HeaderValue(HfHeaders(), "Authorization"), "Bearer first");
  }
  // Tokens that are unset or empty are treated as absent, so only the User-Agent header remains.
  ScopedEnv t1("HF_TOKEN", nullptr);
  ScopedEnv t2("HUGGING_FACE_HUB_TOKEN", "");
  ScopedEnv t3("HUGGINGFACE_TOKEN", "");
  http::Headers h = HfHeaders();
  EXPECT_EQ(h, (http::Headers{{"User-Agent", "keltovan"}}));
}

TEST_F(ResolveTest, HubRedirectToAnotherHostDropsAuthorization) {
  // cdn is a second server; its own path "/blob/abc" determines the served body and therefore the
  // expected digest.
  ModelServer cdn;
  SetHubEndpoint(server_.URL(""));
  ScopedEnv token("HF_TOKEN", "secret-token");
  // The hub answers with the address of a file host elsewhere ("localhost"
  // is another host than 127.0.0.1 as far as credentials go).
  std::string cdn_url = "http://localhost:" + std::to_string(cdn.port()) + "/blob/abc";
  server_.Redirect("/org/repo/resolve/main/w.gguf", cdn_url);
  auto m = Resolve(store_, "hf:org/repo/w.gguf", "");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->digest->str(), DigestOfPath("/blob/abc"));
  // Each host receives exactly one request: the hub receives the bearer token, the other host
  // receives the same User-Agent but no Authorization.
  ASSERT_EQ(server_.Hits().size(), 1u);
  EXPECT_EQ(server_.Hits()[0].authorization, "Bearer secret-token");
  ASSERT_EQ(cdn.Hits().size(), 1u);
  EXPECT_EQ(cdn.Hits()[0].authorization, "");
  EXPECT_EQ(cdn.Hits()[0].user_agent, "keltovan");
}

TEST(HfResolveURL, MalformedSources) {
  // Refused forms: fewer than three parts, an empty segment, a leading slash, a trailing slash,
  // and a bare org.
  for (const char* rest : {"org/repo", "org//file", "/repo/file", "org/repo/", "org"}) {
    auto u = HfResolveURL(rest);
    ASSERT_FALSE(u) << rest;
    EXPECT_EQ(u.error().message(), "hf source must be hf:<org>/<repo>[@<rev>]/<file>, got \"hf:" +
                                       std::string(rest) + "\"");
  }
}

// "." and ".." would leave /<org>/<repo>/resolve/<rev>/ on the hub host while
// the request still carries HF_TOKEN.
TEST_F(ResolveTest, HfDotSegmentsAreRefusedBeforeAnyRequest) {
  // A token is set and the endpoint is the loopback server, so a zero request count shows every
  // refusal happens before sending.
  SetHubEndpoint(server_.URL(""));
  ScopedEnv token("HF_TOKEN", "hub-token");
  for (const char* rest : {"org/repo/../../../api/whoami", "org/repo/a/../../x.gguf",
                           "org/repo/./x.gguf", "org/repo/x/..", "../repo/x.gguf", "org/../x.gguf",
                           "org/repo@../x.gguf", "org/repo@./x.gguf"}) {
    std::string source = std::string("hf:") + rest;
    auto m = Resolve(store_, source, "");
    ASSERT_FALSE(m) << rest;
    EXPECT_EQ(m.error().message(),
              "hf source \"" + source + "\" has a \".\" or \"..\" path segment");
    // DownloadSize refuses the same sources as Resolve.
    EXPECT_FALSE(DownloadSize(store_, ctx_, source)) << rest;
  }
  EXPECT_EQ(server_.Count(), 0u);
  // Dots inside a name are fine.
  EXPECT_TRUE(HfResolveURL("org/repo/v1..2/.x.gguf"));
}

TEST(NormalizeDigest, Forms) {
  const std::string hex(64, 'e');
  // An empty pin is not an error: the result holds an empty optional, so it is dereferenced and
  // then tested as false.
  EXPECT_FALSE(*NormalizeDigest(""));
  EXPECT_EQ((*NormalizeDigest(hex))->str(), "sha256:" + hex);
  EXPECT_EQ((*NormalizeDigest("sha256:" + hex))->str(), "sha256:" + hex);
  for (const std::string& bad :
       std::vector<std::string>{std::string(64, 'E'), hex.substr(1), "sha512:" + hex, "ABC"}) {
    auto d = NormalizeDigest(bad);
    ASSERT_FALSE(d) << bad;
    // The message adds "sha256:" unless the text already starts with it, so "sha512:..." is shown
    // as "sha256:sha512:...".
    std::string shown = bad.starts_with("sha256:") ? bad : "sha256:" + bad;
    EXPECT_EQ(d.error().message(), "sha256 pin \"" + shown +
                                       "\" must be 64 lowercase hex digits, optionally prefixed "
                                       "with sha256:");
  }
}

// A local path is used in place: shared is true, there is no digest, and the pin is ignored by
// both Resolve and Cached.
TEST_F(ResolveTest, LocalPaths) {
  std::string file = home_.Join("models/tiny.gguf");
  testing::WriteTestFile(file, "12345");
  // Any pin, even a malformed one, plays no part.
  auto m = Resolve(store_, file, "not-a-pin");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->path, file);
  EXPECT_EQ(m->size, 5);
  EXPECT_TRUE(m->shared);
  EXPECT_FALSE(m->digest);
  EXPECT_TRUE(Cached(store_, file, "zzz"));

  std::string missing = home_.Join("models/none.gguf");
  auto e = Resolve(store_, missing, "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "model not found at " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_FALSE(Cached(store_, missing, ""));

  std::string dir = home_.Join("models");
  auto d = Resolve(store_, dir, "");
  ASSERT_FALSE(d);
  // A directory is refused with "is a directory" instead of a stat error.
  EXPECT_EQ(d.error().message(), "model not found at " + dir + ": is a directory");
  EXPECT_FALSE(Cached(store_, dir, ""));
}

TEST_F(ResolveTest, DownloadSize) {
  // The size comes from the server's Content-Length: kWeights plus 9 bytes for "/w/s.gguf".
  auto sized = DownloadSize(store_, ctx_, server_.URL("/w/s.gguf"));
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_EQ(*sized, static_cast<int64_t>(kWeights.size() + 9));
  auto unknown = DownloadSize(store_, ctx_, server_.URL("/chunked"));
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(*unknown, -1);
  auto gone = DownloadSize(store_, ctx_, server_.URL("/status/404"));
  ASSERT_FALSE(gone);
  // HTTP errors here are prefixed "inspect", and no blob is written while sizing.
  EXPECT_EQ(gone.error().message(), "inspect " + server_.URL("/status/404") + ": 404 Not Found");
  EXPECT_TRUE(BlobNames(store_).empty());

  std::string file = home_.Join("local.gguf");
  testing::WriteTestFile(file, "abc");
  EXPECT_EQ(*DownloadSize(store_, ctx_, file), 3);
  // A missing local file reports size 0 instead of failing.
  EXPECT_EQ(*DownloadSize(store_, ctx_, home_.Join("nothing.gguf")), 0);
}

// A fake Ollama store under a root.
class FakeOllama {
 public:
  // The layout is root/manifests/registry.ollama.ai/<model>/<tag> for manifests and
  // root/blobs/sha256-<hex> for blobs.
  explicit FakeOllama(std::string root) : root_(std::move(root)) {}
  // Adds a model (namespace/name, tag) whose weights are `weights`; returns
  // the weights' digest.
  std::string Add(const std::string& model, const std::string& tag, const std::string& weights,
                  bool write_blob = true) {
    // Writes a schema 2 manifest with a config digest and two layers, a one-byte template and the
    // model weights. With write_blob false only the weights blob is left out; the config blob is
    // always written.
    std::string digest = crypto::DigestOf(weights)->str();
    std::string config = R"({"file_type":"Q4_K_M","model_type":"8B"})";
    std::string config_digest = crypto::DigestOf(config)->str();
    base::Json m = {{"schemaVersion", 2},
                    {"config", {{"digest", config_digest}}},
                    {"layers",
                     {{{"mediaType", "application/vnd.ollama.image.template"},
                       {"digest", crypto::DigestOf("t")->str()},
                       {"size", 1}},
                      {{"mediaType", "application/vnd.ollama.image.model"},
                       {"digest", digest},
                       {"size", weights.size()}}}}};
    testing::WriteTestFile(root_ + "/manifests/registry.ollama.ai/" + model + "/" + tag, m.dump());
    if (write_blob) testing::WriteTestFile(Blob(digest), weights);
    testing::WriteTestFile(Blob(config_digest), config);
    return digest;
  }
  std::string Blob(const std::string& digest) const {
    // substr(7) removes "sha256:", and the blob file name uses a dash after the algorithm.
    return root_ + "/blobs/sha256-" + digest.substr(7);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

class OllamaTest : public ::testing::Test {
 protected:
  // tmp_ comes first so that the roots and environment values below can be built from it. env_ is
  // the root OLLAMA_MODELS points at; home_ is HOME/.ollama/models.
  TempHome tmp_;
  FakeOllama env_{tmp_.Join("env-models")};
  FakeOllama home_{tmp_.Join("user/.ollama/models")};
  ScopedEnv models_{"OLLAMA_MODELS", tmp_.Join("env-models")};
  ScopedEnv user_home_{"HOME", tmp_.Join("user")};
  // The Store is built directly, without OpenRoot, so none of its folders are created.
  Store store_{tmp_.Join("kelto")};
};

TEST_F(OllamaTest, ResolvesFromTheStoreAndChecksThePin) {
  std::string digest = env_.Add("library/llama3", "latest", "llama weights");
  // A bare "llama3" is looked up as library/llama3 with tag latest; the expected size 13 is the
  // length of "llama weights".
  auto m = Resolve(store_, "ollama:llama3", "");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->path, env_.Blob(digest));
  EXPECT_EQ(m->digest->str(), digest);
  EXPECT_EQ(m->size, 13);
  EXPECT_EQ(m->source, "ollama:llama3");
  EXPECT_TRUE(m->shared);
  // quant and params come from the config blob's file_type and model_type.
  EXPECT_EQ(m->quant, "Q4_K_M");
  EXPECT_EQ(m->params, "8B");
  EXPECT_TRUE(Cached(store_, "ollama:llama3", digest));
  // An explicit tag and a bare-hex pin resolve the same model.
  ASSERT_TRUE(Resolve(store_, "ollama:llama3:latest", digest.substr(7)));

  std::string pin = "sha256:" + std::string(64, '0');
  auto wrong = Resolve(store_, "ollama:llama3", pin);
  ASSERT_FALSE(wrong);
  // A pin that differs from the local weights is reported as a different pulled version instead of
  // being downloaded.
  EXPECT_EQ(wrong.error().message(), "ollama model llama3 on this computer has weights " + digest +
                                         ", but the unit was built and tested with " + pin +
                                         "; this computer pulled a different version of llama3");
  EXPECT_FALSE(Cached(store_, "ollama:llama3", pin));

  // A name with a namespace is used as given, with no library/ added, and is found under the
  // second root.
  std::string user = home_.Add("user/model", "q4", "user weights");
  auto u = Resolve(store_, "ollama:user/model:q4", "");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->path, home_.Blob(user));
}

TEST_F(OllamaTest, MissingModelNamesEveryPlaceLooked) {
  auto m = Resolve(store_, "ollama:phi3:mini", "");
  ASSERT_FALSE(m);
  // Both roots are listed in search order, env first, with "phi3:mini" split into library/phi3 and
  // tag mini.
  EXPECT_EQ(m.error().message(),
            "model phi3:mini is not on this computer; download it with:\n  ollama pull "
            "phi3:mini\n(looked in " +
                env_.root() + "/manifests/registry.ollama.ai/library/phi3/mini, " + home_.root() +
                "/manifests/registry.ollama.ai/library/phi3/mini)");
  EXPECT_FALSE(Cached(store_, "ollama:phi3:mini", ""));

  // A space makes the name invalid before any file is read.
  auto bad = ResolveOllama("my model");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid Ollama model name \"my model\"");
}

TEST_F(OllamaTest, FirstReadableManifestDecides) {
  // The env manifest exists but its weights blob does not; the error points at that blob instead
  // of falling back to the complete copy in home.
  std::string first = env_.Add("library/m", "latest", "from env", /*write_blob=*/false);
  home_.Add("library/m", "latest", "from home");
  auto m = ResolveOllama("m");
  ASSERT_FALSE(m);
  EXPECT_TRUE(
      m.error().message().starts_with("ollama model layer missing at " + env_.Blob(first) + ": "))
      << m.error().message();

  env_.Add("library/both", "t", "env copy");
  home_.Add("library/both", "t", "home copy");
  auto b = ResolveOllama("both:t");
  ASSERT_TRUE(b) << b.error().message();
  // When both roots have the model, the path is under the env root; rfind(..., 0) == 0 tests for a
  // prefix.
  EXPECT_EQ(b->path.rfind(env_.root(), 0), 0u);

  testing::WriteTestFile(env_.root() + "/manifests/registry.ollama.ai/library/broken/latest",
                         "{not json");
  // A manifest that is present but not valid JSON is reported as a parse error; the search does
  // not continue to the next root.
  auto broken = ResolveOllama("broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "parse ollama manifest " + env_.root() +
      "/manifests/registry.ollama.ai/library/broken/latest: "));
}

TEST_F(OllamaTest, PipesInTheStoreAreNotRead) {
  // A pipe where the first root's manifest belongs counts as unreadable: the
  // next root decides. A pipe for the config blob leaves the labels empty.
  std::string manifest = env_.root() + "/manifests/registry.ollama.ai/library/piped/latest";
  testing::WriteTestFile(manifest, "");
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  std::string digest = home_.Add("library/piped", "latest", "piped weights");
  std::string config =
      home_.Blob(crypto::DigestOf(R"({"file_type":"Q4_K_M","model_type":"8B"})")->str());
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);

  auto m = ResolveOllama("piped");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->path, home_.Blob(digest));
  EXPECT_EQ(m->quant, "");
  EXPECT_EQ(m->params, "");
}

// x:t is present in both roots but listed once; the library/ namespace is dropped from names and
// the stray file directly under the registry folder is skipped.
TEST_F(OllamaTest, ListsEveryModelOnce) {
  env_.Add("library/x", "t", "1");
  env_.Add("user/y", "latest", "2");
  home_.Add("library/x", "t", "1");
  home_.Add("library/a", "b", "3");
  testing::WriteTestFile(env_.root() + "/manifests/registry.ollama.ai/stray", "");
  EXPECT_EQ(ListOllamaModels(), (std::vector<std::string>{"x:t", "user/y:latest", "a:b"}));
}

// An empty OLLAMA_MODELS and a home with no .ollama folder give an empty list instead of an error.
TEST(OllamaList, NothingInstalled) {
  TempHome tmp;
  ScopedEnv models("OLLAMA_MODELS", "");
  ScopedEnv home("HOME", tmp.path());
  EXPECT_TRUE(ListOllamaModels().empty());
}

}  // namespace
}  // namespace kelto::store
