/*
 * Tests runtime installation against an HTTPS loopback server that serves a gzip tar built in
 * memory, plus a plain HTTP server used to check that a redirect to it is refused. Serve swaps the
 * served archive under a mutex, and Pinned builds a Release whose pin is the digest of whatever is
 * being served at that moment, so each test calls Serve before Pinned. Every route handler that
 * counts bumps one shared request counter, which lets the tests show whether a refusal happened
 * before the network or after the download. TMPDIR points into a private folder, so Leftovers can
 * spot any download file left behind. The last test checks the built-in table of pinned releases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "http/loopback_server.h"
#include "platform/process.h"
#include "runtime/package_testing.h"
#include "runtimeinstall/runtimeinstall.h"
#include "testing/testing.h"

namespace kelto::runtimeinstall {
namespace {

using runtime::testpkg::DirEntry;
using runtime::testpkg::Entry;
using runtime::testpkg::FileEntry;
using runtime::testpkg::Header;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::ScopedEnv;

// The certificate and key come from the source tree through the KELTO_SOURCE_DIR macro. The same
// cert.pem is trusted by the client through SSL_CERT_FILE and is served by the HTTPS server, so
// the TLS handshake succeeds only for this loopback server.
std::string CertDir() { return std::string(KELTO_SOURCE_DIR) + "/tests/http/testdata"; }

Entry Link(std::string name, std::string target) {
  // A symlink entry has no content of its own. The target is set in the header's linkname after
  // construction, because Header only takes a name and a type.
  Entry e{Header(std::move(name), archive::EntryType::kSymlink), ""};
  e.h.linkname = std::move(target);
  return e;
}

Entry Typed(std::string name, char flag, std::string content = "") {
  Entry e = FileEntry(std::move(name), std::move(content));
  // The type flag is overwritten with a raw byte, so a test can build entries the writer has no
  // named type for. Examples are '\0', the old form of a regular file, and '1', a hard link in the
  // tar format.
  e.h.type = static_cast<archive::EntryType>(flag);
  return e;
}

std::string TarGz(const std::vector<Entry>& entries) {
  base::StringSink out;
  archive::GzipWriter gz(out);
  archive::TarWriter tar(gz);
  for (const Entry& e : entries) {
    // EXPECT rather than ASSERT, because this helper returns a value and a fatal assertion cannot
    // return from it.
    EXPECT_TRUE(tar.WriteHeader(e.h)) << e.h.name;
    EXPECT_TRUE(tar.Write(e.content)) << e.h.name;
  }
  // The tar writer is closed first so its trailer passes through gzip, and then gzip is closed so
  // the stream is complete before out.data() is read.
  EXPECT_TRUE(tar.Close());
  EXPECT_TRUE(gz.Close());
  return out.data();
}

// A release archive laid out the way llama.cpp publishes its builds.
std::vector<Entry> ReleaseEntries() {
  // The shared library is 5000 bytes and is reached through a relative link, libggml.so ->
  // libggml.so.0.1. A test that reads 5000 bytes through the link therefore shows the link's
  // target was resolved inside the same folder.
  return {
      DirEntry("build/"),
      DirEntry("build/bin/"),
      FileEntry("build/bin/llama-cli", "#!/bin/sh\necho cli\n"),
      FileEntry("build/bin/llama-server", "#!/bin/sh\necho server\n"),
      FileEntry("build/bin/libggml.so.0.1", std::string(5000, 'g'), 0644),
      Link("build/bin/libggml.so", "libggml.so.0.1"),
      FileEntry("LICENSE", "MIT\n", 0644),
  };
}

// The hex digest produced here serves two purposes: Pinned uses it as the pin, and the refusal
// tests compare it against the tail of the integrity error.
std::string Hex(const std::string& data) { return std::string((*crypto::DigestOf(data)).hex()); }

// An https server on loopback that serves one archive, and redirects to it.
class InstallTest : public ::testing::Test {
 protected:
  // tmp_ is declared before trust_, so tmp_.path() already exists when trust_ sets TMPDIR. trust_
  // is declared before server_, so the trust settings are in place before any server or client
  // runs.
  InstallTest()
      : trust_({{"SSL_CERT_FILE", CertDir() + "/cert.pem"}, {"TMPDIR", tmp_.path()}}),
        server_((CertDir() + "/cert.pem").c_str(), (CertDir() + "/key.pem").c_str()) {
    auto& s = server_.server();
    // Handlers run on server threads. The counter is atomic, and archive_ is read under mu_
    // because Serve may replace it while a request is in flight.
    s.Get("/archive.tar.gz", [this](const httplib::Request&, httplib::Response& w) {
      requests_++;
      std::lock_guard<std::mutex> lock(mu_);
      w.set_content(archive_, "application/gzip");
    });
    // A same-server redirect. Pinned uses this route by default, so a plain install always follows
    // one redirect: one request here and one for the archive.
    s.Get("/to-archive", [this](const httplib::Request&, httplib::Response& w) {
      requests_++;
      w.set_redirect("/archive.tar.gz", 302);
    });
    // This route answers with a body that is not a valid archive. The refusal test expects the
    // client never to reach it.
    plain_.server().Get("/archive.tar.gz", [this](const httplib::Request&, httplib::Response& w) {
      requests_++;
      w.set_content("plain", "application/gzip");
    });
    // plain_ is started before server_ accepts requests, so plain_.URL gives a live address when
    // the /to-http handler builds its redirect.
    plain_.Start();
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& w) {
      requests_++;
      w.set_redirect(plain_.URL("/archive.tar.gz"), 302);
    });
    s.Get("/missing", [this](const httplib::Request&, httplib::Response& w) {
      requests_++;
      // Status 404 with no body; Install turns this into "404 Not Found" and InspectSize turns it
      // into 0.
      w.status = 404;
    });
    // A chunked reply carries no Content-Length, which is the case where InspectSize returns -1.
    // This route does not count requests.
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("application/gzip", [](size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        sink.done();
        return true;
      });
    });
    // The server starts only after every route is registered.
    server_.Start();
  }

  void Serve(std::string archive) {
    std::lock_guard<std::mutex> lock(mu_);
    // Tests that compute a size from archive_ read it right after Serve, on the test thread, once
    // no request is using it.
    archive_ = std::move(archive);
  }
  // The URL defaults to the redirecting route. The pin is taken from archive_ as it is now, so a
  // later Serve leaves the returned Release with a stale pin.
  Release Pinned(const std::string& path = "/to-archive") {
    std::lock_guard<std::mutex> lock(mu_);
    return Release{.name = "llama.cpp",
                   .version = "b-test",
                   .os = "linux",
                   .arch = "amd64",
                   .url = server_.URL(path, "https"),
                   .sha256 = "sha256:" + Hex(archive_)};
  }
  // The install folder is runtimes/<name>/<version> under the store root, here
  // runtimes/llama.cpp/b-test.
  std::string dest() const { return base::JoinPath(home_.root, "runtimes/llama.cpp/b-test"); }
  std::string current() const { return CurrentPath(home_.root); }
  // Temporary archives left in the system temporary folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    // Only names starting with "kelto-runtime-" count. If the folder cannot be read, the result is
    // empty.
    if (auto names = base::ReadDirNames(tmp_.path()))
      for (const auto& n : *names)
        if (n.starts_with("kelto-runtime-")) out.push_back(n);
    return out;
  }

  testing::TempHome tmp_;
  // Archives, extraction targets and the store home go here, kept apart from tmp_ so that
  // Leftovers sees only what Install put in TMPDIR.
  testing::TempHome dir_;
  ScopedEnv trust_;
  // dir_ is declared above home_, so it is built before home_ joins a path onto it.
  store::Store home_{dir_.Join("home")};
  base::Context ctx_;
  LoopbackServer<httplib::SSLServer> server_;
  LoopbackServer<> plain_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string archive_;
};

TEST_F(InstallTest, DownloadsThroughARedirectChecksAndUnpacks) {
  Serve(TarGz(ReleaseEntries()));
  int64_t size = static_cast<int64_t>(archive_.size());
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The callback records every (done, total) pair that Install reports while downloading.
  auto st = Install(
      ctx_, home_, [&](int64_t done, int64_t total) { seen.emplace_back(done, total); }, Pinned());
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_FALSE(seen.empty());
  // Progress never goes backwards, and every report carries the full archive size as the total.
  // The last report is (size, size), showing the whole body was counted.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  for (const auto& [done, total] : seen) EXPECT_EQ(total, size);
  EXPECT_EQ(seen.back(), std::make_pair(size, size));

  EXPECT_EQ(testing::ReadTestFile(base::JoinPath(dest(), "build/bin/llama-server")),
            "#!/bin/sh\necho server\n");
  auto link = base::Lstat(base::JoinPath(dest(), "build/bin/libggml.so"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, base::FileKind::kSymlink);
  // Reading through the link yields the 5000-byte library, so the relative link target resolved
  // within build/bin.
  EXPECT_EQ(testing::ReadTestFile(base::JoinPath(dest(), "build/bin/libggml.so")).size(), 5000u);

  std::string text = testing::ReadTestFile(current());
  // current.json is written without a trailing newline, and its keys come in the fixed order name,
  // version, cli, server, with absolute paths to the found executables.
  EXPECT_FALSE(text.ends_with("\n"));
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("name", "version", "cli", "server"));
  std::string bin = base::AbsPath(base::JoinPath(dest(), "build/bin"));
  EXPECT_EQ((*j)["name"], "llama.cpp");
  EXPECT_EQ((*j)["version"], "b-test");
  EXPECT_EQ((*j)["cli"], bin + "/llama-cli");
  EXPECT_EQ((*j)["server"], bin + "/llama-server");
  auto info = base::Stat(current());
  ASSERT_TRUE(info);
  // current.json gets mode 0644 and nothing is left in TMPDIR after a successful install.
  EXPECT_EQ(info->mode & 0777, 0644u);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  // The same release again: files overwritten, links replaced.
  st = Install(ctx_, home_, nullptr, Pinned("/archive.tar.gz"));
  // The second install goes straight to the archive with a null progress callback, onto the folder
  // the first one filled, and still succeeds.
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(InstallTest, TheRealLlamaBuild) {
  // PeerLlamaBin gives a bin folder of a real build. Its parent is passed as $1, so the archive
  // holds a top-level bin folder.
  std::string bin = kelto::testing::PeerLlamaBin();
  ASSERT_FALSE(bin.empty());
  std::string archive = dir_.Join("llama.tar.gz");
  platform::SpawnOptions pack;
  // In sh -c, "pack" becomes $0, the parent folder becomes $1 and the archive path becomes $2.
  // gzip -1 keeps packing fast.
  pack.argv = {
      "sh",   "-c", "tar -C \"$1\" -cf - bin | gzip -1 > \"$2\"", "pack", base::DirPath(bin),
      archive};
  auto packed = kelto::testing::RunCaptured(ctx_, pack);
  ASSERT_TRUE(packed && packed->status.Success())
      << (packed ? packed->err : packed.error().message());
  Serve(testing::ReadTestFile(archive));
  int64_t size = static_cast<int64_t>(archive_.size());
  std::pair<int64_t, int64_t> last;
  auto st = Install(
      ctx_, home_,
      [&](int64_t done, int64_t total) {
        last = {done, total};
      },
      Pinned());
  ASSERT_TRUE(st) << st.error().message();
  // Only the last progress report is kept; it must equal (size, size) for an archive of real size.
  EXPECT_EQ(last, std::make_pair(size, size));

  auto j = base::ParseJSON(testing::ReadTestFile(current()));
  ASSERT_TRUE(j);
  std::string server = (*j)["server"].get<std::string>();
  EXPECT_EQ(server, base::AbsPath(base::JoinPath(dest(), "bin/llama-server")));
  EXPECT_EQ((*j)["cli"], base::AbsPath(base::JoinPath(dest(), "bin/llama-cli")));
  auto lib = base::Lstat(base::JoinPath(dest(), "bin/libllama.so"));
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->kind, base::FileKind::kSymlink);  // links of the build kept
  platform::SpawnOptions version;
  // Running the installed server with --version shows that the unpacked build, links included,
  // still runs.
  version.argv = {server, "--version"};
  auto ran = kelto::testing::RunCaptured(ctx_, version);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_THAT(ran->out + ran->err, HasSubstr("version:"));
}

TEST_F(InstallTest, RefusalsBeforeAnythingIsWritten) {
  Serve(TarGz(ReleaseEntries()));
  // Each case edits a pinned Release, gives the error prefix to expect and gives how many counted
  // requests happen before the refusal.
  struct Case {
    const char* what;
    std::function<void(Release&)> edit;
    std::string err;
    int requests;
  } cases[] = {
      {"no pin", [](Release& r) { r.sha256.clear(); },
       "refusing to install llama.cpp b-test: the release has no pinned SHA-256", 0},
      {"only the prefix", [](Release& r) { r.sha256 = "sha256:"; },
       "refusing to install llama.cpp b-test: the release has no pinned SHA-256", 0},
      {"wrong pin", [](Release& r) { r.sha256 = "sha256:" + std::string(64, '0'); },
       "runtime integrity check failed: expected sha256:" + std::string(64, '0') + ", got ", 2},
      {"wrong bare pin", [](Release& r) { r.sha256 = std::string(64, 'a'); },
       "runtime integrity check failed: expected " + std::string(64, 'a') + ", got ", 2},
      {"not found", [this](Release& r) { r.url = server_.URL("/missing", "https"); },
       "download llama.cpp b-test: 404 Not Found", 1},
      {"redirect to http", [this](Release& r) { r.url = server_.URL("/to-http", "https"); },
       "Get \"" + plain_.URL("/archive.tar.gz") + "\": redirect from https to http refused", 1},
  };
  for (const auto& c : cases) {
    Release r = Pinned();
    c.edit(r);
    // The counter is reset for each case, so each count covers one Install only.
    requests_ = 0;
    auto st = Install(ctx_, home_, nullptr, r);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << c.what << ": " << st.error().message();
    EXPECT_EQ(requests_, c.requests) << c.what;
    // No case creates the runtimes folder or leaves a download in TMPDIR, even the wrong-pin cases
    // that fetched the whole archive.
    EXPECT_FALSE(base::Exists(base::JoinPath(home_.root, "runtimes"))) << c.what;
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty()) << c.what;
  }
  auto wrong = Install(ctx_, home_, nullptr, [&] {
    Release r = Pinned();
    r.sha256 = std::string(64, 'b');
    return r;
  }());
  ASSERT_FALSE(wrong);
  // A bare pin of 'b's fails, and the error ends with the digest of the archive actually served.
  EXPECT_TRUE(wrong.error().message().ends_with(", got " + Hex(archive_)))
      << wrong.error().message();
}

TEST_F(InstallTest, ArchivesThatEscapeOrHoldOtherTypes) {
  struct Case {
    const char* what;
    std::vector<Entry> extra;
    // Each case adds entries to the normal release archive. "link up a level" resolves to
    // build/bin/libggml.so, which is inside the folder, yet it is refused, so a link target may
    // not climb with "..". "link below" is accepted, and reading build/x.so follows two links to
    // the 5000-byte library.
    std::string err;  // empty: unpacks
  } cases[] = {
      {"climbs out",
       {FileEntry("../x", "x")},
       "runtime archive entry \"../x\" escapes destination"},
      {"absolute",
       {FileEntry("/tmp/x", "x")},
       "runtime archive entry \"/tmp/x\" escapes destination"},
      {"the folder itself", {DirEntry("./")}, "runtime archive entry \"./\" escapes destination"},
      {"link climbs out",
       {Link("build/lib", "../lib")},
       "runtime archive link \"build/lib\" escapes destination"},
      {"absolute link",
       {Link("build/etc", "/etc")},
       "runtime archive link \"build/etc\" escapes destination"},
      {"rooted link",
       {Link("build/r", "//x")},
       "runtime archive link \"build/r\" escapes destination"},
      {"old regular type",
       {Typed("build/old", '\0', "x")},
       "runtime archive entry \"build/old\" has unsupported type"},
      {"hard link",
       {Typed("build/hard", '1')},
       "runtime archive entry \"build/hard\" has unsupported type"},
      {"link up a level",
       {Link("build/lib/x.so", "../bin/libggml.so")},
       "runtime archive link \"build/lib/x.so\" escapes destination"},
      {"link below", {Link("build/x.so", "bin/libggml.so")}, ""},
  };
  // n gives each case its own output folder under out/, so an earlier case's files cannot affect a
  // later one.
  int n = 0;
  for (const auto& c : cases) {
    std::vector<Entry> entries = ReleaseEntries();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    std::string path = dir_.Join("a.tar.gz");
    testing::WriteTestFile(path, TarGz(entries));
    std::string out = dir_.Join("out/" + std::to_string(n++));
    auto st = ExtractTGZ(ctx_, path, out);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().message();
      EXPECT_EQ(testing::ReadTestFile(base::JoinPath(out, "build/x.so")).size(), 5000u);
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    }
  }
  // "../x" taken from out/0 would land at out/x; its absence shows nothing escaped.
  EXPECT_FALSE(base::Exists(dir_.Join("out/x")));
}

TEST_F(InstallTest, EntryLimit) {
  // There are n entries in all, the folder plus n-1 empty files. 20000 is accepted and 20001 is
  // refused as too many.
  for (int n : {20000, 20001}) {
    std::vector<Entry> entries = {DirEntry("f/")};
    for (int i = 1; i < n; ++i) entries.push_back(FileEntry("f/" + std::to_string(i), ""));
    std::string path = dir_.Join("many.tar.gz");
    testing::WriteTestFile(path, TarGz(entries));
    auto st = ExtractTGZ(ctx_, path, dir_.Join("many-" + std::to_string(n)));
    if (n == 20000) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "runtime archive has too many entries");
    }
  }
}

TEST_F(InstallTest, ExecutablesLookedFor) {
  // Without llama-server: installed, and current.json names none.
  std::vector<Entry> no_server = ReleaseEntries();
  // Without llama-server the install still succeeds; current.json simply leaves out the server
  // key.
  std::erase_if(no_server, [](const Entry& e) { return e.h.name == "build/bin/llama-server"; });
  Serve(TarGz(no_server));
  auto st = Install(ctx_, home_, nullptr, Pinned());
  ASSERT_TRUE(st) << st.error().message();
  std::string before = testing::ReadTestFile(current());
  auto j = base::ParseJSON(before);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->contains("server"));

  // Without llama-cli: unpacked, but current.json stays as it was.
  std::vector<Entry> no_cli = ReleaseEntries();
  std::erase_if(no_cli, [](const Entry& e) { return e.h.name == "build/bin/llama-cli"; });
  // LICENSE gets new content, so a later read shows the second archive really was unpacked before
  // the missing llama-cli failed the install.
  for (Entry& e : no_cli)
    if (e.h.name == "LICENSE") e = FileEntry("LICENSE", "changed\n", 0644);
  Serve(TarGz(no_cli));
  Release other = Pinned();
  other.version = "b-other";  // a folder of its own: earlier installs are not emptied
  st = Install(ctx_, home_, nullptr, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "llama-cli was not present in the runtime archive");
  // A failed install leaves current.json byte for byte as the first install wrote it.
  EXPECT_EQ(testing::ReadTestFile(current()), before);
  EXPECT_EQ(testing::ReadTestFile(base::JoinPath(home_.root, "runtimes/llama.cpp/b-other/LICENSE")),
            "changed\n");
}

TEST_F(InstallTest, FindBinaryTakesTheFirstInLexicalOrder) {
  testing::WriteTestFile(dir_.Join("t/b/llama-cli"), "b");
  testing::WriteTestFile(dir_.Join("t/a/z/llama-cli"), "a");
  testing::WriteTestFile(dir_.Join("t/llama-cli.exe"), "c");
  // The folder "0/llama-cli" sorts before every other candidate but is skipped because it is not a
  // file. "llama-cli.exe" does not match the name.
  ASSERT_TRUE(base::MakeDirs(dir_.Join("t/0/llama-cli"), 0755));  // a folder never counts
  auto found = FindBinary(dir_.Join("t"), "llama-cli");
  ASSERT_TRUE(found) << found.error().message();
  // "a/z/llama-cli" wins over "b/llama-cli": order goes by the full path, not by depth.
  EXPECT_EQ(*found, dir_.Join("t/a/z/llama-cli"));
  auto none = FindBinary(dir_.Join("t"), "llama-server");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "llama-server was not present in the runtime archive");
}

TEST_F(InstallTest, InspectSize) {
  Serve(std::string(12345, 'x'));
  LoopbackServer<> closed;
  // The server is started to get a URL and then stopped, so requests to closed_url find nothing
  // listening.
  closed.Start();
  std::string closed_url = closed.URL("/x");
  closed.Stop();
  struct Case {
    std::string url;
    int64_t want;
  } cases[] = {
      {server_.URL("/archive.tar.gz", "https"), 12345},
      {server_.URL("/to-archive", "https"), 12345},
      {server_.URL("/chunked", "https"), -1},
      {server_.URL("/missing", "https"), 0},
      {closed_url, 0},
  };
  for (const auto& c : cases) {
    Release r;
    r.url = c.url;
    EXPECT_EQ(r.InspectSize(ctx_), c.want) << c.url;
  }
}

TEST(PinnedReleases, TableAndRecommendations) {
  const auto& rows = PinnedReleases();
  // The table has four rows, and there is no recommendation for windows/amd64.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(Recommended("windows", "amd64"));
  auto linux_amd64 = Recommended("linux", "amd64");
  ASSERT_TRUE(linux_amd64);
  EXPECT_EQ(linux_amd64->version, "b10695");
  EXPECT_EQ(linux_amd64->description, "llama.cpp/CPU with context 4096");
  EXPECT_TRUE(linux_amd64->url.starts_with("https://"));
  auto mac = Recommended("darwin", "arm64");
  ASSERT_TRUE(mac);
  EXPECT_THAT(mac->devices, ElementsAre("gpu", "cpu"));
  for (const auto& r : rows) EXPECT_EQ(r.name, "llama.cpp");

  // A row built without a pin is refused before any request.
  base::Context ctx;
  // The home path does not exist, so any touch of disk or network would be noticeable. An unpinned
  // row must be refused before either is touched.
  store::Store home{"/nonexistent/kelto-home"};
  for (const auto& r : rows) {
    // Rows with a pin are skipped; only unpinned rows are installed here.
    if (!r.sha256.empty()) continue;
    auto st = Install(ctx, home, nullptr, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "refusing to install llama.cpp " + r.version + ": the release has no pinned SHA-256");
  }
}

}  // namespace
}  // namespace kelto::runtimeinstall
