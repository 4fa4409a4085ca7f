/*
 * Builds the fixtures the Hub tests share: Ed25519 keys and signatures made by running the openssl
 * command, catalog JSON documents assembled from layered helpers, and an HTTPS server process on
 * loopback addresses. The catalog helpers nest: PublishedRelease feeds AppWith, AppWith feeds
 * CatalogOf, and SampleCatalog combines all three into the catalog most tests use. Text and
 * WriteSigned turn a catalog into the exact bytes and the .sig file a test reads back. HubHost
 * creates a test certificate authority and host certificate in its constructor, so Start follows
 * construction, and Stop, also run by the destructor, kills and reaps the server.
 */
#include "hub_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/catalog.h"
#include "hub/sign.h"
#include "testing/testing.h"

namespace kelto::hubtest {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;

// Runs openssl with args prepended by the program name and gives its standard output; a spawn
// failure or an unsuccessful exit records a non-fatal failure and gives an empty string, so
// callers carry on with "" instead of aborting the test.
std::string Openssl(const std::vector<std::string>& args) {
  platform::SpawnOptions opts;
  opts.argv = {"openssl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto r = kelto::testing::RunCaptured(opts);
  if (!r) {
    ADD_FAILURE() << "openssl: " << r.error().message();
    return "";
  }
  if (!r->status.Success()) {
    // openssl's standard error is appended because it carries openssl's own reason for failing.
    ADD_FAILURE() << "openssl " << base::Join(args, " ") << ": " << r->status.Text() << "\n"
                  << r->err;
    return "";
  }
  return r->out;
}

// Writes the private key to <dir>/<name>.pem, then exports the public key as DER and keeps its
// last 32 bytes; those raw bytes feed both the "ed25519:" text form and the key id from
// hub::KeyID.
SigningKey NewKey(const std::string& dir, const std::string& name) {
  SigningKey key;
  key.pem = base::JoinPath(dir, name + ".pem");
  Openssl({"genpkey", "-algorithm", "ed25519", "-out", key.pem});
  std::string der = Openssl({"pkey", "-in", key.pem, "-pubout", "-outform", "DER"});
  // The DER form of an Ed25519 public key ends with its 32 raw bytes.
  EXPECT_EQ(der.size(), 44u);
  // Guards substr: if openssl failed and der is shorter than 32 bytes, size() - 32 would wrap and
  // substr would throw out_of_range, so raw stays empty instead.
  std::string raw = der.size() >= 32 ? der.substr(der.size() - 32) : "";
  key.text = "ed25519:" + base::Base64Encode(raw);
  key.id = hub::KeyID(raw);
  return key;
}

// pkeyutl -rawin reads the message from a file given with -in, so the message is first written to
// a temporary file; the raw signature read from stdout is expected to be 64 bytes before it is
// base64-encoded.
std::string SignRaw(const SigningKey& key, std::string_view message) {
  auto msg = base::TempFile::Make("kelto-hubtest-msg-");
  EXPECT_TRUE(msg) << msg.error().message();
  WriteTestFile(msg->path(), message);
  std::string sig = Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.pem, "-in", msg->path()});
  EXPECT_EQ(sig.size(), 64u);
  return base::Base64Encode(sig);
}

// The signed message is the signing context followed by the catalog bytes, so each signature
// covers exactly the text passed in; entries follow the order of keys, and the file is two-space
// indented JSON ending in a newline.
std::string SignatureFile(std::string_view catalog, const std::vector<SigningKey>& keys) {
  std::string message(hub::SigningContext());
  message.append(catalog);
  base::Json entries = base::Json::array();
  for (const auto& k : keys)
    entries.push_back(
        {{"keyId", k.id}, {"algorithm", "ed25519"}, {"signature", SignRaw(k, message)}});
  return base::ToJSON(base::Json{{"signatures", entries}}, 2) + "\n";
}

// One key text per line after a leading comment line; with no keys the file holds only that
// comment line.
std::string TrustFile(const std::string& dir, const std::vector<SigningKey>& keys) {
  std::string text = "# keys this test trusts\n";
  for (const auto& k : keys) text += k.text + "\n";
  std::string path = base::JoinPath(dir, "trusted-keys");
  WriteTestFile(path, text);
  return path;
}

// A model entry whose digest is 64 'a' characters, so it matches no real file and only exercises
// catalog parsing.
base::Json OllamaModel() {
  return {{"name", "Qwen 2.5 0.5B"},
          {"source", "ollama:qwen2.5:0.5b"},
          {"digest", "sha256:" + std::string(64, 'a')},
          {"bytes", 397821319},
          {"license", "Apache-2.0"}};
}

// Like OllamaModel but with an hf: source pinned to a 40-character revision of 'c' characters and
// a digest of 64 'b' characters.
base::Json HfModel() {
  return {{"name", "Tiny Chat"},
          {"source", "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.Q4_K_M.gguf"},
          {"digest", "sha256:" + std::string(64, 'b')},
          {"bytes", 1610612736},
          {"license", "Apache-2.0"}};
}

// The source URL is built on the first entry of OfficialDownloadHosts so it passes the download
// host check; the source digest of 64 'd' characters matches no real archive, which is why
// HostedRelease replaces the source when a test actually downloads.
base::Json PublishedRelease(std::string_view version, base::Json model) {
  std::string host = hub::OfficialDownloadHosts()[0];
  return {{"version", std::string(version)},
          {"status", "published"},
          {"published", "2024-02-01"},
          {"unitRef", "app:" + std::string(version)},
          {"source",
           {{"url", "https://" + host + "/apps/app-" + std::string(version) + ".tar.gz"},
            {"digest", "sha256:" + std::string(64, 'd')},
            {"bytes", 2048}}},
          {"model", std::move(model)},
          {"recommendedRamBytes", 4294967296},
          {"capabilities", base::Json::array()},
          {"secrets", base::Json::array()}};
}

base::Json HostedRelease(const HubHost& host, std::string_view app_id, const std::string& version,
                         const std::string& archive, base::Json model) {
  const std::string rel = std::string(app_id) + "-" + version + ".tar.gz";
  kelto::testing::WriteTestFile(base::JoinPath(host.root(), rel), archive);
  base::Json r = PublishedRelease(version, std::move(model));
  // The unit name is the part after the first '/': acme/notes with 1.0.0 gives notes:1.0.0; with
  // no '/', find gives npos, npos + 1 wraps to 0 and the whole id is kept.
  r["unitRef"] = std::string(app_id.substr(app_id.find('/') + 1)) + ":" + version;
  r["recommendedRamBytes"] = 1048576;
  r["source"] = {{"url", "https://127.0.0.2/" + rel},
                 {"digest", crypto::DigestOf(archive)->str()},
                 {"bytes", static_cast<int64_t>(archive.size())}};
  return r;
}

// The publisher is the id before its first '/', e.g. acme for acme/notes, or the whole id when
// there is none; category, license and sourceUrl get defaults that tests overwrite afterwards.
base::Json AppWith(std::string_view id, std::string_view name, std::string_view summary,
                   const std::vector<base::Json>& releases) {
  std::string_view publisher = id.substr(0, id.find('/'));
  return {{"id", std::string(id)},
          {"name", std::string(name)},
          {"summary", std::string(summary)},
          {"categories", {"writing"}},
          {"publisher", std::string(publisher)},
          {"license", "MIT"},
          {"sourceUrl", "https://example.com/" + std::string(id)},
          {"releases", base::Json(releases)}};
}

// The generated timestamp is fixed, so the same sequence and apps always give the same text and
// thus the same bytes to sign.
base::Json CatalogOf(int64_t sequence, const std::vector<base::Json>& apps) {
  return {{"schemaVersion", 4},
          {"sequence", sequence},
          {"generated", "2024-03-01T12:00:00Z"},
          {"apps", base::Json(apps)}};
}

base::Json SampleCatalog(int64_t sequence) {
  // 0.9.0 is turned into a revoked release carrying a reason, so the sample holds one release that
  // must never install.
  base::Json revoked = PublishedRelease("0.9.0", HfModel());
  revoked["status"] = "revoked";
  revoked["published"] = "2024-01-10";
  revoked["revokedReason"] = "it leaked its prompt";
  base::Json first = PublishedRelease("1.0.0", HfModel());
  base::Json second = PublishedRelease("1.1.0", HfModel());
  second["published"] = "2024-03-01";
  second["changelog"] = "Shorter answers";
  second["capabilities"] = {"documents"};
  // The evaluation passes 9 of 10 with minPassed 8, so it clears its gate while still naming one
  // failed check.
  second["evaluation"] = {{"suite", "notes-acceptance"},
                          {"passed", 9},
                          {"total", 10},
                          {"backend", "llama.cpp"},
                          {"device", "cpu"},
                          {"host", "ci-runner"},
                          {"minPassed", 8},
                          {"required", {"decisions"}},
                          {"failed", {"dates"}}};
  base::Json notes =
      AppWith("acme/notes", "Meeting Notes", "Turns meeting notes into decisions and action items",
              {revoked, first, second});
  notes["description"] = "Reads a transcript or notes and lists decisions, owners and dates.";
  notes["categories"] = {"writing", "productivity"};
  notes["license"] = "Apache-2.0";
  notes["supportUrl"] = "mailto:help@acme.example";
  notes["limitations"] = {"English only", "Reads text, not audio"};

  base::Json logs_release = PublishedRelease("2.0.0", OllamaModel());
  logs_release["capabilities"] = {"storage"};
  logs_release["secrets"] = {"API_TOKEN"};
  logs_release["recommendedRamBytes"] = 8589934592;
  base::Json logs =
      AppWith("beta/logs", "Log Doctor", "Explains errors in log files", {logs_release});
  logs["categories"] = {"ops"};

  base::Json old_release = PublishedRelease("1.0.0", OllamaModel());
  old_release["status"] = "deprecated";
  base::Json old =
      AppWith("gamma/old", "Old Thing", "An app with only a deprecated release", {old_release});
  return CatalogOf(sequence, {notes, logs, old});
}

// Two-space indent plus a final newline; since signatures cover the exact bytes, a test must write
// the same Text(catalog) it signed.
std::string Text(const base::Json& catalog) { return base::ToJSON(catalog, 2) + "\n"; }

// Both writes use the same catalog bytes, and the signature lands beside the catalog with ".sig"
// appended to its path.
void WriteSigned(const std::string& path, std::string_view catalog,
                 const std::vector<SigningKey>& keys) {
  WriteTestFile(path, catalog);
  WriteTestFile(path + ".sig", SignatureFile(catalog, keys));
}

// ---------------------------------------------------------------- host

HubHost::HubHost(const std::string& dir)
    : dir_(dir),
      root_(base::JoinPath(dir, "www")),
      ca_(base::JoinPath(dir, "ca.pem")),
      cert_(base::JoinPath(dir, "host.pem")),
      key_(base::JoinPath(dir, "host.key")),
      log_(base::JoinPath(dir, "requests.log")) {
  // Creates the served folder first, then an authority certificate on P-256 with an unencrypted
  // key (-nodes), valid for two days, which later signs the host certificate.
  EXPECT_TRUE(base::MakeDirs(root_, 0755));
  std::string ca_key = base::JoinPath(dir, "ca.key");
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca_key, "-out", ca_, "-days", "2", "-subj", "/CN=kelto hub test authority"});
  Openssl({"req",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           key_,
           "-out",
           cert_,
           "-days",
           "2",
           "-subj",
           "/CN=hub-host",
           "-CA",
           ca_,
           "-CAkey",
           ca_key,
           "-addext",
           "basicConstraints=critical,CA:FALSE",
           "-addext",
           "subjectAltName=IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,IP:127.0.0.6"});
}

// Stop does nothing when the host never started, so destroying an unstarted or already stopped
// HubHost is harmless.
HubHost::~HubHost() { Stop(); }

// Fails the test if a child already runs, then spawns the hub-host binary from FakesDir with the
// served root, certificate, key, request log and a ready-marker path.
void HubHost::Start() {
  ASSERT_FALSE(child_) << "the host already runs";
  std::string ready = base::JoinPath(dir_, "ready");
  (void)base::RemoveAll(ready);
  platform::SpawnOptions opts;
  opts.argv = {base::JoinPath(testing::FakesDir(), "hub-host"),
               "--root",
               root_,
               "--cert",
               cert_,
               "--key",
               key_,
               "--log",
               log_,
               "--ready",
               ready};
  for (int last = 2; last <= 6; ++last) {
    opts.argv.push_back("--listen");
    opts.argv.push_back("127.0.0." + std::to_string(last) + ":443");
  }
  // Standard output is discarded; standard error goes to host.err so the startup assertion can
  // show why the host failed.
  opts.out = platform::Stdio::kNull;
  opts.err_file = base::JoinPath(dir_, "host.err");
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  child_ = std::move(*child);
  // Ends early should the host die before it is ready.
  kelto::testing::WaitUntil([&] { return base::Exists(ready) || child_->TryWait(); });
  ASSERT_TRUE(base::Exists(ready))
      << "hub-host did not start (is this the tests' network namespace?): "
      << ReadTestFile(base::JoinPath(dir_, "host.err"));
}

// Kills the child, waits to reap it, and clears child_ so a later Start passes its not-running
// check.
void HubHost::Stop() {
  if (!child_) return;
  child_->Kill();
  (void)child_->Wait();
  child_.reset();
}

std::string HubHost::Url(std::string_view rel) const {
  return "https://127.0.0.3/" + std::string(rel);
}

// No log file yet means no requests; otherwise one entry per nonempty line, which drops the empty
// piece after the final newline.
std::vector<std::string> HubHost::Requests() const {
  if (!base::Exists(log_)) return {};
  std::vector<std::string> out;
  for (auto& line : base::Split(ReadTestFile(log_), "\n"))
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

}  // namespace kelto::hubtest
