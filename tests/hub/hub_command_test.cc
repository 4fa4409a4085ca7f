// The hub commands against the publisher's host stand-in, over https on
// 127.0.0.3 of the tests' own network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "hub/catalog.h"
#include "hub/fetch.h"
#include "hub/sign.h"
#include "hub_testing.h"
#include "testing/testing.h"

namespace kelto::hub {
namespace {

using hubtest::HubHost;
using hubtest::NewKey;
using hubtest::SampleCatalog;
using hubtest::SigningKey;
using hubtest::Text;
using hubtest::WriteSigned;
using kelto::testing::CmdResult;
using kelto::testing::ReadTestFile;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// This is the location the test build must use as its default catalog. The cache is keyed by it,
// and the test host serves it.
constexpr char kCatalogURL[] = "https://127.0.0.3/hub/catalog.v4.json";

TEST(HubSettings, TestBuildsUseTheLoopbackHosts) {
  // The Hub tests serve the publisher's hosts on loopback; a test build
  // configured with other hosts cannot run them.
  std::vector<std::string> download(OfficialDownloadHosts().begin(), OfficialDownloadHosts().end());
  std::vector<std::string> redirect(RedirectOnlyHosts().begin(), RedirectOnlyHosts().end());
  // The test host answers only on these loopback addresses, so the configured lists must match
  // exactly, in order.
  EXPECT_EQ(download, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}))
      << "configure the test build with -DKELTO_HUB_DOWNLOAD_HOSTS=127.0.0.2;127.0.0.3;127.0.0.4";
  EXPECT_EQ(redirect, (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}))
      << "configure the test build with -DKELTO_HUB_REDIRECT_HOSTS=127.0.0.5;127.0.0.6";
  EXPECT_EQ(DefaultCatalogURL(), kCatalogURL)
      << "configure the test build with -DKELTO_HUB_CATALOG_URL=" << kCatalogURL;
}

class HubCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = NewKey(dir_.path(), "publisher");
    // The host serves files under its root folder. Each test starts it only after its files are in
    // place.
    host_ = std::make_unique<HubHost>(dir_.Join("host"));
    // Every variable the command reads is pinned. The home folder and trust file point into the
    // test folder. The catalog variable is empty so the default location applies. Certificates
    // point to the host's own authority. The time zone is UTC, and the proxy variables are cleared
    // so requests go straight to the loopback host.
    env_ = {{"KELTOVAN_HOME", dir_.Join("home")},
            {"KELTOVAN_HUB_TRUSTED_KEYS", hubtest::TrustFile(dir_.path(), {key_})},
            {"KELTOVAN_HUB_CATALOG", ""},
            {"SSL_CERT_FILE", host_->CaFile()},
            {"SSL_CERT_DIR", ""},
            {"OLLAMA_MODELS", dir_.Join("ollama")},
            {"HOME", dir_.Join("user")},
            {"TZ", "UTC"},
            {"https_proxy", ""},
            {"HTTPS_PROXY", ""},
            {"all_proxy", ""},
            {"ALL_PROXY", ""}};
  }

  // Gives the path on disk that the host serves for a request path. The default is the catalog
  // path of kCatalogURL.
  std::string Served(std::string_view rel = "hub/catalog.v4.json") const {
    return base::JoinPath(host_->root(), rel);
  }
  // Serves the sample catalog of `sequence`, signed by `keys` (the
  // publisher's by default); gives its bytes.
  std::string Publish(int64_t sequence, const std::string& extra = "",
                      std::vector<SigningKey> keys = {}) {
    // An empty key list means the publisher's key. Passing any other key produces an untrusted
    // signature.
    if (keys.empty()) keys = {key_};
    std::string text = Text(SampleCatalog(sequence)) + extra;
    WriteSigned(Served(), text, keys);
    return text;
  }
  CmdResult Run(std::vector<std::string> args) {
    // Every command runs as a hub subcommand with the fixture's environment.
    args.insert(args.begin(), "hub");
    return RunKelto(args, env_);
  }
  std::string CacheFile(const char* name, const std::string& location = kCatalogURL) const {
    // The path is computed with the same home folder the commands use, so it names the cache the
    // command wrote.
    return base::JoinPath(Source{.home = dir_.Join("home")}.CacheDir(location), name);
  }

  TempHome dir_;
  SigningKey key_;
  std::unique_ptr<HubHost> host_;
  std::map<std::string, std::string> env_;
};

TEST_F(HubCommandTest, SearchPrintsTheTableAndAskedAgainGetsNotModified) {
  Publish(1);
  host_->Start();
  CmdResult r = Run({"search"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "ID          VERSION  MODEL                            SUMMARY\n"
            "acme/notes  1.1.0    downloads 1.5 GiB                Turns meeting notes into "
            "decisions and action items\n"
            "beta/logs   2.0.0    needs: ollama pull qwen2.5:0.5b  Explains errors in log files\n");
  // Each logged request gives host, method, path and the conditional tag sent, or - when none was
  // sent. The first load fetches the catalog and then its signature.
  EXPECT_EQ(host_->Requests(), (std::vector<std::string>{
                                   "127.0.0.3 GET /hub/catalog.v4.json -",
                                   "127.0.0.3 GET /hub/catalog.v4.json.sig -",
                               }));

  std::map<std::string, std::string> before;
  for (const char* name : {"catalog.json", "catalog.json.sig", "meta.json"})
    before[name] = ReadTestFile(CacheFile(name));
  // Modification times are recorded to show that the second run leaves both files untouched.
  auto sig_time = base::Stat(CacheFile("catalog.json.sig"))->modified;
  auto catalog_time = base::Stat(CacheFile("catalog.json"))->modified;
  CmdResult again = Run({"search"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
  std::vector<std::string> requests = host_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The repeat request carries a quoted hex tag, and with only three requests logged, no signature
  // fetch follows it.
  EXPECT_THAT(requests[2],
              MatchesRegex("127\\.0\\.0\\.3 GET /hub/catalog\\.v4\\.json \"[0-9a-f]+\""));
  EXPECT_EQ(ReadTestFile(CacheFile("catalog.json")), before["catalog.json"]);
  EXPECT_EQ(ReadTestFile(CacheFile("catalog.json.sig")), before["catalog.json.sig"]);
  EXPECT_EQ(base::Stat(CacheFile("catalog.json"))->modified, catalog_time);
  EXPECT_EQ(base::Stat(CacheFile("catalog.json.sig"))->modified, sig_time);
  // Only meta.json is rewritten. It still records sequence 1, and its etag equals the tag that was
  // sent, quotes included.
  EXPECT_NE(ReadTestFile(CacheFile("meta.json")), before["meta.json"]);
  auto meta = base::ParseJSON(ReadTestFile(CacheFile("meta.json")));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["location"], kCatalogURL);
  EXPECT_EQ((*meta)["sequence"], 1);
  EXPECT_EQ((*meta)["etag"], requests[2].substr(requests[2].rfind(' ') + 1));
}

TEST_F(HubCommandTest, SearchFiltersAndJson) {
  Publish(1);
  host_->Start();
  CmdResult none = Run({"search", "nothing-like-this", "--json"});
  ASSERT_EQ(none.status, 0) << none.err;
  // With --json and no match the output is null, not an empty array.
  EXPECT_EQ(none.out, "null\n");
  CmdResult text = Run({"search", "nothing-like-this"});
  EXPECT_EQ(text.out, "No applications match.\n");
  // --offline comes before the subcommand here and reads the copy stored by the earlier runs.
  CmdResult ops = Run({"--offline", "search", "--category", "ops"});
  ASSERT_EQ(ops.status, 0) << ops.err;
  EXPECT_THAT(ops.out, HasSubstr("beta/logs"));
  EXPECT_THAT(ops.out, ::testing::Not(HasSubstr("acme/notes")));

  CmdResult json = Run({"search", "LOG", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto got = nlohmann::json::parse(json.out);
  base::Json sample = SampleCatalog(1);
  auto want = nlohmann::json::parse(base::ToJSON(sample["apps"][1]));
  EXPECT_EQ(got, nlohmann::json::array({want}));
  // The JSON equals the app object from the catalog itself. This prefix check also fixes the key
  // order and the two-space indentation.
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": \"beta/logs\",\n    \"name\":"))
      << json.out;
}

TEST_F(HubCommandTest, InfoDescribesTheApp) {
  Publish(1);
  host_->Start();
  CmdResult r = Run({"info", "acme/notes@1.0.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is fixed, including column alignment, sizes in GiB, and the releases table with
  // dates and the revocation reason.
  EXPECT_EQ(r.out,
            "Meeting Notes  (acme/notes)\n"
            "Turns meeting notes into decisions and action items\n"
            "\n"
            "Reads a transcript or notes and lists decisions, owners and dates.\n"
            "\n"
            "Publisher:  acme\n"
            "License:    Apache-2.0\n"
            "Source:     https://example.com/acme/notes\n"
            "Support:    mailto:help@acme.example\n"
            "\n"
            "Version:    1.1.0 (published 2024-03-01)\n"
            "Model:      Tiny Chat, license Apache-2.0\n"
            "            downloaded from Hugging Face during install (1.5 GiB)\n"
            "Memory:     4.0 GiB recommended\n"
            "Needs:      access: documents\n"
            "Tests:      9/10 cases of \"notes-acceptance\" passed with llama.cpp/cpu on ci-runner "
            "(run them here with `kelto hub test`)\n"
            "Gate:       8 of 10, including decisions must pass\n"
            "Changes:    Shorter answers\n"
            "\n"
            "Limits:\n"
            "  - English only\n"
            "  - Reads text, not audio\n"
            "\n"
            "Releases:\n"
            "  0.9.0      revoked     2024-01-10  it leaked its prompt\n"
            "  1.0.0      published   2024-02-01\n"
            "  1.1.0      published   2024-03-01\n"
            "\n"
            "Install:   kelto hub install acme/notes\n");

  CmdResult logs = Run({"--offline", "info", "beta/logs"});
  ASSERT_EQ(logs.status, 0) << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("Model:      Qwen 2.5 0.5B, license Apache-2.0\n"
                                  "            get it with: ollama pull qwen2.5:0.5b (379 MiB)\n"
                                  "Memory:     8.0 GiB recommended\n"
                                  "Needs:      access: storage; secrets: API_TOKEN\n"
                                  "\nReleases:\n"));

  // --offline also works after the app reference.
  CmdResult old = Run({"info", "gamma/old", "--offline"});
  ASSERT_EQ(old.status, 0) << old.err;
  // An app without a published release lists its releases but ends without an install line.
  EXPECT_THAT(old.out, ::testing::EndsWith("Source:     https://example.com/gamma/old\n"
                                           "\n"
                                           "Releases:\n"
                                           "  1.0.0      deprecated  2024-02-01\n"));

  CmdResult json = Run({"info", "acme/notes", "--json", "--offline"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out),
            nlohmann::json::parse(base::ToJSON(SampleCatalog(1)["apps"][0])));

  CmdResult missing = Run({"info", "acme/none", "--offline"});
  EXPECT_EQ(missing.status, 1);
  // Errors go to stderr behind the command's name and exit with status 1.
  EXPECT_EQ(missing.err, "kelto: no app \"acme/none\" in the catalog; try `kelto hub search`\n");
}

TEST_F(HubCommandTest, InfoNamesAnInstalledVersion) {
  Publish(1);
  host_->Start();
  std::string app_dir = base::JoinPath(dir_.Join("home"), "hub/apps/acme/notes");
  std::string version_dir = base::JoinPath(app_dir, "1.0.0");
  // The version folder gets a kelto.yaml, as an installed version has, and the record below points
  // at it.
  WriteTestFile(base::JoinPath(version_dir, "kelto.yaml"), "name: notes\n");
  base::Json record = {
      {"id", "acme/notes"},       {"version", "1.0.0"},
      {"unitRef", "notes:1.0.0"}, {"sourceDigest", "sha256:" + std::string(64, 'd')},
      {"dir", version_dir},       {"catalogKey", key_.id},
      {"catalog", kCatalogURL},   {"installedAt", "2024-03-02T10:00:00Z"}};
  WriteTestFile(base::JoinPath(app_dir, "installed.json"), base::ToJSON(record));
  CmdResult r = Run({"info", "acme/notes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A believed record adds an Installed line in place of the install hint.
  EXPECT_THAT(r.out, ::testing::EndsWith("\nInstalled: 1.0.0 in " + version_dir + "\n"));

  // A record pointing outside its app folder is not believed.
  record["dir"] = dir_.Join("elsewhere");
  // The outside folder gets a kelto.yaml too, so only its place outside the app folder decides
  // that the record is ignored.
  WriteTestFile(base::JoinPath(dir_.Join("elsewhere"), "kelto.yaml"), "name: notes\n");
  WriteTestFile(base::JoinPath(app_dir, "installed.json"), base::ToJSON(record));
  CmdResult outside = Run({"info", "acme/notes", "--offline"});
  EXPECT_THAT(outside.out, ::testing::EndsWith("\nInstall:   kelto hub install acme/notes\n"));
}

TEST_F(HubCommandTest, RefusedCatalogs) {
  SigningKey stranger = NewKey(dir_.path(), "stranger");
  std::string prefix = std::string("kelto: catalog ") + kCatalogURL;
  struct Case {
    std::string name;
    std::function<void()> serve;  // after a good load of sequence 5
    std::string err;
  } cases[] = {
      {"one changed byte",
       [&] {
         std::string text = ReadTestFile(Served());
         text[text.find("Meeting")] = 'm';
         WriteTestFile(Served(), text);
       },
       prefix + ": the catalog signature does not match its contents; it may have been altered\n"},
      {"an untrusted key", [&] { Publish(6, "", {stranger}); },
       prefix + ": the catalog is not signed by a key this build trusts\n"},
      {"a lower sequence", [&] { Publish(4); },
       prefix + " has sequence 4, older than the 5 already verified on this computer; refusing a "
                "rollback\n"},
      {"the same sequence with other bytes", [&] { Publish(5, "\n"); },
       prefix + " changed without a new sequence number; refusing it\n"},
  };
  host_->Start();
  // Each case starts from an empty home and a good load of sequence 5, so it sets the floor
  // afresh.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::RemoveAll(dir_.Join("home")));
    Publish(5);
    ASSERT_EQ(Run({"search"}).status, 0) << c.name;
    c.serve();
    CmdResult r = Run({"search"});
    // Unlike a failing host, a refused catalog is an error: nothing is printed, and the stored
    // copy is not used in its place.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The verified copy stays as it was.
    EXPECT_EQ(base::ParseJSON(ReadTestFile(CacheFile("meta.json"))).value()["sequence"], 5)
        << c.name;
  }
}

// A damaged cache: a stored copy that no longer verifies counts as none, so
// the genuine catalog is taken again and stored; the sequence the cache
// recorded still refuses anything lower.
TEST_F(HubCommandTest, ADamagedCacheHealsOnTheNextLoad) {
  std::string prefix = std::string("kelto: catalog ") + kCatalogURL;
  // Rewrites only the recorded sequence in meta.json. This raises the floor without touching the
  // stored catalog or its signature.
  auto set_meta_sequence = [&](int64_t sequence) {
    auto meta = base::ParseJSON(ReadTestFile(CacheFile("meta.json")));
    ASSERT_TRUE(meta);
    (*meta)["sequence"] = sequence;
    WriteTestFile(CacheFile("meta.json"), base::ToJSON(*meta, 2) + "\n");
  };
  struct Case {
    std::string name;
    std::function<void()> damage;  // after a good load of sequence 5
    int64_t served;                // the genuine catalog served next
    std::string err;               // empty: the next search heals
  } cases[] = {
      {"a byte of the stored catalog changed",
       [&] {
         std::string text = ReadTestFile(CacheFile("catalog.json"));
         text[text.find("Meeting")] = 'm';
         WriteTestFile(CacheFile("catalog.json"), text);
       },
       5, ""},
      {"the stored catalog cut short",
       [&] {
         std::string text = ReadTestFile(CacheFile("catalog.json"));
         WriteTestFile(CacheFile("catalog.json"), text.substr(0, text.size() / 2));
       },
       5, ""},
      {"meta.json ahead of the stored catalog", [&] { set_meta_sequence(6); }, 6, ""},
      {"meta.json ahead keeps its floor", [&] { set_meta_sequence(7); }, 6,
       prefix + " has sequence 6, older than the 7 already verified on this computer; refusing a "
                "rollback\n"},
      {"a damaged copy keeps its floor", [&] { WriteTestFile(CacheFile("catalog.json"), "{}"); }, 4,
       prefix + " has sequence 4, older than the 5 already verified on this computer; refusing a "
                "rollback\n"},
  };
  host_->Start();
  // With 6 recorded and 6 served, the genuine catalog is taken; with 7 recorded, 6 is a rollback.
  // A stored "{}" no longer verifies, yet 4 is still refused against the recorded 5.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::RemoveAll(dir_.Join("home")));
    Publish(5);
    ASSERT_EQ(Run({"search"}).status, 0) << c.name;
    c.damage();
    // The genuine catalog of the case's sequence is published after the damage, so it is what the
    // next search fetches.
    std::string genuine = Publish(c.served);
    CmdResult r = Run({"search"});
    // Refused cases stop here, since there is no healed state to check.
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    // The damaged copy is replaced by the genuine bytes the host served.
    EXPECT_EQ(ReadTestFile(CacheFile("catalog.json")), genuine) << c.name;
    // Healed: the copy verifies offline, and asked again the host says
    // nothing changed.
    CmdResult offline = Run({"search", "--offline"});
    EXPECT_EQ(offline.status, 0) << c.name << ": " << offline.err;
    EXPECT_EQ(offline.out, r.out) << c.name;
    CmdResult again = Run({"search"});
    EXPECT_EQ(again.status, 0) << c.name << ": " << again.err;
    // The last request carries a tag, which shows the healed meta.json recorded the host's etag.
    EXPECT_THAT(host_->Requests().back(), MatchesRegex(".* GET /hub/catalog\\.v4\\.json \".+\""))
        << c.name;
  }
}

TEST_F(HubCommandTest, RefusedBeforeAnyRequest) {
  Publish(1);
  host_->Start();
  // An http location is refused by its scheme before any connection is made.
  CmdResult http = Run({"--catalog", "http://127.0.0.3/hub/catalog.v4.json", "search"});
  EXPECT_EQ(http.status, 1);
  EXPECT_EQ(http.err,
            "kelto: load catalog http://127.0.0.3/hub/catalog.v4.json: catalog URLs must use "
            "https\n");
  // Emptying the trusted-keys variable also refuses the load before any request.
  env_["KELTOVAN_HUB_TRUSTED_KEYS"] = "";
  CmdResult nokey = Run({"search"});
  EXPECT_EQ(nokey.status, 1);
  EXPECT_EQ(nokey.err,
            "kelto: this build of KeltoVan has no catalog signing key configured, so it cannot "
            "verify a Hub catalog\n");
  // Neither refusal reached the host or created the hub folder.
  EXPECT_EQ(host_->Requests(), std::vector<std::string>{});
  EXPECT_FALSE(base::Exists(base::JoinPath(dir_.Join("home"), "hub")));
}

TEST_F(HubCommandTest, AStoredCopyStandsInWhenTheHostFails) {
  // With no stored copy, offline fails and names the missing meta.json.
  CmdResult empty = Run({"search", "--offline"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, MatchesRegex("kelto: no verified catalog is stored on this computer "
                                      "\\(open .*/meta\\.json: no such file or directory\\); run "
                                      "the command once while online, or pass --catalog with a "
                                      "catalog file and its \\.sig\n"));
  // The host is not started yet, so the fetch fails, and with no stored copy the command fails
  // too. The transport error's tail varies, hence .* in the pattern.
  CmdResult unreachable = Run({"search"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(
      unreachable.err,
      MatchesRegex("kelto: load catalog https://127\\.0\\.0\\.3/hub/catalog\\.v4\\.json: Get "
                   "\"https://127\\.0\\.0\\.3/hub/catalog\\.v4\\.json\": .*\n"));

  std::string text = Publish(1);
  host_->Start();
  CmdResult good = Run({"search"});
  ASSERT_EQ(good.status, 0) << good.err;
  struct Case {
    std::string name;
    std::function<void()> cue;
    std::string why;  // in the note
  } cases[] = {
      {"status 500", [&] { WriteTestFile(Served() + ".status", "500"); },
       "server answered 500 Internal Server Error"},
      {"a body too large", [&] { WriteTestFile(Served(), std::string(kMaxCatalogBytes + 1, ' ')); },
       "response is larger than 4194304 bytes"},
      {"no signature",
       [&] {
         // Publishing sequence 2 changes the catalog, and removing its signature makes the
         // signature request answer 404.
         Publish(2);
         ASSERT_TRUE(base::RemoveFile(Served() + ".sig"));
       },
       "catalog signature: server answered 404 Not Found"},
      {"a redirect to http",
       [&] { WriteTestFile(Served() + ".location", "http://127.0.0.4/hub/catalog.v4.json"); },
       "Get \"http://127.0.0.4/hub/catalog.v4.json\": redirect from https to http refused"},
  };
  // Each cue makes the refresh fail. The .status and .location files beside a served file set the
  // answer's status and redirect. Each time the command still succeeds with the stored output and
  // a note giving the reason and the stored copy's time.
  for (const auto& c : cases) {
    c.cue();
    CmdResult r = Run({"search"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, good.out) << c.name;
    EXPECT_THAT(r.err, MatchesRegex("note: could not refresh the catalog \\(.*\\); using the copy "
                                    "verified [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n"))
        << c.name;
    EXPECT_THAT(r.err, HasSubstr("(" + c.why + ")")) << c.name;
    // The cue files are removed and the sequence-1 text is signed again, since two of the cases
    // overwrite the served catalog.
    for (const char* cue : {".status", ".location"}) (void)base::RemoveAll(Served() + cue);
    WriteSigned(Served(), text, {key_});
  }

  host_->Stop();
  // With the host stopped, the stored copy still answers, and the note carries the connection
  // error.
  CmdResult stopped = Run({"search"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, good.out);
  EXPECT_THAT(stopped.err,
              MatchesRegex("note: could not refresh the catalog \\(Get "
                           "\"https://127\\.0\\.0\\.3/hub/catalog\\.v4\\.json\": .*\\); "
                           "using the copy verified .*\n"));
  // Offline, the stored copy is used on purpose, so no note is printed.
  CmdResult offline = Run({"search", "--offline"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, good.out);
  EXPECT_EQ(offline.err, "");
}

TEST_F(HubCommandTest, RedirectsStayOnHttps) {
  Publish(1);
  WriteTestFile(base::JoinPath(host_->root(), "mirror/catalog.v4.json"), ReadTestFile(Served()));
  // The catalog redirects to another listed download host, over https.
  WriteTestFile(Served() + ".location", "https://127.0.0.4/mirror/catalog.v4.json");
  host_->Start();
  CmdResult r = Run({"search"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The signature is still fetched from the original location, not from the place the catalog was
  // redirected to.
  EXPECT_THAT(host_->Requests(),
              ::testing::ElementsAre("127.0.0.3 GET /hub/catalog.v4.json -",
                                     "127.0.0.4 GET /mirror/catalog.v4.json -",
                                     "127.0.0.3 GET /hub/catalog.v4.json.sig -"));
}

TEST_F(HubCommandTest, LocationsByFlagAndVariable) {
  std::string file = dir_.Join("local/catalog.json");
  // The catalog here is a local signed file, so no host is started.
  WriteSigned(file, Text(SampleCatalog(1)), {key_});
  CmdResult flag = Run({"--catalog", file, "info", "beta/logs"});
  ASSERT_EQ(flag.status, 0) << flag.err;
  EXPECT_THAT(flag.out, HasSubstr("Log Doctor  (beta/logs)\n"));
  env_["KELTOVAN_HUB_CATALOG"] = file;
  // With the variable set, offline reads the copy that the flag run stored for the same file.
  CmdResult var = Run({"search", "--offline"});
  ASSERT_EQ(var.status, 0) << var.err;
  EXPECT_THAT(var.out, HasSubstr("beta/logs"));
  // The cache is keyed by the file's path, not by the default URL.
  EXPECT_TRUE(base::Exists(CacheFile("meta.json", file)));
}

}  // namespace
}  // namespace kelto::hub
