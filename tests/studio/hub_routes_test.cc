// The Hub's routes as the studio's router answers them: readiness on the
// real engine probes, the catalog, plans and file imports with hostile
// inputs, and the installed apps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpd/router.h"
#include "hub_fixture.h"
#include "studio/hub_state.h"
#include "studio/routes.h"
#include "studio/shared.h"

namespace kelto::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The digest is of the 13-byte text "route weights", which is why bytes is 13; plans and imports
// report this as the model's size.
const hub::Model kRouteModel{.name = "Tiny Chat",
                             .source = "hf:acme/tiny-chat@" + std::string(40, 'c') + "/tiny.gguf",
                             .digest = crypto::DigestOf("route weights")->str(),
                             .bytes = 13,
                             .license = "Apache-2.0"};

using testhub::HubImportBody;
using testhub::HubRoutes;
using testhub::RouteAnswer;

class HubRoutesTest : public testhub::HubFixture {
 protected:
  // Each call builds a new router over the fixture's catalog file, so environment changes made
  // between calls are seen; an empty home means the fixture's own home_.
  std::unique_ptr<HubRoutes> Routes(std::string home = "") {
    return std::make_unique<HubRoutes>(home.empty() ? home_ : home, catalog_);
  }
  // Publishes acme/notes 1.0.0 with `archive` as its source and stores the
  // verified copy.
  void PublishNotes(const std::string& archive) {
    // The catalog has sequence 1 and a single app whose only release points at the given archive.
    Publish(hubtest::CatalogOf(1, {hubtest::AppWith("acme/notes", "Meeting Notes", "Notes",
                                                    {ReleaseOf("1.0.0", archive, kRouteModel)})}));
  }
};

TEST_F(HubRoutesTest, ReadinessOnTheRealEngines) {
  // The returned directory holds real engine binaries and is put on PATH below, so the probes run
  // real engines rather than fixture capabilities.
  const std::string bin = kelto::testing::PeerLlamaBin();
  ASSERT_FALSE(bin.empty());
  // With both override variables unset and PATH limited to system folders, no engine can be found,
  // so the first answer is "setup": no engine yet, but llama.cpp is offered.
  kelto::testing::ScopedEnv env{{"KELTOVAN_LLAMA_CLI", std::nullopt},
                                {"KELTOVAN_LLAMA_SERVER", std::nullopt},
                                {"PATH", "/usr/bin:/bin"}};
  RouteAnswer r = Routes()->Call("GET", "/api/readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["status"], "setup") << r.body;
  EXPECT_EQ(r.json["runtimeOffer"]["name"], "llama.cpp");
  EXPECT_EQ(r.json["engine"]["ready"], false);
  // Readiness does not load a catalog, so a fresh router reports none stored.
  EXPECT_EQ(base::ToJSON(r.json["catalog"], -1), "{\"state\":\"none\"}");

  // Prepending the engine directory lets the PATH lookup find it; it then counts as ready but not
  // managed.
  env.Set("PATH", bin + ":/usr/bin:/bin");
  r = Routes()->Call("GET", "/api/readiness");
  EXPECT_EQ(r.json["status"], "ready") << r.body;
  EXPECT_EQ(r.json["engine"]["ready"], true);
  EXPECT_EQ(r.json["engine"]["managed"], false);

  // A plain file where a folder must go makes the home under it impossible to create; that is
  // reported as blocked, still with status 200, and free space as unknown (-1).
  kelto::testing::WriteTestFile(dir_.Join("file"), "x");
  r = Routes(dir_.Join("file/home"))->Call("GET", "/api/readiness");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], "blocked");
  EXPECT_EQ(r.json["detail"], "KeltoVan cannot write to " + dir_.Join("file/home") + ".");
  EXPECT_EQ(r.json["diskFreeBytes"], -1);
}

TEST_F(HubRoutesTest, CatalogRefreshOnlyForOne) {
  Publish(hubtest::SampleCatalog(4));
  auto routes = Routes();
  RouteAnswer r = routes->Call("GET", "/api/hub/catalog");
  ASSERT_EQ(r.status, 200);
  // The sample catalog yields two cards; loading it also stores it, so the same router's readiness
  // now reports it cached.
  EXPECT_EQ(r.json["apps"].size(), 2u);
  EXPECT_EQ(routes->Call("GET", "/api/readiness").json["catalog"]["state"], "cached");

  // A catalog that no longer verifies: only "refresh=1" goes for it.
  hubtest::SigningKey stranger = hubtest::NewKey(dir_.path(), "stranger");
  // From here the file is signed by a key the studio does not trust.
  Publish(hubtest::SampleCatalog(5), {stranger});
  // Only the exact value "1" asks for a refresh; "2" is answered from the stored copy of sequence
  // 4 with no error.
  r = routes->Call("GET", "/api/hub/catalog", "", {{"refresh", "2"}});
  EXPECT_EQ(r.json["sequence"], 4);
  EXPECT_EQ(r.json["fromCache"], true);
  EXPECT_FALSE(r.json.contains("error"));
  // A forced refresh that fails verification gives an empty app list and an error naming the
  // catalog file, not the stored cards.
  r = routes->Call("GET", "/api/hub/catalog", "", {{"refresh", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["apps"], base::Json::array());
  EXPECT_THAT(r.json["error"].get<std::string>(), HasSubstr("catalog " + catalog_));
}

TEST_F(HubRoutesTest, Plans) {
  const std::string archive = NotesArchive("1.0.0", kRouteModel);
  auto routes = Routes();
  // No trusted key at all: the friendly text.
  {
    // With the trusted-key list emptied, planning fails with 503 and the friendly text, before any
    // catalog is even published.
    kelto::testing::ScopedEnv no_keys("KELTOVAN_HUB_TRUSTED_KEYS", "");
    RouteAnswer r = routes->Call("POST", "/api/hub/plan", R"({"app":"acme/notes"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json["error"],
              "This copy of KeltoVan has no trusted Hub key, so it cannot verify the catalog.");
  }
  PublishNotes(archive);
  // A null error means only the "invalid request: " prefix is checked, leaving the parser's own
  // wording open.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"app":"acme/none"})", 404,
       "no app \"acme/none\" in the catalog; try `kelto hub search`"},
      {R"({"app":"acme/notes","version":"9.9.9"})", 404, "acme/notes has no release 9.9.9"},
      {R"({"app":"acme/notes","extra":1})", 400, nullptr},
      {"not json", 400, nullptr},
  };
  // Unknown apps and versions are 404 with a hint; an unknown field, or a body that is not JSON,
  // is 400.
  for (const Case& c : cases) {
    RouteAnswer r = routes->Call("POST", "/api/hub/plan", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.error) {
      EXPECT_EQ(r.json["error"], c.error) << c.body;
    } else {
      EXPECT_THAT(r.json["error"].get<std::string>(), ::testing::StartsWith("invalid request: "));
    }
  }
  // Both "latest" and an empty version resolve to the newest release, 1.0.0 here.
  RouteAnswer a =
      routes->Call("POST", "/api/hub/plan", R"({"app":"acme/notes","version":"latest"})");
  RouteAnswer b = routes->Call("POST", "/api/hub/plan", R"({"app":"acme/notes","version":""})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["version"], "1.0.0");
  EXPECT_EQ(a.json["storage"], base::JoinPath(home_, "hub"));
  // A plan made by this route carries neither an expiry nor an imported name in its JSON; imported
  // appears only on plans built from a file.
  EXPECT_FALSE(a.json.contains("expires"));
  EXPECT_FALSE(a.json.contains("imported"));
  // Two plans for one release are two plans.
  EXPECT_NE(a.json["plan"], b.json["plan"]);
}

TEST_F(HubRoutesTest, ImportWithHostileInputs) {
  const std::string archive = NotesArchive("1.0.0", kRouteModel);
  auto routes = Routes();

  // No verified catalog stored: refused before the body is read.
  PublishNotes(archive);
  // The last argument is the announced body length; with no verified catalog stored yet, the route
  // answers 503 before reading anything.
  RouteAnswer r = routes->Call("POST", "/api/hub/import", "", {}, uint64_t{20000000});
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(routes->body_read());
  EXPECT_EQ(r.json["error"],
            "Importing an app needs a verified Hub catalog on this computer. Open the Hub once "
            "while online, then try again.");
  // Loading the catalog through the route stores the verified copy that the import checks below
  // depend on.
  ASSERT_EQ(routes->Call("GET", "/api/hub/catalog").status, 200);

  const std::string too_large = "That file is larger than an app source can be (16 MiB).";
  // A body over its limit, announced or not.
  r = routes->Call("POST", "/api/hub/import", "", {}, uint64_t{22377813});
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(routes->body_read());
  EXPECT_EQ(r.json["error"], too_large);
  // 16 MiB and one byte of data fit the body but not the rule.
  r = routes->Call("POST", "/api/hub/import", HubImportBody("big.tgz", std::string(16777217, 'x')));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], too_large);
  // Bad base64, an unknown "more" field and a JSON array in place of an object each give 400 with
  // the invalid-request prefix.
  for (const char* body : {R"({"name":"a","data":"not base64!"})",
                           R"({"name":"a","data":"","more":true})", R"([1])"}) {
    r = routes->Call("POST", "/api/hub/import", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.json["error"].get<std::string>(), ::testing::StartsWith("invalid request: "))
        << body;
  }
  // None of the refused imports leaves a file behind in the hub folder.
  EXPECT_THAT(ImportFiles(), IsEmpty());

  // The digest of a release with another length: no release.
  r = routes->Call("POST", "/api/hub/import", HubImportBody("x.tgz", archive + "x"));
  // One extra byte changes both digest and size, so no release matches and the answer is 422; the
  // error quotes the start of the file's sha256 digest.
  EXPECT_EQ(r.status, 422);
  EXPECT_THAT(r.json["error"].get<std::string>(),
              ::testing::StartsWith("That file is not the source of any release in the verified "
                                    "catalog (sha256:"));
  EXPECT_THAT(ImportFiles(), IsEmpty());

  // Each given name is shown as its last path part, and a name made only of control characters
  // falls back to "the file you chose".
  struct Named {
    std::string given, shown;
  } names[] = {{"C:\\Users\\me\\notes.tar.gz", "notes.tar.gz"}, {"\x01\x1f", "the file you chose"}};
  for (const Named& n : names) {
    r = routes->Call("POST", "/api/hub/import", HubImportBody(n.given, archive));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["imported"], n.shown);
    EXPECT_EQ(r.json["app"], "acme/notes");
    // The source step is present because the file already supplied it.
    EXPECT_TRUE(r.json["steps"][0]["present"]);
  }
  // Escaped characters in the data are read as JSON reads them.
  const std::string escaped = base::ReplaceAll(HubImportBody("notes.tar.gz", archive), "/", "\\/");
  // Guards that the replacement actually escaped something, so the case tests what it claims.
  ASSERT_NE(escaped.find("\\/"), std::string::npos);
  r = routes->Call("POST", "/api/hub/import", escaped);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["imported"], "notes.tar.gz");
  // Each of the three successful imports keeps its own file, held by the plan it produced.
  EXPECT_EQ(ImportFiles().size(), 3u);
  // Stopping the studio deletes the files its plans still hold.
  routes->Stop();
  EXPECT_THAT(ImportFiles(), IsEmpty());
}

TEST_F(HubRoutesTest, InstalledApps) {
  auto routes = Routes();
  RouteAnswer r = routes->Call("GET", "/api/hub/apps");
  EXPECT_EQ(r.status, 200);
  // The empty list is checked as exact bytes, including the trailing newline.
  EXPECT_EQ(r.body, "{\"apps\":[]}\n");
  // The apps route answers only GET; POST gives 405.
  EXPECT_EQ(routes->Call("POST", "/api/hub/apps").status, 405);
}

}  // namespace
}  // namespace kelto::studio
