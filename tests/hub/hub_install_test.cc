// hub install, hub update, hub run and hub test as a user runs them: the
// publisher's host serves the signed catalog and the app sources, the app's
// pinned model already sits in the store, and the real llama.cpp answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "hub/catalog.h"
#include "hub/human.h"
#include "hub_testing.h"
#include "platform/process.h"
#include "release_testing.h"
#include "testing/hostile_tar.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::HubHost;
using hubtest::SigningKey;
using kelto::testing::CmdResult;
using kelto::testing::ReadTestFile;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each suite case judged by this passes whenever the reply has at most 1000 words. The suite caps
// replies at 8 tokens (see Archive), so every case passes.
constexpr const char* kPassing = "{max_words: 1000}";
// Each case judged by this passes only if the reply equals this exact text, which the model does
// not produce, so both cases fail and the gate reports 0 of 2.
constexpr const char* kFailing = "{equals: zq-never-said-qz}";

// Each test gets its own temporary home, signing key and HTTPS host. The host serves a catalog
// signed by that key and the release archives. Every kelto run gets env_, so nothing from the
// user's own setup is read.
class HubInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the llama.cpp directory and the tiny model must be provided to the test run. The assert
    // on the next lines stops the test if either is empty.
    bin_ = kelto::testing::PeerLlamaBin();
    std::string model = kelto::testing::PeerTinyModel();
    ASSERT_FALSE(bin_.empty() || model.empty());
    weights_ = ReadTestFile(model);
    // digest_ keeps the algorithm prefix, and the catalog and installed.json compare it whole.
    // substr(7) drops that prefix so the blob is stored under sha256/ by its bare hex.
    digest_ = crypto::DigestOf(weights_)->str();
    // The pinned model is already in the store: no model download.
    WriteTestFile(dir_.Join("home/blobs/sha256/" + digest_.substr(7)), weights_);
    // The publisher key goes into the trust file below, so only catalogs signed with key_ verify.
    key_ = hubtest::NewKey(dir_.path(), "publisher");
    host_ = std::make_unique<HubHost>(dir_.Join("host"));
    // An empty catalog setting, the host's CA file with no CA directory, and HOME and the model
    // dirs inside dir_ keep kelto on this test's host and files. One llama thread and UTC keep
    // runs and times steady.
    env_ = {{"KELTOVAN_HOME", dir_.Join("home")},
            {"KELTOVAN_HUB_TRUSTED_KEYS", hubtest::TrustFile(dir_.path(), {key_})},
            {"KELTOVAN_HUB_CATALOG", ""},
            {"SSL_CERT_FILE", host_->CaFile()},
            {"SSL_CERT_DIR", ""},
            {"KELTOVAN_LLAMA_CLI", base::JoinPath(bin_, "llama-cli")},
            {"KELTOVAN_LLAMA_SERVER", base::JoinPath(bin_, "llama-server")},
            {"LLAMA_ARG_THREADS", "1"},
            {"OLLAMA_HOST", "127.0.0.1:9"},
            {"OLLAMA_MODELS", dir_.Join("ollama")},
            {"HOME", dir_.Join("user")},
            {"TZ", "UTC"}};
  }

  // The model pin is a fixed 40-character revision. The blob is already in the store, so this
  // source is only fetched in tests that delete it.
  std::string ModelSource() const {
    return "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny-chat.gguf";
  }

  // The source archive of acme/notes `version`, whose suite's two cases
  // `expect` judges.
  std::string Archive(const std::string& version, const std::string& expect) const {
    // An empty `expect` packs only kelto.yaml, with no evals/suite.yaml. That is the case where
    // the gate has no tests to run.
    if (expect.empty()) {
      return hubtest::Pack({{"kelto.yaml", Manifest(version)}});
    }
    // max_tokens: 8 keeps each of the two cases short on the real engine.
    std::string suite =
        "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: notes-acceptance\nmax_tokens: 8\n"
        "cases:\n  - name: decisions\n    prompt: List the decisions.\n    expect: " +
        expect + "\n  - name: dates\n    prompt: List the dates.\n    expect: " + expect + "\n";
    return hubtest::Pack({{"kelto.yaml", Manifest(version)}, {"evals/suite.yaml", suite}});
  }

  // Temperature 0 is set on the model so the suite's answers do not vary between runs.
  std::string Manifest(const std::string& version) const {
    return "apiVersion: keltovan-spec/v1\nname: notes\nversion: " + version +
           "\nmodels:\n  - source: " + ModelSource() + "\n    sha256: " + digest_.substr(7) +
           "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be "
           "brief.\nhardware:\n  prefer: [cpu]\n";
  }

  // A release of `version` served by the host, with its status.
  base::Json Release(const std::string& version, const std::string& expect,
                     const std::string& status = "published") {
    return ReleaseOf(version, Archive(version, expect), status);
  }

  // A release of `version` whose source is `archive`, served by the host.
  base::Json ReleaseOf(const std::string& version, const std::string& archive,
                       const std::string& status = "published") {
    // Remembers the exact bytes per version for the offline test, which writes them, or a
    // corrupted copy, to a local file. Publishing the same version again replaces them.
    archives_[version] = archive;
    base::Json model = {{"name", "Tiny Chat"},
                        {"source", ModelSource()},
                        {"digest", digest_},
                        {"bytes", static_cast<int64_t>(weights_.size())},
                        {"license", "Apache-2.0"}};
    base::Json r = hubtest::HostedRelease(*host_, "acme/notes", version, archive, model);
    // Overrides the status set by HostedRelease; "revoked" and "deprecated" drive the refusal and
    // named-install checks.
    r["status"] = status;
    return r;
  }

  void Publish(int64_t sequence, const std::vector<base::Json>& releases) {
    base::Json app = hubtest::AppWith("acme/notes", "Meeting Notes", "Decisions", releases);
    // Keeps the unsigned catalog text so a test can sign a second copy elsewhere, as
    // OfflineFromAFile does, without the host.
    catalog_ = hubtest::Text(hubtest::CatalogOf(sequence, {app}));
    hubtest::WriteSigned(base::JoinPath(host_->root(), "hub/catalog.v4.json"), catalog_, {key_});
  }

  // Taken by value, so prepending "hub" leaves the caller's vector alone.
  CmdResult Hub(std::vector<std::string> args) {
    args.insert(args.begin(), "hub");
    return RunKelto(args, env_);
  }

  // Raw text rather than parsed JSON, so a later comparison catches any byte that changed.
  std::string Record() const {
    return ReadTestFile(dir_.Join("home/hub/apps/acme/notes/installed.json"));
  }

  int ArchiveRequests() const {
    int n = 0;
    // Counts served requests whose path contains ".tar.gz", adding the bool as 0 or 1. It measures
    // source archive downloads only, not catalog fetches.
    for (const std::string& r : host_->Requests()) n += r.find(".tar.gz") != std::string::npos;
    return n;
  }

  TempHome dir_;
  SigningKey key_;
  std::unique_ptr<HubHost> host_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> archives_;
  std::string bin_, weights_, digest_, catalog_;
};

TEST_F(HubInstallTest, InstallUpdateAndTheGate) {
  base::Json first = Release("1.0.0", kPassing);
  // 1 << 40 bytes is 1024 GiB, which matches the warning text below. The install still succeeds
  // with status 0, so the RAM check only warns.
  first["recommendedRamBytes"] = int64_t{1} << 40;  // more than this computer has
  Publish(1, {first});
  host_->Start();
  CmdResult r = Hub({"install", "acme/notes", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: this computer has "));
  EXPECT_THAT(r.err,
              HasSubstr(", less than the 1024.0 GiB recommended; it may run slowly or fail to "
                        "load the model\n"));
  EXPECT_THAT(r.out,
              StartsWith("Meeting Notes 1.0.0\n  License:    MIT; model Tiny Chat (Apache-2.0)\n"
                         "  Model:      " +
                         ModelSource() + " from Hugging Face ("));
  EXPECT_THAT(r.out, HasSubstr("  Needs:      no tools; reads only the input you give it"));
  EXPECT_THAT(r.err, HasSubstr("[tests] Running notes-acceptance\n"));
  EXPECT_THAT(r.out, HasSubstr("Acceptance tests: 2 passed, 0 failed on llama.cpp/cpu\n"));
  const std::string version_dir = dir_.Join("home/hub/apps/acme/notes/1.0.0");
  EXPECT_THAT(r.out, HasSubstr("Installed acme/notes@1.0.0 in " + version_dir +
                               "\n"
                               "Run it:    kelto hub run acme/notes -- --help\n"
                               "Test it:   kelto hub test acme/notes\n"
                               "Build it:  kelto build " +
                               version_dir + "\n"));
  auto rec = base::ParseJSON(Record());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["evaluation"]["gatePassed"], true);
  EXPECT_EQ((*rec)["evaluation"]["modelDigest"], digest_);
  // No engine was installed into the home: the engine alone, without a
  // version of its own.
  EXPECT_EQ((*rec)["evaluation"]["runtime"], "llama.cpp");
  EXPECT_THAT((*rec)["tree"].get<std::string>(), Not(""));
  EXPECT_EQ(ArchiveRequests(), 1);

  r = Hub({"install", "acme/notes", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("acme/notes@1.0.0 is already installed.\n"));
  EXPECT_EQ(ArchiveRequests(), 1);

  // A newer release installs over it; then there is nothing newer.
  Publish(2, {Release("1.0.0", kPassing), Release("1.1.0", kPassing)});
  r = Hub({"update", "acme/notes", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("Updating acme/notes from 1.0.0 to 1.1.0\n"));
  EXPECT_THAT(r.out, HasSubstr("Installed acme/notes@1.1.0 in "));
  // Without --yes. Nothing is newer than 1.1.0, so the command neither asks nor installs and
  // prints one line.
  r = Hub({"update", "acme/notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "acme/notes@1.1.0 is the newest published release.\n");

  // A release the model cannot pass is never activated.
  Publish(3, {Release("1.0.0", kPassing), Release("1.1.0", kPassing), Release("1.2.0", kFailing)});
  // A snapshot of installed.json, compared byte for byte after the failing update, shows the 1.1.0
  // record was not touched.
  std::string before = Record();
  r = Hub({"update", "acme/notes", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelto: Meeting Notes 1.2.0 did not pass its acceptance tests on "
                               "this computer (0 of 2 cases passed; at least 2 must). 1.1.0 stays "
                               "active.\n"));
  EXPECT_EQ(Record(), before);
  // The rejected version's directory is not left behind.
  EXPECT_FALSE(base::Exists(dir_.Join("home/hub/apps/acme/notes/1.2.0")));

  // Revoked versions are refused before anything is fetched; a deprecated
  // one may be named.
  Publish(4, {Release("1.0.0", kPassing, "revoked"), Release("1.1.0", kPassing, "deprecated")});
  // 1.0.0 is revoked and refused by name. 1.1.0 is deprecated but still installs when named, and
  // is found already active.
  r = Hub({"install", "acme/notes@1.0.0", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: acme/notes@1.0.0 is revoked and cannot be installed\n");
  r = Hub({"install", "acme/notes@1.1.0", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("acme/notes@1.1.0 is already installed.\n"));
}

// A source of 600 chained extended headers, each of 64 KiB of records that
// nothing reads: refused once the chain passes 1 MiB, within a small
// fraction of what the records would take in memory.
TEST_F(HubInstallTest, AChainOfExtendedHeadersIsRefusedInLittleMemory) {
  // 600 headers of 64 KiB each is 39,321,600 bytes of records, gzipped. The 1048576-byte limit is
  // passed after about 16 headers.
  Publish(1, {ReleaseOf("1.0.0", kelto::testing::PaxChainTar(600, 64 << 10, "kelto.yaml",
                                                             kelto::testing::Gzip::kYes))});
  host_->Start();
  auto r = kelto::testing::RunKeltoMeasured({"hub", "install", "acme/notes", "--yes"}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("archive is corrupt: tar: extended headers exceed 1048576 bytes\n"));
  // peak_kib must stay under 64 << 10 KiB, that is 64 MiB, well below the 37.5 MiB of records
  // times what holding them would cost.
  EXPECT_LT(r.peak_kib, 64 << 10) << r.err;
  EXPECT_FALSE(base::Exists(dir_.Join("home/hub/apps/acme/notes/installed.json")));
}

// With no earlier version, a failed gate writes no installed.json at all, unlike an update, which
// keeps the old record.
TEST_F(HubInstallTest, FirstInstallFailingItsGateActivatesNothing) {
  Publish(1, {Release("1.0.0", kFailing)});
  host_->Start();
  CmdResult r = Hub({"install", "acme/notes", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("did not pass its acceptance tests on this computer (0 of 2 cases "
                               "passed; at least 2 must). Nothing was activated.\n"));
  EXPECT_FALSE(base::Exists(dir_.Join("home/hub/apps/acme/notes/installed.json")));

  // Without a suite there is nothing to prove it by.
  Publish(2, {Release("1.0.0", "")});
  r = Hub({"install", "acme/notes", "--yes"});
  EXPECT_EQ(r.status, 1);
  // Only the text from the last "kelto: " onward is compared, so earlier output such as the
  // release summary does not matter.
  EXPECT_EQ(r.err.substr(r.err.rfind("kelto: ")),
            "kelto: Meeting Notes 1.0.0 did not pass its acceptance tests on this computer (the "
            "acceptance tests did not run). Nothing was activated.\n");
  EXPECT_FALSE(base::Exists(dir_.Join("home/hub/apps/acme/notes/installed.json")));
}

TEST_F(HubInstallTest, GatesBeforeAnyDownload) {
  base::Json asks = Release("1.0.0", kPassing);
  // Asking for network access without --yes is refused before the archive is fetched; the test
  // later checks there were still 0 archive requests.
  asks["capabilities"] = {"network"};
  Publish(1, {asks});
  host_->Start();
  CmdResult r = Hub({"install", "acme/notes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind("kelto: ")),
            "kelto: acme/notes asks for the access listed above; rerun with --yes to accept it\n");

  // A model that is not here is asked about; "n" fetches nothing.
  ASSERT_TRUE(base::RemoveFile(dir_.Join("home/blobs/sha256/" + digest_.substr(7))));
  Publish(2, {Release("1.0.0", kPassing)});
  // With the blob removed, the model download is offered and "n" on stdin declines it.
  r = RunKelto({"hub", "install", "acme/notes"}, env_, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Download Tiny Chat ("));
  EXPECT_EQ(r.err.substr(r.err.rfind("kelto: ")),
            "kelto: the app needs these downloads; rerun and accept them, or pass --yes\n");
  // The count covers the whole test so far: neither refusal fetched a source archive.
  EXPECT_EQ(ArchiveRequests(), 0);

  // A home on a volume too small for the model (this test's own mount
  // namespace).
  std::string small = dir_.Join("small");
  ASSERT_TRUE(base::MakeDirs(small, 0755));
  // A 1 MiB tmpfs, mounting which needs privilege, is smaller than the model's blob, so the
  // free-space check fails before download.
  platform::SpawnOptions mount{.argv = {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small}};
  auto mounted = kelto::testing::RunCaptured(mount);
  ASSERT_TRUE(mounted && mounted->status.Success()) << (mounted ? mounted->err : "");
  // A copy, so only this run uses the small home.
  std::map<std::string, std::string> env = env_;
  env["KELTOVAN_HOME"] = small;
  r = RunKelto({"hub", "install", "acme/notes", "--yes"}, env);
  EXPECT_EQ(r.status, 1);
  // Human formats the size the same way the command prints it, so the expected text follows
  // whatever the model's size is.
  EXPECT_THAT(r.err, HasSubstr("kelto: the model needs " +
                               std::string(hub::Human(weights_.size())) + " and "));
  EXPECT_THAT(r.err, HasSubstr(" is free in " + small + "\n"));
  EXPECT_EQ(ArchiveRequests(), 0);
  // Unmounted at the end; its result is ignored because the test has already been judged.
  platform::SpawnOptions umount{.argv = {"umount", small}};
  (void)kelto::testing::RunCaptured(umount);
}

// The host is never started, so the catalog and the archive come only from local files.
TEST_F(HubInstallTest, OfflineFromAFile) {
  Publish(1, {Release("1.0.0", kPassing)});
  std::string catalog = dir_.Join("offline/catalog.v4.json");
  hubtest::WriteSigned(catalog, catalog_, {key_});
  std::string archive = dir_.Join("offline/app.tar.gz");
  std::string altered = archives_["1.0.0"];
  // Flipping the low bit of the middle byte changes the archive's digest, so the check against the
  // catalog digest must fail.
  altered[altered.size() / 2] ^= 1;
  WriteTestFile(archive, altered);
  CmdResult r = Hub({"install", "--catalog", catalog, "--from", archive, "acme/notes", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelto: " + archive + " has digest sha256:"));
  // The app directory may not exist or may be empty; either way the rejected archive left nothing.
  auto left = base::ReadDirNames(dir_.Join("home/hub/apps/acme/notes"));
  EXPECT_TRUE(!left || left->empty());

  WriteTestFile(archive, archives_["1.0.0"]);
  r = Hub({"install", "--catalog", catalog, "--from", archive, "acme/notes", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installed acme/notes@1.0.0 in "));
}

TEST_F(HubInstallTest, RunAndTestTheInstalledApp) {
  Publish(1, {Release("1.0.0", kPassing)});
  host_->Start();
  ASSERT_EQ(Hub({"install", "acme/notes", "--yes"}).status, 0);

  // Everything after "--" goes to the app's own command line.
  CmdResult r = Hub({"run", "acme/notes", "--", "-p", "hi", "-n", "8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(""));
  r = Hub({"run", "acme/notes", "--", "--no-such-flag"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown flag: --no-such-flag"));

  // Running the suite once adds a second report under home/evals.
  r = Hub({"test", "acme/notes", "--", "--repeats", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto reports = base::ReadDirNames(dir_.Join("home/evals"));
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->size(), 2u);  // the install's and this one

  // Revoked by its publisher, as the catalog verified here says.
  base::Json revoked = Release("1.0.0", kPassing, "revoked");
  // The publisher's reason is echoed in the run error below.
  revoked["revokedReason"] = "it leaked its prompt";
  Publish(2, {revoked});
  // `hub info` reads the catalog at sequence 2; the following run then reports the revocation from
  // what was cached.
  ASSERT_EQ(Hub({"info", "acme/notes"}).status, 0);
  r = Hub({"run", "acme/notes", "--", "-p", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto: acme/notes@1.0.0 has been revoked by its publisher: it leaked its prompt; run "
            "`kelto hub update acme/notes`\n");
  // A cached catalog that cannot be read checks nothing.
  auto caches = base::ReadDirNames(dir_.Join("home/hub/catalogs"));
  ASSERT_TRUE(caches);
  for (const std::string& name : *caches) {
    // "{" is not valid JSON, so every cached catalog becomes unreadable. The next run no longer
    // sees the revocation and succeeds.
    WriteTestFile(dir_.Join("home/hub/catalogs/" + name + "/catalog.json"), "{");
  }
  r = Hub({"run", "acme/notes", "--", "-p", "hi", "-n", "4"});
  EXPECT_EQ(r.status, 0) << r.err;

  // A changed installed file.
  std::string prompt = dir_.Join("home/hub/apps/acme/notes/1.0.0/evals/suite.yaml");
  // Made writable first so the write succeeds whatever mode the install gave the file.
  ASSERT_EQ(::chmod(prompt.c_str(), 0644), 0);
  WriteTestFile(prompt, "changed\n");
  r = Hub({"run", "acme/notes", "--", "-p", "hi"});
  EXPECT_EQ(r.status, 1);
  // The run compares installed files against the verified release and refuses on any difference.
  EXPECT_EQ(r.err,
            "kelto: acme/notes@1.0.0 has files that differ from the verified release; install it "
            "again to repair it\n");
}

}  // namespace
}  // namespace kelto::hub
