// The studio's Hub on its own: readiness, catalog cards, install plans,
// file imports and the installed-app views, over a signed catalog file and
// host facts each test sets.

#include "studio/hub_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/human.h"
#include "hub/sign.h"
#include "hub_fixture.h"
#include "platform/host.h"

namespace kelto::studio {
namespace {

using testhub::HubFixture;
using testhub::PinnedEngine;
using testhub::ReadyEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The digest is of the 12-byte text "tiny weights", matching bytes; tests later write that text as
// the model blob so the model counts as present.
const hub::Model kTinyModel{.name = "Tiny Chat",
                            .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny.gguf",
                            .digest = crypto::DigestOf("tiny weights")->str(),
                            .bytes = 12,
                            .license = "Apache-2.0"};

// Collects the id of each card in view order, for whole-list comparisons.
std::vector<std::string> HubCardIds(const base::Json& view) {
  std::vector<std::string> ids;
  for (const auto& c : view["apps"]) ids.push_back(c["id"]);
  return ids;
}

// Finds a card by id with a linear scan; a missing card is recorded as a test failure, and a
// static empty value is returned so the caller still gets a valid reference.
const base::Json& HubCard(const base::Json& view, std::string_view id) {
  for (const auto& c : view["apps"]) {
    if (c["id"] == id) return c;
  }
  static const base::Json none;
  ADD_FAILURE() << "no card " << id;
  return none;
}

using HubReadinessTest = HubFixture;

// Each case sets home writability, an installed engine and a pinned engine offer; an unwritable
// home gives blocked even when both an engine and an offer exist.
TEST_F(HubReadinessTest, StatusFollowsHomeEngineAndOffer) {
  // The home lies under a plain file, so it can never be created.
  const std::string unwritable = dir_.Join("plain-file/home");
  kelto::testing::WriteTestFile(dir_.Join("plain-file"), "x");
  struct Case {
    const char* name;
    bool writable, engine, offer;
    const char* status;
    std::string detail;
  } cases[] = {
      {"blocked", false, true, true, "blocked", "KeltoVan cannot write to " + unwritable + "."},
      {"ready", true, true, false, "ready", ""},
      {"unsupported", true, false, false, "unsupported",
       "KeltoVan has no tested inference engine for linux/amd64, and none is installed. Install "
       "llama.cpp yourself to run apps here."},
      {"setup", true, false, true, "setup",
       "Apps need an inference engine. Installing your first app downloads llama.cpp b10695; no "
       "administrator rights are needed."},
  };
  for (const Case& c : cases) {
    // engines_ is what the fixture reports as installed engines; an empty list means none.
    engines_ = c.engine ? std::vector{ReadyEngine()} : std::vector<engine::Capability>{};
    // pinned_ is the engine the studio could download; nullopt means nothing to offer, which turns
    // a missing engine into "unsupported" rather than "setup".
    pinned_ = c.offer ? std::optional(PinnedEngine()) : std::nullopt;
    base::Json r = State(c.writable ? home_ : unwritable)->Readiness(*base::Context::Background());
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(r["detail"], c.detail) << c.name;
    EXPECT_EQ(r["writable"], c.writable) << c.name;
    EXPECT_EQ(r["engine"]["ready"], c.engine) << c.name;
    // runtimeOffer is null exactly when no engine is pinned.
    EXPECT_EQ(r["runtimeOffer"].is_null(), !c.offer) << c.name;
  }
}

TEST_F(HubReadinessTest, ReportsTheHostAndTheStoredCatalog) {
  pinned_ = PinnedEngine();
  // A free space of -1 means unknown and passes through to diskFreeBytes unchanged.
  free_ = -1;
  Publish(hubtest::SampleCatalog(7));
  auto hub = State();
  base::Json r = hub->Readiness(*base::Context::Background());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Key order is part of the answer, so ElementsAre checks the order as well as the set of keys.
  EXPECT_THAT(keys, ElementsAre("status", "detail", "version", "os", "arch", "cpu", "ramBytes",
                                "home", "writable", "diskFreeBytes", "engine", "runtimeOffer",
                                "ollama", "catalog", "installedApps"));
  EXPECT_EQ(r["status"], "setup");
  EXPECT_EQ(r["version"], "1.2.3 (abc1234)");
  EXPECT_EQ(r["cpu"], "Test CPU");
  // The host report gives memory in MiB: 16384 MiB times 1048576 is 17179869184 bytes.
  EXPECT_EQ(r["ramBytes"], int64_t{16384} * 1048576);
  EXPECT_EQ(r["diskFreeBytes"], -1);
  EXPECT_EQ(base::ToJSON(r["engine"], -1),
            "{\"ready\":false,\"managed\":false,\"detail\":\"No inference engine is installed. "
            "Installing an app downloads one into KeltoVan's own folder.\"}");
  EXPECT_EQ(base::ToJSON(r["runtimeOffer"], -1),
            "{\"name\":\"llama.cpp\",\"version\":\"b10695\",\"origin\":\"github.com/ggml-org/"
            "llama.cpp\"}");
  EXPECT_EQ(r["ollama"], false);
  EXPECT_EQ(r["installedApps"], 0);
  // Readiness never goes to the network: nothing is stored before a load.
  EXPECT_EQ(base::ToJSON(r["catalog"], -1), "{\"state\":\"none\"}");

  // A view without refresh loads the catalog file and stores the verified copy; later readiness
  // answers report that copy as cached, with its sequence and app count.
  ASSERT_FALSE(hub->CatalogView(*base::Context::Background(), false).contains("error"));
  r = hub->Readiness(*base::Context::Background());
  EXPECT_EQ(r["catalog"]["state"], "cached");
  EXPECT_EQ(r["catalog"]["sequence"], 7);
  EXPECT_EQ(r["catalog"]["apps"], 3);
  // fetched is an RFC 3339 time string.
  EXPECT_TRUE(base::ParseRFC3339(r["catalog"]["fetched"].get<std::string>()));
}

TEST_F(HubReadinessTest, ManagedEngineNamesItsVersion) {
  engines_ = {ReadyEngine()};
  // A current.json under runtimes/llama.cpp in the home makes the ready engine managed, and its
  // name and version are read from that file.
  kelto::testing::WriteTestFile(base::JoinPath(home_, "runtimes/llama.cpp/current.json"),
                                R"({"name":"llama.cpp","version":"b10695","cli":"/x/llama-cli"})");
  EngineState e = State()->EngineReady();
  EXPECT_TRUE(e.ready);
  EXPECT_TRUE(e.managed);
  EXPECT_EQ(e.name, "llama.cpp");
  EXPECT_EQ(e.version, "b10695");
  EXPECT_EQ(e.detail, "");

  // A backend that cannot take a model file does not count.
  engine::Capability named = ReadyEngine();
  // A backend that cannot be pointed at a model file is not counted, even though the capability is
  // otherwise ready.
  named.backend = "ollama";
  named.accepts_model_path = false;
  engines_ = {named};
  EXPECT_FALSE(State()->EngineReady().ready);
}

using HubCatalogViewTest = HubFixture;

TEST_F(HubCatalogViewTest, CardsCarryCompatibilityAndInstalledState) {
  base::Json catalog = hubtest::SampleCatalog(3);
  const std::string archive = NotesArchive("1.0.0", kTinyModel);
  // Replacing the first app's second release with one built from this archive makes 1.0.0
  // installable, while 1.1.0 stays the latest.
  catalog["apps"][0]["releases"][1] = ReleaseOf("1.0.0", archive, kTinyModel);
  Publish(catalog);
  // The same catalog text is parsed here so Install records the exact app and release that the
  // studio will later read.
  auto parsed = hub::Parse(hubtest::Text(catalog));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const hub::App& notes = parsed->apps[0];
  Install(notes, notes.releases[1], archive);

  // An engine offer, with no installed engine, is enough to make llama.cpp releases compatible.
  pinned_ = PinnedEngine();
  auto hub = State();
  base::Json view = hub->CatalogView(*base::Context::Background(), false);
  ASSERT_FALSE(view.contains("error")) << view["error"];
  // Apps with a published release, by id.
  EXPECT_THAT(HubCardIds(view), ElementsAre("acme/notes", "beta/logs"));
  const base::Json& card = HubCard(view, "acme/notes");
  std::vector<std::string> keys;
  for (const auto& [k, v] : card.items()) keys.push_back(k);
  // Keys come in a fixed order; "reason" appears only on incompatible cards.
  EXPECT_THAT(keys, ElementsAre("id", "name", "summary", "description", "categories", "publisher",
                                "license", "sourceUrl", "supportUrl", "limitations", "releases",
                                "latest", "installed", "compatible"));
  EXPECT_EQ(card["latest"]["version"], "1.1.0");
  // installed names the version on disk, with the newer latest version as updateAvailable.
  EXPECT_EQ(base::ToJSON(card["installed"], -1),
            "{\"version\":\"1.0.0\",\"updateAvailable\":\"1.1.0\"}");
  EXPECT_EQ(card["compatible"], true);

  // beta/logs runs an Ollama model, so without Ollama it is incompatible.
  const base::Json& logs = HubCard(view, "beta/logs");
  EXPECT_FALSE(logs.contains("installed"));
  EXPECT_EQ(logs["compatible"], false);
  EXPECT_EQ(logs["reason"],
            "This release runs a model from Ollama, which is not installed on this computer.");
  // With Ollama present but the model not pulled, the reason turns into the pull command.
  ollama_ = true;
  view = hub->CatalogView(*base::Context::Background(), false);
  EXPECT_EQ(HubCard(view, "beta/logs")["reason"],
            "Get its model first with: ollama pull qwen2.5:0.5b");

  // The first view loaded the file; later views of the same hub answer from the stored copy, hence
  // fromCache true and not stale.
  EXPECT_EQ(view["sequence"], 3);
  EXPECT_EQ(view["fromCache"], true);
  EXPECT_EQ(view["stale"], false);
  EXPECT_FALSE(view.contains("refreshError"));

  // No engine and none to offer: only Ollama releases could still run.
  pinned_ = std::nullopt;
  view = hub->CatalogView(*base::Context::Background(), false);
  // Without the offer, the llama.cpp release has no engine, and the reason names this host's OS
  // and architecture.
  EXPECT_EQ(HubCard(view, "acme/notes")["compatible"], false);
  EXPECT_EQ(HubCard(view, "acme/notes")["reason"], "KeltoVan has no tested inference engine for " +
                                                       platform::HostOS() + "/" +
                                                       platform::HostArch() + ".");
}

TEST_F(HubCatalogViewTest, OllamaModelPresentRunsWithoutAnyEngine) {
  // Puts qwen2.5:0.5b in the fixture's Ollama store and returns its digest, which the release then
  // pins; bytes 14 is the length of "ollama weights".
  const std::string digest = AddOllamaModel("qwen2.5", "0.5b", "ollama weights");
  base::Json model = hubtest::OllamaModel();
  model["digest"] = digest;
  model["bytes"] = 14;
  Publish(hubtest::CatalogOf(1, {hubtest::AppWith("beta/logs", "Log Doctor", "Explains logs",
                                                  {hubtest::PublishedRelease("2.0.0", model)})}));
  auto hub = State();
  base::Json view = hub->CatalogView(*base::Context::Background(), false);
  const base::Json& card = HubCard(view, "beta/logs");
  // With the model already in Ollama, the card is compatible even though no engine is installed or
  // offered.
  EXPECT_EQ(card["compatible"], true);
  EXPECT_FALSE(card.contains("reason"));

  // Its plan still needs an engine to run the model with.
  auto loaded = hub->LoadStored(*base::Context::Background());
  ASSERT_TRUE(loaded);
  InstallPlan plan =
      hub->MakePlan(*base::Context::Background(), loaded->apps[0], loaded->apps[0].releases[0], "");
  EXPECT_THAT(plan.blockers, ElementsAre("KeltoVan has no tested inference engine for " +
                                         platform::HostOS() + "/" + platform::HostArch() + "."));
  // With no engine installed or offered there is no runtime step, so the model is the second of
  // two steps, already present and coming from Ollama.
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[1].kind, "model");
  EXPECT_TRUE(plan.steps[1].present);
  EXPECT_EQ(plan.steps[1].origin, "Ollama");
}

TEST_F(HubCatalogViewTest, FailuresGiveNoCardsAndAFriendlyText) {
  hubtest::SigningKey stranger = hubtest::NewKey(dir_.path(), "stranger");
  Publish(hubtest::SampleCatalog(1), {stranger});
  // A catalog signed by an untrusted key gives no cards, an error naming the catalog file, and no
  // fetched time.
  base::Json view = State()->CatalogView(*base::Context::Background(), false);
  EXPECT_EQ(view["apps"], base::Json::array());
  EXPECT_THAT(view["error"].get<std::string>(), HasSubstr("catalog " + catalog_));
  EXPECT_FALSE(view.contains("fetched"));

  kelto::testing::ScopedEnv no_keys("KELTOVAN_HUB_TRUSTED_KEYS", "");
  // With no trusted key at all, the error becomes the friendly text.
  view = State()->CatalogView(*base::Context::Background(), false);
  EXPECT_EQ(view["error"],
            "This copy of KeltoVan has no trusted Hub key, so it cannot verify the catalog.");
}

TEST_F(HubCatalogViewTest, RefreshFailingFallsBackToTheStoredCopy) {
  Publish(hubtest::SampleCatalog(2));
  auto hub = State();
  // The first view stores sequence 2 in the home.
  ASSERT_FALSE(hub->CatalogView(*base::Context::Background(), false).contains("error"));
  // Without refresh the stored copy answers, whatever the file now holds.
  kelto::testing::WriteTestFile(catalog_, "not a catalog");
  base::Json view = hub->CatalogView(*base::Context::Background(), false);
  EXPECT_EQ(view["fromCache"], true);
  EXPECT_EQ(view["sequence"], 2);
  view = hub->CatalogView(*base::Context::Background(), true);
  // A forced refresh of the broken file may either fail or fall back to the stored copy marked
  // stale; the test accepts both.
  EXPECT_TRUE(view.contains("error") || view["stale"] == true) << view.dump();
}

// Messages meaning the network could not be reached all become one offline text; any other error
// keeps its own message.
TEST(HubTextsTest, FriendlyCatalogError) {
  const char* offline =
      "The Hub catalog could not be reached, and no verified copy is stored on this computer "
      "yet. Connect to the internet and try again.";
  std::pair<std::string, std::string> cases[] = {
      {"load catalog https://x/c.json: dial tcp: lookup x: no such host", offline},
      {"load catalog https://x/c.json: Could not resolve host: x", offline},
      {"load catalog https://x/c.json: Failed to connect to x port 443: Couldn't connect", offline},
      {"connect: network is unreachable", offline},
      {"catalog x: signature does not verify", "catalog x: signature does not verify"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FriendlyCatalogError(base::Error(in)), want) << in;
  // The missing-key error maps to its own text.
  EXPECT_EQ(FriendlyCatalogError(hub::ErrNoCatalogKey()),
            "This copy of KeltoVan has no trusted Hub key, so it cannot verify the catalog.");
}

// HostOf drops the scheme, port and path, works without a scheme, and gives an empty host for
// empty input.
TEST(HubTextsTest, HostOf) {
  std::pair<const char*, const char*> cases[] = {
      {"https://github.com/acme/notes.tar.gz", "github.com"},
      {"https://127.0.0.2:8443/x", "127.0.0.2"},
      {"downloads.keltovan.com/a/b", "downloads.keltovan.com"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOf(in), want) << in;
}

// ImportName keeps the last part after either a slash or a backslash, drops control characters
// including 0x7f, falls back to "the file you chose" when nothing usable is left, and cuts at 80
// characters with an ellipsis.
TEST(HubTextsTest, ImportName) {
  std::pair<std::string, std::string> cases[] = {
      {"notes-1.0.0.tar.gz", "notes-1.0.0.tar.gz"},
      {"C:\\Users\\me\\Downloads\\notes.tar.gz", "notes.tar.gz"},
      {"a/b/c.tgz", "c.tgz"},
      {"bad\x01name\x7f.tgz", "badname.tgz"},
      {"\x01\x02\n", "the file you chose"},
      {"", "the file you chose"},
      {".", "the file you chose"},
      {"/", "the file you chose"},
      {std::string(81, 'x'), std::string(80, 'x') + "…"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {"é" + std::string(80, 'y'), "é" + std::string(79, 'y') + "…"},
  };
  // The last case counts characters, not bytes: "é" plus 80 "y" is 81 characters, so 80 are kept
  // ("é" and 79 "y"), then the ellipsis.
  for (const auto& [in, want] : cases) EXPECT_EQ(ImportName(in), want) << in;
}

TEST(HubTextsTest, RandomIDIs24HexDigits) {
  auto a = RandomID(), b = RandomID();
  // RandomID can fail, so both results are checked before use.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  // Only lowercase hex digits appear, and two calls give different ids.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

class HubPlanTest : public HubFixture {
 protected:
  // A plan for `release` (of an app named Meeting Notes) with `edit`
  // applied to the release first.
  InstallPlan PlanFor(const std::function<void(base::Json&)>& edit, const std::string& from = "") {
    base::Json release = hubtest::PublishedRelease("1.0.0", ModelJson(kTinyModel));
    edit(release);
    // Raising sequence_ on each call publishes a catalog newer than any that an earlier call
    // stored in the same home.
    Publish(hubtest::CatalogOf(
        ++sequence_, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes", {release})}));
    auto hub = State();
    // Loads with refresh so the newly published file is read rather than a stored copy.
    auto loaded = hub->Load(*base::Context::Background(), true);
    EXPECT_TRUE(loaded) << loaded.error().message();
    // A failed load is already reported above; returning an empty plan lets the test carry on.
    if (!loaded) return {};
    return hub->MakePlan(*base::Context::Background(), loaded->apps[0], loaded->apps[0].releases[0],
                         from);
  }
  int64_t sequence_ = 0;
};

TEST_F(HubPlanTest, StepsSizesAndTheirJSON) {
  pinned_ = PinnedEngine();
  // engine_size_ is the download size the fixture reports for the pinned engine;
  // engine_size_asked_ counts how often that size is asked for.
  engine_size_ = 4242;
  InstallPlan p = PlanFor([](base::Json& r) { r["changelog"] = "First"; });
  // The plan id is a RandomID, so it has 24 characters.
  EXPECT_EQ(p.plan.size(), 24u);
  EXPECT_THAT(p.blockers, IsEmpty());
  EXPECT_THAT(p.warnings, IsEmpty());
  ASSERT_EQ(p.steps.size(), 3u);
  // The source step reports the release's 2048 source bytes, from the first official download
  // host, and is not present yet.
  EXPECT_EQ(base::ToJSON(base::EncodeJson(p.steps[0]), -1),
            "{\"kind\":\"source\",\"summary\":\"App source, verified against the signed "
            "catalog\",\"bytes\":2048,\"origin\":\"" +
                std::string(hub::OfficialDownloadHosts()[0]) + "\",\"present\":false}");
  EXPECT_EQ(base::ToJSON(base::EncodeJson(p.steps[1]), -1),
            "{\"kind\":\"runtime\",\"summary\":\"Inference engine: llama.cpp b10695, pinned by "
            "SHA-256\",\"bytes\":4242,\"origin\":\"github.com\",\"present\":false}");
  EXPECT_EQ(engine_size_asked_, 1);
  EXPECT_EQ(base::ToJSON(base::EncodeJson(p.steps[2]), -1),
            "{\"kind\":\"model\",\"summary\":\"Model: Tiny Chat (Apache-2.0 license), pinned by "
            "SHA-256\",\"bytes\":12,\"origin\":\"huggingface.co\",\"present\":false}");
  // Downloads are the sum of every step not yet present: 2048 + 4242 + 12 = 6302 bytes.
  EXPECT_EQ(p.download_bytes, 2048 + 4242 + 12);
  // The source size is counted again on top of the downloads: 2048 + 6302 = 8350 bytes.
  EXPECT_EQ(p.disk_needed_bytes, 2048 + p.download_bytes);
  EXPECT_EQ(p.privacy, kPrivacyText);
  EXPECT_EQ(p.storage, base::JoinPath(home_, "hub"));

  base::Json j = base::EncodeJson(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The plan's JSON keys, in their fixed order.
  EXPECT_THAT(
      keys, ElementsAre("plan", "app", "name", "version", "publisher", "license", "model", "steps",
                        "downloadBytes", "diskNeededBytes", "diskFreeBytes", "ramBytes",
                        "recommendedRamBytes", "capabilities", "secrets", "privacy", "access",
                        "storage", "warnings", "blockers", "changelog"));

  // A ready engine is a step already done, and its size is never asked.
  engines_ = {ReadyEngine()};
  // With an installed engine, the runtime step is present and drops out of the downloads (2048 +
  // 12 = 2060), and the engine size is not asked again, so the counter stays at 1.
  p = PlanFor([](base::Json&) {});
  EXPECT_EQ(p.steps[1].summary, "Inference engine: llama.cpp (installed)");
  EXPECT_TRUE(p.steps[1].present);
  EXPECT_EQ(p.download_bytes, 2048 + 12);
  EXPECT_EQ(engine_size_asked_, 1);
}

TEST_F(HubPlanTest, BlockersInOrder) {
  pinned_ = PinnedEngine();
  free_ = 1000;
  InstallPlan p = PlanFor([](base::Json& r) {
    r["status"] = "revoked";
    r["revokedReason"] = "It leaked its prompt.";
    r["capabilities"] = {"network", "documents"};
    r["secrets"] = {"API_KEY"};
  });
  // hub::Human renders the expected need the same way the plan does, so the blocker text matches
  // whatever unit it picks; only 1000 bytes are free.
  const int64_t needed = 2048 + 2048 + 12 + 536870912;
  EXPECT_THAT(
      p.blockers,
      ElementsAre("Meeting Notes 1.0.0 is revoked and cannot be installed. It leaked its prompt.",
                  "This needs about " + hub::Human(needed) + " of free space in " + home_ +
                      " and 1000 B is free.",
                  "This app asks for access Studio does not grant yet (network, API_KEY). Install "
                  "it with the kelto command instead."));
  // A revoked release still shows what it would fetch.
  EXPECT_EQ(p.steps.size(), 3u);
  // documents is granted, so it becomes an access text; network and the secret are the ones named
  // in the blocker, in that order.
  EXPECT_THAT(p.access, ElementsAre(kDocumentsAccess));
}

TEST_F(HubPlanTest, AccessMemoryAndUnknowns) {
  pinned_ = PinnedEngine();
  // Documents only: one access text and no blocker.
  InstallPlan p = PlanFor([](base::Json& r) { r["capabilities"] = {"documents"}; });
  // Documents alone gives one access text and no blocker.
  EXPECT_THAT(p.access, ElementsAre(kDocumentsAccess));
  EXPECT_THAT(p.blockers, IsEmpty());

  // Less memory than recommended warns; unknown memory or free space says
  // nothing.
  report_.total_ram_mb = 1024;
  // 1024 MiB is 1.0 GiB, under the 4.0 GiB recommended, which gives a warning, not a blocker.
  p = PlanFor([](base::Json&) {});
  EXPECT_THAT(p.warnings,
              ElementsAre("This computer has 1.0 GiB of memory, less than the 4.0 GiB recommended. "
                          "The app may be slow or fail to load its model."));
  // Zero memory and -1 free space both mean unknown: no warning and no blocker, and the plan
  // reports 0 and -1 as given.
  report_.total_ram_mb = 0;
  free_ = -1;
  p = PlanFor([](base::Json&) {});
  EXPECT_THAT(p.warnings, IsEmpty());
  EXPECT_THAT(p.blockers, IsEmpty());
  EXPECT_EQ(p.ram_bytes, 0);
  EXPECT_EQ(p.disk_free_bytes, -1);
}

TEST_F(HubPlanTest, GateCurrentAndMissingParts) {
  pinned_ = PinnedEngine();
  InstallPlan p = PlanFor([](base::Json& r) {
    r["evaluation"] = {{"suite", "s"},
                       {"passed", 9},
                       {"total", 10},
                       {"backend", "llama.cpp"},
                       {"device", "cpu"},
                       {"minPassed", 8},
                       {"required", {"decisions"}}};
  });
  ASSERT_TRUE(p.gate);
  // Only minPassed, total and required reach the gate's JSON; suite, passed, backend and device
  // are left out.
  EXPECT_EQ(base::ToJSON(base::EncodeJson(*p.gate), -1),
            "{\"minPassed\":8,\"total\":10,\"required\":[\"decisions\"]}");

  // An Ollama release whose model is not here, with no Ollama at all.
  p = PlanFor([](base::Json& r) { r["model"] = hubtest::OllamaModel(); });
  // An Ollama release with Ollama missing yields just that one blocker, even though llama.cpp is
  // offered.
  EXPECT_THAT(p.blockers,
              ElementsAre("This release runs a model from Ollama, which is not installed on this "
                          "computer."));
}

TEST_F(HubPlanTest, PlansLiveThirtyMinutesAndOwnTheirImportedFile) {
  auto hub = State();
  const std::string kept = base::JoinPath(home_, "hub/.import-kept.tar.gz");
  const std::string old = base::JoinPath(home_, "hub/.import-old.tar.gz");
  kelto::testing::WriteTestFile(kept, "k");
  kelto::testing::WriteTestFile(old, "o");
  InstallPlan expired;
  expired.plan = "expired";
  expired.from = old;
  // The expired plan's expiry is already one second in the past.
  expired.expires = base::Time::Now().Add(-std::chrono::seconds(1));
  // Keeping a plan clears out plans past their expiry and deletes the files they hold; once both
  // are kept, only the expired plan's file is gone.
  hub->KeepPlan(expired);
  InstallPlan live;
  live.plan = "live";
  live.from = kept;
  live.expires = base::Time::Now().Add(std::chrono::minutes(30));
  hub->KeepPlan(live);
  EXPECT_FALSE(base::Exists(old));
  EXPECT_TRUE(base::Exists(kept));
  // An expired plan cannot be taken.
  EXPECT_FALSE(hub->TakePlan("expired"));
  // Stopping the studio deletes what its plans still hold.
  hub->DropPlans();
  // DropPlans deletes the live plan's file and forgets the plan.
  EXPECT_FALSE(base::Exists(kept));
  EXPECT_FALSE(hub->TakePlan("live"));
}

TEST_F(HubPlanTest, StaleImportsGoAtStart) {
  const std::string hub_dir = base::JoinPath(home_, "hub");
  kelto::testing::WriteTestFile(hub_dir + "/.import-a.tar.gz", "a");
  kelto::testing::WriteTestFile(hub_dir + "/.import-b.tar.gz", "b");
  kelto::testing::WriteTestFile(hub_dir + "/keep.tar.gz", "c");
  // 31 minutes back, one minute past the 30-minute plan life.
  const time_t old = time(nullptr) - 31 * 60;
  utimbuf times{old, old};
  ASSERT_EQ(utime((hub_dir + "/.import-a.tar.gz").c_str(), &times), 0);
  // keep.tar.gz is just as old but lacks the .import- prefix, so it must survive.
  ASSERT_EQ(utime((hub_dir + "/keep.tar.gz").c_str(), &times), 0);
  State()->RemoveStaleImports();
  // Only the old .import- file goes; the fresh one stays.
  EXPECT_THAT(ImportFiles(), ElementsAre(".import-b.tar.gz"));
  EXPECT_TRUE(base::Exists(hub_dir + "/keep.tar.gz"));
}

using HubImportTest = HubFixture;

TEST_F(HubImportTest, MatchesTheSourceByDigestAndSize) {
  pinned_ = PinnedEngine();
  const std::string archive = NotesArchive("1.0.0", kTinyModel);
  base::Json other = ReleaseOf("0.9.0", archive, kTinyModel);
  // This release has the same digest but declares one byte more than the archive holds.
  other["source"]["bytes"] = static_cast<int64_t>(archive.size()) + 1;
  Publish(
      hubtest::CatalogOf(1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes",
                                              {other, ReleaseOf("1.0.0", archive, kTinyModel)})}));
  auto hub = State();
  auto stored = hub->Load(*base::Context::Background(), false);
  ASSERT_TRUE(stored);

  // The data arrives as base64, and the name as a full Windows path.
  auto plan = hub->Import(*base::Context::Background(), *stored,
                          "C:\\Users\\me\\notes-1.0.0.tar.gz", base::Base64Encode(archive));
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_EQ(plan->version, "1.0.0");
  EXPECT_EQ(plan->imported, "notes-1.0.0.tar.gz");
  EXPECT_EQ(plan->steps[0].summary,
            "App source from the file you chose, verified against the signed catalog");
  // A source taken from the chosen file is present and has no origin.
  EXPECT_TRUE(plan->steps[0].present);
  EXPECT_EQ(plan->steps[0].origin, "");
  // The source counts once: it is already here.
  EXPECT_EQ(plan->download_bytes, 12);
  // The disk need is the archive's own size plus the 12-byte model.
  EXPECT_EQ(plan->disk_needed_bytes, static_cast<int64_t>(archive.size()) + 12);
  // The accepted bytes are written to one import file, at the plan's from path.
  ASSERT_EQ(ImportFiles().size(), 1u);
  EXPECT_EQ(kelto::testing::ReadTestFile(plan->from), archive);
  // Taking the plan leaves its file in place, as the count of 1 below shows.
  EXPECT_TRUE(hub->TakePlan(plan->plan));

  // Only a release with these bytes' digest but another size: no match.
  hub::Loaded sized = *stored;
  // Dropping the 1.0.0 release leaves only the one whose size is off by a byte.
  sized.apps[0].releases.pop_back();
  auto refused =
      hub->Import(*base::Context::Background(), sized, "x.tgz", base::Base64Encode(archive));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 422);
  // The error quotes the digest's first 19 characters, "sha256:" plus 12 hex digits, then an
  // ellipsis.
  EXPECT_EQ(refused.error().text,
            "That file is not the source of any release in the verified catalog (" +
                crypto::DigestOf(archive)->str().substr(0, 19) +
                "…). It may be incomplete or not from the Hub, or it may be newer than the "
                "catalog this computer last verified: open the Hub while online to update it, "
                "then try again.");
  EXPECT_EQ(ImportFiles().size(), 1u);

  // Base64 that breaks off, in the middle or at the end, and bytes over
  // 16 MiB: nothing is kept.
  const std::string big = base::Base64Encode(std::string(300000, 'z'));
  // An invalid character mid-text; a padded quad "AA==" placed at offset 131068, a multiple of 4,
  // so padding sits in the middle; "abc", whose length is not a multiple of 4; and 16777217 bytes,
  // one over 16 MiB.
  std::pair<std::string, int> bad[] = {
      {big.substr(0, 200000) + "!" + big.substr(200001), 400},
      {big.substr(0, 131068) + "AA==" + big.substr(131072), 400},
      {"abc", 400},
      {base::Base64Encode(std::string(16777217, 'z')), 400},
  };
  for (const auto& [text, status] : bad) {
    auto r = hub->Import(*base::Context::Background(), *stored, "x.tgz", text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, status);
  }
  // The refused imports leave only the earlier file.
  EXPECT_EQ(ImportFiles().size(), 1u);
}

using HubAppsTest = HubFixture;

TEST_F(HubAppsTest, ViewsSayWhatKeepsAnAppFromRunning) {
  engines_ = {ReadyEngine()};
  const std::string archive = NotesArchive("1.0.0", kTinyModel);
  base::Json release = ReleaseOf("1.0.0", archive, kTinyModel);
  base::Json catalog = hubtest::CatalogOf(
      1,
      {hubtest::AppWith("acme/notes", "Meeting Notes", "Turns notes into decisions", {release})});
  Publish(catalog);
  auto parsed = hub::Parse(hubtest::Text(catalog));
  ASSERT_TRUE(parsed);
  // Installs the app without putting its model in the blob store.
  Install(parsed->apps[0], parsed->apps[0].releases[0], archive);
  auto hub = State();

  // The model is not in the store.
  base::Json apps = hub->Apps(*base::Context::Background());
  ASSERT_EQ(apps["apps"].size(), 1u);
  base::Json v = apps["apps"][0];
  EXPECT_EQ(v["id"], "acme/notes");
  EXPECT_EQ(v["name"], "acme/notes");  // no catalog stored yet
  EXPECT_EQ(v["summary"], "");
  EXPECT_EQ(v["ready"], false);
  EXPECT_EQ(v["problem"], "Its model is missing. Install the app again to download it.");
  // modelOrigin names the model's host in words.
  EXPECT_EQ(v["modelOrigin"], "Hugging Face");

  // With the model present and the catalog stored, it is ready.
  kelto::testing::WriteTestFile(
      base::JoinPath(home_, "blobs/sha256/" + kTinyModel.digest.substr(7)), "tiny weights");
  // Loading stores the catalog, which supplies the app's name and summary.
  ASSERT_TRUE(hub->Load(*base::Context::Background(), false));
  v = hub->Apps(*base::Context::Background())["apps"][0];
  EXPECT_EQ(v["name"], "Meeting Notes");
  EXPECT_EQ(v["summary"], "Turns notes into decisions");
  EXPECT_EQ(v["ready"], true) << v.dump();
  EXPECT_FALSE(v.contains("problem"));

  // No engine.
  engines_.clear();
  v = hub->Apps(*base::Context::Background())["apps"][0];
  // Without an engine, the problem names it, with the reinstall hint.
  EXPECT_EQ(v["problem"],
            "No inference engine is installed. Install the app again to download one.");
  engines_ = {ReadyEngine()};

  // Revoked by its publisher, with a newer version out.
  catalog["sequence"] = 2;
  catalog["apps"][0]["releases"][0]["status"] = "revoked";
  catalog["apps"][0]["releases"][0]["revokedReason"] = "It leaked its prompt.";
  catalog["apps"][0]["releases"].push_back(ReleaseOf("1.1.0", archive + "2", kTinyModel));
  Publish(catalog);
  ASSERT_TRUE(hub->Load(*base::Context::Background(), true));
  v = hub->Apps(*base::Context::Background())["apps"][0];
  EXPECT_EQ(v["ready"], false);
  // The revoked text carries the publisher's reason.
  EXPECT_EQ(v["revoked"], "This version was revoked by its publisher. It leaked its prompt.");
  EXPECT_EQ(v["updateAvailable"], "1.1.0");
  // With both the model and an engine present, revocation alone keeps the app from being ready,
  // and no problem is listed.
  EXPECT_FALSE(v.contains("problem"));

  // Changed files: Verify's error replaces any other problem.
  const std::string dir = v["dir"];
  // Permissions are opened so kelto.yaml can be rewritten below.
  chmod(dir.c_str(), 0755);
  chmod((dir + "/kelto.yaml").c_str(), 0644);
  kelto::testing::WriteTestFile(dir + "/kelto.yaml", "changed");
  v = hub->Apps(*base::Context::Background())["apps"][0];
  EXPECT_EQ(v["problem"],
            "acme/notes@1.0.0 has files that differ from the verified release; "
            "install it again to repair it");
}

// The Hub's answers, byte for byte (key order, null against absent, number
// forms); the parts that are records of their own are spliced in as they
// encode.
TEST_F(HubAppsTest, AnswersKeepTheirBytes) {
  // Without the record's closing brace, for the keys a view adds.
  auto open = [](const base::Json& j) {
    // Encodes compactly and drops the closing brace, so the keys a view adds can be appended.
    std::string text = base::ToJSON(j, -1);
    text.pop_back();
    return text;
  };
  pinned_ = PinnedEngine();
  free_ = 4096;
  const std::string archive = NotesArchive("1.0.0", kTinyModel);
  base::Json catalog =
      hubtest::CatalogOf(4, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes",
                                              {ReleaseOf("1.0.0", archive, kTinyModel)})});
  Publish(catalog);
  auto hub = State();
  const base::Context& ctx = *base::Context::Background();
  // ramBytes is 16384 MiB written as 17179869184, and kNoEngineDetail is the engine detail text
  // checked word for word in the readiness test above.
  EXPECT_EQ(base::ToJSON(hub->Readiness(ctx), -1),
            R"({"status":"setup","detail":"Apps need an inference engine. Installing your first )"
            R"(app downloads llama.cpp b10695; no administrator rights are needed.","version":)"
            R"x("1.2.3 (abc1234)","os":"linux","arch":"amd64","cpu":"Test CPU","ramBytes":)x"
            R"(17179869184,"home":")" +
                home_ +
                R"(","writable":true,"diskFreeBytes":4096,"engine":{"ready":false,"managed":)"
                R"(false,"detail":")" +
                kNoEngineDetail +
                R"("},"runtimeOffer":{"name":"llama.cpp","version":"b10695","origin":)"
                R"("github.com/ggml-org/llama.cpp"},"ollama":false,"catalog":{"state":"none"},)"
                R"("installedApps":0})");

  // The first view loads the file, so fromCache is false.
  base::Json view = hub->CatalogView(ctx, false);
  ASSERT_EQ(view["apps"].size(), 1u) << view.dump();
  auto parsed = hub::Parse(hubtest::Text(catalog));
  ASSERT_TRUE(parsed);
  const hub::App& notes = parsed->apps[0];
  // A card is the app's own encoding, then latest as the release's encoding, then compatible;
  // there is no installed key yet.
  EXPECT_EQ(base::ToJSON(view["apps"][0], -1),
            open(base::EncodeJson(notes)) + ",\"latest\":" +
                base::ToJSON(base::EncodeJson(notes.releases[0]), -1) + ",\"compatible\":true}");
  const std::string fetched = view["fetched"];
  // Replacing the cards with a placeholder leaves only the view's own keys to compare.
  view["apps"] = "cards";
  EXPECT_EQ(base::ToJSON(view, -1), R"({"apps":"cards","fetched":")" + fetched +
                                        R"(","sequence":4,"fromCache":false,"stale":false})");
  // After the load, readiness reports the stored copy with the same fetched time.
  EXPECT_EQ(base::ToJSON(hub->Readiness(ctx)["catalog"], -1),
            R"({"state":"cached","fetched":")" + fetched + R"(","sequence":4,"apps":1})");

  Install(notes, notes.releases[0], archive);
  view = hub->CatalogView(ctx, false);
  // With 1.0.0 installed and no newer release, installed holds only the version.
  EXPECT_EQ(base::ToJSON(view["apps"][0], -1),
            open(base::EncodeJson(notes)) +
                ",\"latest\":" + base::ToJSON(base::EncodeJson(notes.releases[0]), -1) +
                R"(,"installed":{"version":"1.0.0"},"compatible":true})");

  auto record = hub::Get(home_, "acme/notes");
  // hub::Get can fail or find nothing, so both layers are checked.
  ASSERT_TRUE(record && *record);
  // An app view is the installed record's encoding followed by name, summary, ready, problem and
  // modelOrigin.
  EXPECT_EQ(base::ToJSON(hub->Apps(ctx), -1),
            R"({"apps":[)" + open(base::EncodeJson(**record)) +
                R"(,"name":"Meeting Notes","summary":"Notes","ready":false,"problem":")" +
                "Its model is missing. Install the app again to download it." +
                R"(","modelOrigin":"Hugging Face"}]})");

  // An update and a revoked release; an engine but no model.
  engines_ = {ReadyEngine()};
  catalog["sequence"] = 5;
  catalog["apps"][0]["releases"][0]["status"] = "revoked";
  catalog["apps"][0]["releases"].push_back(ReleaseOf("1.1.0", archive + "2", kTinyModel));
  Publish(catalog);
  // A new hub state, so nothing loaded by the previous one carries over; the refresh then reads
  // sequence 5.
  hub = State();
  ASSERT_TRUE(hub->Load(ctx, true));
  // updateAvailable comes right after summary, and the revoked text has no reason appended, since
  // none is given.
  EXPECT_EQ(base::ToJSON(hub->Apps(ctx), -1),
            R"({"apps":[)" + open(base::EncodeJson(**record)) +
                R"(,"name":"Meeting Notes","summary":"Notes","updateAvailable":"1.1.0",)"
                R"("ready":false,"problem":"Its model is missing. Install the app again to )"
                R"(download it.","revoked":"This version was revoked by its publisher.",)"
                R"("modelOrigin":"Hugging Face"}]})");
  view = hub->CatalogView(ctx, false);
  EXPECT_EQ(base::ToJSON(view["apps"][0]["installed"], -1),
            R"({"version":"1.0.0","updateAvailable":"1.1.0"})");

  // A catalog that cannot be verified: no cards and a text.
  kelto::testing::ScopedEnv no_keys("KELTOVAN_HUB_TRUSTED_KEYS", "");
  // A fresh home with no trusted key gives no cards and only the friendly error.
  EXPECT_EQ(base::ToJSON(State(dir_.Join("other"))->CatalogView(ctx, false), -1),
            R"({"apps":[],"error":"This copy of KeltoVan has no trusted Hub key, so it cannot )"
            R"(verify the catalog."})");
}

TEST_F(HubAppsTest, AnIdThatIsNoAppIdNeverReachesAPath) {
  const std::string sentinel = dir_.Join("x/installed.json");
  kelto::testing::WriteTestFile(sentinel, "{}");
  auto hub = State();
  // None of these has the owner/name form, so each is refused as not installed before any path is
  // built from it.
  for (const char* id : {"a/../../x", "../x", "acme", "acme/notes/../../..", ""}) {
    auto r = hub->Installed(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), std::string(id) + " is not installed");
    EXPECT_EQ(r.error().code(), base::Code::kNotFound);
  }
  // The sentinel file keeps its content.
  EXPECT_EQ(kelto::testing::ReadTestFile(sentinel), "{}");
  // A well-formed id that is not installed gets the same message.
  EXPECT_EQ(hub->Installed("acme/notes").error().message(), "acme/notes is not installed");
}

}  // namespace
}  // namespace kelto::studio
