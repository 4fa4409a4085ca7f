// kelto push and kelto pull through the real binary, against Debian's
// docker-registry (anonymous and with logins) and the token-service
// stand-in, with skopeo as the independent reader and writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"
#include "unit_testing.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using testing::RunKelto;
using unit::testing::MustRun;

// Request lines of docker-registry's access log: "METHOD /path".
std::vector<std::string> Requests(const std::string& log) {
  // Each match keeps only the method and the path, so "GET /v2/org/a/blobs/x?n=1 HTTP/1.1" becomes
  // "GET /v2/org/a/blobs/x". The path stops at a space or '?', and the rest up to the protocol is
  // dropped.
  std::vector<std::string> out;
  // Only quoted HTTP/1.1 request lines whose path starts with /v2/ count, so the registry's other
  // log lines are skipped.
  std::regex line("\"(HEAD|GET|PUT|POST|PATCH|DELETE) (/v2/[^ ?]*)[^ ]* HTTP/1\\.1\"");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  return out;
}

class RegistryCommands : public ::testing::Test {
 protected:
  // A sealed unit of the tiny real model, so a pulled copy runs anywhere.
  void SetUp() override {
    // The model source is an absolute path inside the temp dir, so the weights copied below must
    // be in place before the build reads them.
    testing::WriteTestFile(
        dir_.Join("my-agent/kelto.yaml"),
        "apiVersion: keltovan-spec/v1\nname: my-agent\nversion: 0.1.0\n"
        "models:\n  - source: " +
            dir_.Join("weights/model.gguf") +
            "\n    temperature: 0\n"
            "entrypoint:\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n");
    ASSERT_TRUE(base::MakeDirs(dir_.Join("weights"), 0755));
    MustRun({"cp", testing::PeerTinyModel(), dir_.Join("weights/model.gguf")});
    // The build runs with the test dir as working directory, which is why the relative "my-agent"
    // finds the kelto.yaml written above.
    auto built = Kelto(Home(), {"build", "--seal", "my-agent"});
    ASSERT_EQ(built.status, 0) << built.err;
    // Takes the 71 characters after "digest: ": "sha256:" (7) plus 64 hex digits.
    digest_ = built.out.substr(built.out.find("digest: ") + 8, 71);
  }
  // Each name is its own home under the test dir, so "fresh" and "other" start with empty stores
  // and no logins.
  std::string Home(const std::string& name = "home") const { return dir_.Join(name); }
  testing::CmdResult Kelto(const std::string& home, const std::vector<std::string>& args,
                           std::map<std::string, std::string> env = {}) {
    // The home is set last, so it wins over any KELTOVAN_HOME in env. Registry variables are
    // removed by WithoutRegistryEnv, so a test's login comes only from the env it passes.
    env["KELTOVAN_HOME"] = home;
    return RunKelto(args, testing::WithoutRegistryEnv(std::move(env)), {}, dir_.path());
  }
  // Hashes the manifest bytes as the registry serves them. If this equals the build digest, the
  // manifest was pushed byte for byte.
  std::string RemoteDigest(const std::string& ref) {
    std::string raw =
        MustRun({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + ref});
    return crypto_digest(raw);
  }
  // The result of DigestOf is dereferenced without a check.
  static std::string crypto_digest(const std::string& bytes) {
    return crypto::DigestOf(bytes)->str();
  }

  testing::TempHome dir_;
  std::string digest_;
};

TEST_F(RegistryCommands, AnonymousPushAndPullMatchSkopeo) {
  testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  const std::string remote = reg.Host() + "/org/my-agent";
  auto pushed = Kelto(Home(), {"push", "my-agent:0.1.0", remote});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "Pushed " + remote + "\n  digest: " + digest_ + "\n");
  EXPECT_EQ(pushed.err, "pushing my-agent:0.1.0 \u2192 " + remote + "\n");
  // skopeo reads the manifest itself, so this check does not depend on kelto's own pull code.
  EXPECT_EQ(RemoteDigest(remote + ":latest"), digest_);

  // Again: the registry holds every blob, so only HEADs and one manifest PUT.
  size_t before = Requests(reg.Log()).size();
  auto again = Kelto(Home(), {"push", "my-agent:0.1.0", remote});
  ASSERT_EQ(again.status, 0) << again.err;
  auto reqs = Requests(reg.Log());
  // The offset is cast from size_t to a signed type for the iterator arithmetic.
  std::vector<std::string> second(reqs.begin() + static_cast<long>(before), reqs.end());
  ASSERT_FALSE(second.empty());
  int puts = 0;
  for (const std::string& r : second) {
    if (r.starts_with("PUT ")) {
      ++puts;
      // With no tag in the remote, the manifest goes to "latest". It must be the only PUT of the
      // second push.
      EXPECT_EQ(r, "PUT /v2/org/my-agent/manifests/latest");
    } else {
      // Any other request must be a blob existence check. A blob GET, POST or PATCH here would
      // mean the push uploaded again.
      EXPECT_TRUE(r.starts_with("HEAD /v2/org/my-agent/blobs/sha256:")) << r;
    }
  }
  EXPECT_EQ(puts, 1);

  // skopeo writes a copy under 2.0; a fresh home pulls it.
  MustRun({"skopeo", "copy", "--src-tls-verify=false", "--dest-tls-verify=false",
           "docker://" + remote + ":latest", "docker://" + remote + ":2.0"});
  // The fresh home has no blobs, so this pull downloads every blob.
  auto pulled = Kelto(Home("fresh"), {"pull", remote + ":2.0"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "Pulled my-agent:2.0\n  run it: kelto run my-agent:2.0 -p \"hello\"\n");
  EXPECT_EQ(pulled.err, "pulling " + remote + ":2.0\n");
  std::string local =
      MustRun({"skopeo", "inspect", "--raw", "oci:" + Home("fresh") + "/units:my-agent:2.0"});
  EXPECT_EQ(crypto_digest(local), digest_);

  // The pulled unit runs on the real llama.cpp.
  std::string bin = testing::PeerLlamaBin();
  // The environment limits run to the given llama-cli binary, a PATH of system directories and one
  // thread.
  auto run = Kelto(Home("fresh"), {"run", "my-agent:2.0", "-p", "hi", "-n", "4"},
                   {{"KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli")},
                    {"OLLAMA_HOST", "http://127.0.0.1:9"},
                    {"PATH", "/usr/bin:/bin"},
                    {"LLAMA_ARG_THREADS", "1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  // Run reports the name and version from kelto.yaml (0.1.0), not the tag the unit was pulled
  // under.
  EXPECT_THAT(run.err, HasSubstr("running my-agent:0.1.0 on CPU via llama.cpp"));

  // Without a tag: latest, stored as <name>:latest.
  auto latest = Kelto(Home("fresh"), {"pull", remote});
  ASSERT_EQ(latest.status, 0) << latest.err;
  EXPECT_THAT(latest.out, HasSubstr("Pulled my-agent:latest\n"));

  // The repository does not exist. The command exits 1, and the registry's 404 is passed through
  // with the manifest URL.
  auto missing = Kelto(Home("fresh"), {"pull", reg.Host() + "/org/none:1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pulling " + reg.Host() + "/org/none:1\nkelto: pull " + reg.Host() +
                             "/org/none:1: GET \"http://" + reg.Host() +
                             "/v2/org/none/manifests/1\": response status code 404: "
                             "manifest_unknown: manifest unknown\n");
  // A local unit that does not exist fails the push with status 1. Only the error prefix is
  // checked.
  auto unknown = Kelto(Home(), {"push", "nope:1", remote});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("kelto: push nope:1 \u2192 " + remote + ": "));
}

TEST_F(RegistryCommands, InvalidReferences) {
  // No registry runs in this test; the reference is refused because it does not parse, since
  // digest references are not accepted.
  auto digest_ref = Kelto(Home(), {"pull", "localhost:5000/org/a@" + digest_});
  EXPECT_EQ(digest_ref.status, 1);
  EXPECT_THAT(digest_ref.err,
              HasSubstr("kelto: invalid registry reference \"localhost:5000/org/a@" + digest_ +
                        "\": invalid reference: "));
  // A remote with no host part has no repository to push to.
  auto bare = Kelto(Home(), {"push", "my-agent:0.1.0", "my-agent"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_THAT(bare.err, HasSubstr("kelto: invalid registry reference \"my-agent\": invalid "
                                  "reference: missing repository\n"));
  auto args = Kelto(Home(), {"push", "my-agent:0.1.0"});
  // The argument count is checked before anything else, and the message is compared in full.
  EXPECT_EQ(args.err, "kelto: accepts 2 arg(s), received 1\n");
}

TEST_F(RegistryCommands, LoginsFromTheEnvironmentOrTheStore) {
  // This registry requires a login, so an anonymous push gets a 401.
  testing::DockerRegistry reg("alice", "s3cret");
  ASSERT_TRUE(reg.ok());
  const std::string remote = reg.Host() + "/org/my-agent:1";

  auto anonymous = Kelto(Home(), {"push", "my-agent:0.1.0", remote});
  EXPECT_EQ(anonymous.status, 1);
  // The first stderr line is the "pushing ..." progress line. The second carries the error.
  auto lines = base::Split(base::TrimRight(anonymous.err, "\n"), "\n");
  ASSERT_EQ(lines.size(), 2u) << anonymous.err;
  EXPECT_THAT(lines[1], HasSubstr("kelto: push my-agent:0.1.0 \u2192 " + remote + ": "));
  EXPECT_THAT(lines[1], HasSubstr("response status code 401"));

  auto with_env =
      Kelto(Home(), {"push", "my-agent:0.1.0", remote},
            {{"KELTOVAN_REGISTRY_USER", "alice"}, {"KELTOVAN_REGISTRY_PASSWORD", "s3cret"}});
  EXPECT_EQ(with_env.status, 0) << with_env.err;

  // The stored login is keyed by the registry's host. Its token is used as the password and its
  // org as the user name.
  const std::string file = Home() + "/credentials.json";
  testing::WriteTestFile(
      file, "{\"registries\":{\"" + reg.Host() + "\":{\"token\":\"s3cret\",\"org\":\"alice\"}}}\n");
  // The stored login is used only when the file's mode is 0600.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto stored = Kelto(Home(), {"push", "my-agent:0.1.0", remote});
  EXPECT_EQ(stored.status, 0) << stored.err;
  // With the mode at 0600 there is no warning, so stderr holds just the progress line.
  EXPECT_EQ(stored.err, "pushing my-agent:0.1.0 \u2192 " + remote + "\n");

  // Making the file readable by group and others turns the stored login off. The push then goes
  // out anonymous and fails.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto open_file = Kelto(Home(), {"push", "my-agent:0.1.0", remote});
  EXPECT_EQ(open_file.status, 1) << "the stored login is not used";
  const std::string warning =
      "warning: ignoring stored login: credentials file is accessible by "
      "other users: " +
      file + " has mode 644; run chmod 600\n";
  EXPECT_THAT(open_file.err, HasSubstr(warning));
  // The warning is present, so equal first and last positions mean it appears exactly once.
  EXPECT_EQ(open_file.err.find(warning), open_file.err.rfind(warning)) << "warned once";
}

TEST_F(RegistryCommands, BearerTokensThroughTheTokenService) {
  testing::DockerRegistry upstream;
  ASSERT_TRUE(upstream.ok());
  // redirect_blobs=true sends blob downloads to a separate store host, which lets the log show
  // whether credentials follow a redirect.
  testing::TokenService tokens(upstream.Host(), "bob", "pw", /*redirect_blobs=*/true);
  ASSERT_TRUE(tokens.ok());
  const std::string remote = tokens.Host() + "/org/my-agent:3.0";
  std::map<std::string, std::string> login = {{"KELTOVAN_REGISTRY_USER", "bob"},
                                              {"KELTOVAN_REGISTRY_PASSWORD", "pw"}};
  auto pushed = Kelto(Home(), {"push", "my-agent:0.1.0", remote}, login);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_THAT(pushed.out, HasSubstr("digest: " + digest_));
  auto pulled = Kelto(Home("fresh"), {"pull", remote}, login);
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr("Pulled my-agent:3.0\n"));

  // A wrong password is refused by the token endpoint. The "other" home keeps the earlier pulls
  // out of this one.
  auto wrong = Kelto(Home("other"), {"pull", remote},
                     {{"KELTOVAN_REGISTRY_USER", "bob"}, {"KELTOVAN_REGISTRY_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err,
              HasSubstr("/token\": response status code 401: unauthorized: bad credentials\n"));

  // The login goes to the token realm only; the registry sees tokens; the
  // blob store a download was sent to sees nothing.
  const std::string registry_host = tokens.Host();
  // The token realm uses the registry's port under the name localhost. The log tells realm
  // requests from registry requests only by this host field.
  const std::string realm_host = "localhost:" + registry_host.substr(registry_host.find(':') + 1);
  const std::string store_host = "127.0.0.1:" + std::to_string(tokens.store_port());
  int store_hits = 0, token_fetches = 0;
  // Each log line has four fields. f[0] is the host asked, f[2] the path, and f[3] the credentials
  // sent, with "-" for none.
  for (const std::string& line : base::Split(base::TrimRight(tokens.Log(), "\n"), "\n")) {
    auto f = base::Fields(line);
    ASSERT_EQ(f.size(), 4u) << line;
    if (f[0] == store_host) {
      ++store_hits;
      // The blob store must never receive the login or the token.
      EXPECT_EQ(f[3], "-") << line;
    } else if (f[0] == realm_host) {
      ++token_fetches;
      EXPECT_EQ(f[2], "/token") << line;
      // Basic auth with the user name appears only at the token endpoint.
      EXPECT_TRUE(f[3] == "basic:bob") << line;
    } else {
      EXPECT_EQ(f[0], registry_host) << line;
      // The registry itself sees either no credentials (the first challenge) or a bearer token,
      // never the Basic login.
      EXPECT_TRUE(f[3] == "-" || f[3] == "bearer") << line;
    }
  }
  EXPECT_GT(store_hits, 0);
  EXPECT_GT(token_fetches, 0);
}

// Whether some file under `dir` holds at least 1 MiB: a blob half written.
bool HoldsPartialBlob(const std::string& dir) {
  // Iteration errors end the loop instead of throwing. A directory that does not exist yet, such
  // as an ingest/ not yet created, reads as "no partial blob".
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    // A file counts at 1u << 20 = 1,048,576 bytes or more. A size error makes the file not count.
    if (it->is_regular_file(size_ec) && it->file_size(size_ec) >= (1u << 20)) return true;
  }
  return false;
}

// Waits until `child` holds a partial blob under `dir` while `held` says
// nothing more reaches it, then kills it with SIGKILL. Fails when the child
// ended first or that state did not come within two minutes.
::testing::AssertionResult KillMidBlob(platform::Child& child, const std::string& dir,
                                       const std::function<bool()>& held) {
  std::optional<platform::ExitStatus> ended;
  const bool reached = testing::WaitUntil(
      [&] {
        // The child is polled on every round, so an early exit is noticed and ends the wait at
        // once.
        ended = child.TryWait();
        return ended || (held() && HoldsPartialBlob(dir));
      },
      std::chrono::minutes(2));
  // The child already ended, so there is nothing to kill, and its exit status is reported.
  if (ended) return ::testing::AssertionFailure() << "it ended first, " << ended->Text();
  // The kill and reap happen even when the two minutes ran out, so no child outlives the test.
  child.Kill();
  (void)child.Wait();
  if (!reached) return ::testing::AssertionFailure() << "no partial blob within 2 minutes";
  return ::testing::AssertionSuccess();
}

// A pull and an import killed with SIGKILL halfway through the weights
// leave their partial files in the store's ingest/; the next pull removes
// them.
TEST_F(RegistryCommands, WhatKilledPullsAndImportsLeaveIsRemovedByTheNextPull) {
  testing::DockerRegistry upstream;
  ASSERT_TRUE(upstream.ok());
  // The server is given an empty login and blob redirects turned off. Stall, Holding and Restore
  // control when it passes blob bytes through.
  testing::TokenService stalling(upstream.Host(), "", "", /*redirect_blobs=*/false);
  ASSERT_TRUE(stalling.ok());
  // The push goes straight to upstream, so a pull through the stalling server finds the unit.
  ASSERT_EQ(Kelto(Home(), {"push", "my-agent:0.1.0", upstream.Host() + "/org/my-agent"}).status,
            0);
  const std::string remote = stalling.Host() + "/org/my-agent";
  // The ingest/ directory of the fresh home's store is where partial downloads are expected.
  const std::string ingest = Home("fresh") + "/units/ingest";
  // StartKelto takes the whole environment, so the home is set here. TMPDIR points at a private
  // directory so leftover temp files can be checked at the end.
  std::map<std::string, std::string> env = testing::WithoutRegistryEnv(
      {{"KELTOVAN_HOME", Home("fresh")}, {"TMPDIR", dir_.Join("tmp")}});
  ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));

  // The stall is set before the pull starts, so the first blob transfer is already held.
  stalling.Stall();
  {
    auto pull = testing::StartKelto({"pull", remote}, env, dir_.Join("pull.out"),
                                    dir_.Join("pull.err"));
    ASSERT_TRUE(pull);
    // The stand-in holds the blob's second half until the pull is gone.
    ASSERT_TRUE(KillMidBlob(*pull, ingest, [&] { return stalling.Holding(); }))
        << testing::ReadTestFile(dir_.Join("pull.out"))
        << testing::ReadTestFile(dir_.Join("pull.err"));
  }
  // Restored so that the final pull through this server can complete.
  stalling.Restore();

  // An import reading its file from a pipe that stops halfway.
  ASSERT_EQ(Kelto(Home(), {"export", "my-agent:0.1.0", dir_.Join("a.klv")}).status, 0);
  const std::string klv = testing::ReadTestFile(dir_.Join("a.klv"));
  const std::string fifo = dir_.Join("a.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    auto import = testing::StartKelto({"import", fifo}, env, dir_.Join("import.out"),
                                      dir_.Join("import.err"));
    ASSERT_TRUE(import);
    // Opened without waiting, so an import that never reads fails the test.
    int fd = -1;
    testing::WaitUntil(
        [&] {
          // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open. Polling
          // avoids blocking forever and stops if the import exits first.
          fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
          return fd >= 0 || import->TryWait().has_value();
        },
        std::chrono::minutes(2));
    ASSERT_GE(fd, 0) << testing::ReadTestFile(dir_.Join("import.err"));
    // Clearing the flags makes writes blocking again, so each write waits for the import to read.
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    std::signal(SIGPIPE, SIG_IGN);  // an import that ends early fails the write instead
    // Only the first half is written, e.g. 5 MiB of a 10 MiB file. The loop goes on after short
    // writes.
    for (size_t at = 0, half = klv.size() / 2; at < half;) {
      ssize_t n = ::write(fd, klv.data() + at, half - at);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
    // The pipe stays open with nothing more in it until the import is gone.
    const ::testing::AssertionResult killed = KillMidBlob(*import, ingest, [] { return true; });
    ::close(fd);
    ASSERT_TRUE(killed) << testing::ReadTestFile(dir_.Join("import.err"));
  }
  // Something must be left in ingest/, or the emptiness check after the next pull would pass for
  // no reason.
  ASSERT_FALSE(base::ReadDirNames(ingest)->empty()) << "the killed commands left nothing behind";

  // This pull of the fresh home must remove the files left by both killed commands.
  auto pulled = Kelto(Home("fresh"), {"pull", remote});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(*base::ReadDirNames(ingest), ::testing::IsEmpty());
  // The killed import's files under TMPDIR must be gone as well.
  EXPECT_THAT(*base::ReadDirNames(dir_.Join("tmp")), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kelto
