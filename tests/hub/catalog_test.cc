/*
 * Exercises the catalog parser and its helpers on small JSON documents built with the shared hub
 * test builders. Parse is fed the sample catalog and edited copies of it, and each test compares
 * the exact error text, which lists every problem found. ErrorOf turns a parse into an empty
 * string on success or into the error text, so each case table holds its expected outcome as one
 * string. OneRelease builds a catalog of one app with one release, lets a case change that release
 * and picks the schema before serialising. The later tests cover version ordering, reference
 * splitting, lookups on a parsed catalog, the model helpers and the URL checks.
 */
#include "hub/catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "hub_testing.h"

namespace kelto::hub {
namespace {

using hubtest::AppWith;
using hubtest::CatalogOf;
using hubtest::HfModel;
using hubtest::OllamaModel;
using hubtest::PublishedRelease;
using hubtest::SampleCatalog;
using hubtest::Text;

// Reduces a parse to its error text, or to the empty string when the text parses, so in every
// table below an empty expectation means the catalog must be accepted.
std::string ErrorOf(std::string_view text) {
  auto c = Parse(text);
  return c ? std::string() : c.error().message();
}

// The catalog of one app whose single release `edit` changes.
base::Json OneRelease(const std::function<void(base::Json&)>& edit, int schema = 4) {
  // The release starts as a published 1.0.0 with an Ollama model. The edit runs before the catalog
  // is assembled, so it can erase keys as well as set them.
  base::Json r = PublishedRelease("1.0.0", OllamaModel());
  edit(r);
  base::Json c = CatalogOf(1, {AppWith("acme/notes", "Notes", "Takes notes", {r})});
  // The schema is set after CatalogOf, so it overrides whatever version the builder wrote. The
  // default of 4 is the newest that SchemaGates shows the parser accepting.
  c["schemaVersion"] = schema;
  return c;
}

// The sample holds three apps. Release 0 of acme/notes lists capabilities as an empty array, and
// given() tells that apart from an absent list, which ListedEvenWhenEmpty shows the parser
// refusing.
TEST(Parse, SampleCatalogReadsBack) {
  auto c = Parse(Text(SampleCatalog(7)));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->sequence, 7);
  ASSERT_EQ(c->apps.size(), 3u);
  const App& notes = c->apps[0];
  EXPECT_EQ(notes.id, "acme/notes");
  EXPECT_EQ(notes.releases[2].evaluation->required, (std::vector<std::string>{"decisions"}));
  EXPECT_TRUE(notes.releases[0].capabilities.given());
  EXPECT_TRUE(notes.releases[0].capabilities.empty());
  EXPECT_EQ(c->apps[1].releases[0].model->source, "ollama:qwen2.5:0.5b");
}

TEST(Parse, SizeLimitCountsTheWholeInput) {
  std::string text = Text(SampleCatalog(1));
  // Padding with spaces up to exactly kMaxCatalogBytes still parses, because trailing white space
  // is allowed. One more byte trips the limit, so the limit is inclusive and counts the padding as
  // well as the JSON value.
  text.resize(kMaxCatalogBytes, ' ');
  EXPECT_EQ(ErrorOf(text), "");
  text.push_back(' ');
  EXPECT_EQ(ErrorOf(text), "catalog is larger than 4194304 bytes");
}

TEST(Parse, DecodingRules) {
  std::string sample = Text(SampleCatalog(1));
  base::Json upper = SampleCatalog(1);
  // Keys are moved to other letter cases, both at the top level and inside an app, and the table
  // expects that to parse, so key matching ignores case.
  upper["SchemaVersion"] = upper["schemaVersion"];
  upper.erase("schemaVersion");
  upper["apps"][0]["RELEASES"] = upper["apps"][0]["releases"];
  upper["apps"][0].erase("releases");
  base::Json unknown = SampleCatalog(1);
  // An unknown key inside a release is refused, and the error path locates it as
  // apps[0].releases[0].
  unknown["apps"][0]["releases"][0]["notes"] = "hi";
  base::Json fraction = SampleCatalog(1);
  fraction["sequence"] = 1.5;
  // As a publisher's tools may write them: 4.0 and 1e0.
  std::string whole_float = sample;
  // The text "schemaVersion": 4, quotes included, is 18 characters long. Inserting at at + 18
  // therefore lands just after the digit and makes it 4.0, which must still be refused as not an
  // integer.
  size_t at = whole_float.find("\"schemaVersion\": 4");
  ASSERT_NE(at, std::string::npos);
  whole_float.insert(at + 18, ".0");
  std::string exponent = sample;
  // In the same way, "sequence": 1 is 13 characters, so the insert at at + 13 turns the value into
  // 1e0, which is refused although it equals a whole number.
  at = exponent.find("\"sequence\": 1");
  ASSERT_NE(at, std::string::npos);
  exponent.insert(at + 13, "e0");
  struct Case {
    std::string name;
    std::string text;
    std::string err;  // "" for a catalog that parses
  } cases[] = {
      {"white space after", sample + " \t\r\n\n", ""},
      {"a second value", sample + "{}", "parse catalog: trailing data"},
      {"a stray letter", sample + "x", "parse catalog: trailing data"},
      {"keys in other cases", Text(upper), ""},
      {"an unknown key", Text(unknown),
       "parse catalog: apps[0].releases[0]: unknown key \"notes\""},
      {"a fraction", Text(fraction), "parse catalog: sequence: expected an integer"},
      {"a whole number with a fraction", whole_float,
       "parse catalog: schemaVersion: expected an integer"},
      {"an exponent", exponent, "parse catalog: sequence: expected an integer"},
      {"not an object", "[]", "parse catalog: expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.err) << c.name;
  // A truncated document gets a detail from the JSON decoder after the prefix, so only the prefix
  // is compared.
  EXPECT_TRUE(ErrorOf("{\"apps\": [").starts_with("parse catalog: invalid JSON: "));
}

TEST(Parse, ListedEvenWhenEmpty) {
  std::string line =
      "invalid catalog:\n  - acme/notes: release 1.0.0: capabilities and secrets must be listed, "
      "even when empty";
  struct Case {
    std::string name;
    std::function<void(base::Json&)> edit;
    std::string err;
  } cases[] = {
      {"both empty", [](base::Json&) {}, ""},
      {"capabilities absent", [](base::Json& r) { r.erase("capabilities"); }, line},
      {"capabilities null", [](base::Json& r) { r["capabilities"] = nullptr; }, line},
      {"secrets absent", [](base::Json& r) { r.erase("secrets"); }, line},
      {"secrets null", [](base::Json& r) { r["secrets"] = nullptr; }, line},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Text(OneRelease(c.edit))), c.err) << c.name;
}

TEST(Parse, SchemaGates) {
  // The gate is a complete evaluation with an empty required list, so the only thing under test is
  // the schema it needs.
  auto gate = [](base::Json& r) {
    r["evaluation"] = {{"suite", "s"},     {"passed", 1},     {"total", 1},
                       {"backend", "cpu"}, {"device", "cpu"}, {"required", base::Json::array()}};
  };
  auto documents = [](base::Json& r) { r["capabilities"] = {"documents"}; };
  auto hf = [](base::Json& r) { r["model"] = HfModel(); };
  std::string prefix = "invalid catalog:\n  - acme/notes@1.0.0";
  // Evaluation gates need schema 3, the documents capability needs schema 4, and Hugging Face
  // models need more than 2. Each check passes once the schema reaches its minimum.
  EXPECT_EQ(ErrorOf(Text(OneRelease(gate, 2))), prefix + ": evaluation gates need schema 3");
  EXPECT_EQ(ErrorOf(Text(OneRelease(gate, 3))), "");
  EXPECT_EQ(ErrorOf(Text(OneRelease(documents, 3))),
            prefix + ": the documents capability needs schema 4");
  EXPECT_EQ(ErrorOf(Text(OneRelease(documents, 4))), "");
  EXPECT_EQ(ErrorOf(Text(OneRelease(hf, 2))),
            prefix + ": a schema 2 catalog lists only Ollama models");
  // A schema outside 2 to 4 is refused by its number. The next case shows that the other schema
  // rules are still reported after it.
  EXPECT_EQ(ErrorOf(Text(OneRelease([](base::Json&) {}, 5))),
            "invalid catalog:\n  - schemaVersion 5 is not supported (this client reads 2 to 4); "
            "update KeltoVan");
  // Out of range, the schema checks still run.
  EXPECT_EQ(ErrorOf(Text(OneRelease(gate, 1))),
            "invalid catalog:\n  - schemaVersion 1 is not supported (this client reads 2 to 4); "
            "update KeltoVan\n  - acme/notes@1.0.0: evaluation gates need schema 3");
}

TEST(Parse, DraftsNeverStand) {
  base::Json draft = {{"version", "2.1.0"},
                      {"status", "draft"},
                      {"capabilities", base::Json::array()},
                      {"secrets", base::Json::array()}};
  base::Json c = SampleCatalog(1);
  // The draft is appended to the second app's releases and is otherwise complete, so its draft
  // status alone is refused. The error names it as id@version.
  c["apps"][1]["releases"].push_back(draft);
  EXPECT_EQ(ErrorOf(Text(c)),
            "invalid catalog:\n  - beta/logs@2.1.0: draft releases do not belong in a published "
            "catalog");
}

// One catalog breaks many rules at once. The expected text fixes both that every problem is
// reported together and their order: catalog-level problems first, then the app's fields, each
// release's fields in rule order, and finally duplicates and the missing-release check for the
// second app.
TEST(Parse, EveryProblemAtOnceInRuleOrder) {
  base::Json bad = PublishedRelease("1.0", OllamaModel());
  bad["status"] = "live";
  bad["published"] = "March";
  bad["source"]["url"] = "http://example.com/a.tar.gz";
  bad["source"]["bytes"] = 0;
  bad["model"]["source"] = "./weights.gguf";
  bad["secrets"] = {"api-key"};
  bad["sample"] = {{"command", "notes"}, {"output", ""}};
  // The second release repeats version 1.0, which adds another semantic-version error and a
  // duplicate-version error. The second app reuses the id and has no releases.
  base::Json app =
      AppWith("acme/notes", " ", "fine", {bad, PublishedRelease("1.0", OllamaModel())});
  app["publisher"] = "other";
  app["categories"] = {"A"};
  app["supportUrl"] = "mailto:";
  // A sequence of 0 gives "sequence must be positive", so 0 counts as invalid.
  base::Json c = CatalogOf(0, {app, AppWith("acme/notes", "Twin", "Same id", {})});
  EXPECT_EQ(ErrorOf(Text(c)),
            "invalid catalog:\n"
            "  - sequence must be positive\n"
            "  - acme/notes: publisher \"other\" must match the id prefix \"acme\"\n"
            "  - acme/notes: name must be 1-60 characters\n"
            "  - acme/notes: category \"A\" is not a lowercase slug\n"
            "  - acme/notes: supportUrl: \"mailto:\" must be an https URL\n"
            "  - acme/notes: release 1.0: version must be semantic (1.2.3)\n"
            "  - acme/notes: release 1.0: status \"live\" must be draft, published, deprecated or "
            "revoked\n"
            "  - acme/notes: release 1.0: published must be YYYY-MM-DD\n"
            "  - acme/notes: release 1.0: secret \"api-key\" must be an UPPER_SNAKE name, never a "
            "value\n"
            "  - acme/notes: release 1.0: source url: \"http://example.com/a.tar.gz\" must be a "
            "plain https URL\n"
            "  - acme/notes: release 1.0: source bytes must be between 1 and 16777216\n"
            "  - acme/notes: release 1.0: model source must be ollama:<name>:<tag> or "
            "hf:<org>/<repo>@<40-hex commit>/<file>.gguf; Hub apps never carry model weights\n"
            "  - acme/notes: release 1.0: sample needs a command and output, together under 8000 "
            "characters\n"
            "  - acme/notes: release 1.0: version must be semantic (1.2.3)\n"
            "  - acme/notes: release 1.0: duplicate version\n"
            "  - duplicate app id acme/notes\n"
            "  - acme/notes: at least one release is required");
}

TEST(Parse, ReleaseLimits) {
  auto sample = [](size_t total) {
    return [total](base::Json& r) {
      // The command "notes" (5 characters) and the input "x" (1) add up to 6. An output of total -
      // 6 characters therefore makes the sample exactly total long: sample(8000) writes 7994 o's
      // and is accepted, while sample(8001) is refused.
      r["sample"] = {{"command", "notes"}, {"input", "x"}, {"output", std::string(total - 6, 'o')}};
    };
  };
  std::string prefix = "invalid catalog:\n  - acme/notes: release 1.0.0: ";
  struct Case {
    std::string name;
    std::function<void(base::Json&)> edit;
    std::string err;
  } cases[] = {
      {"sample of 8000 bytes", sample(8000), ""},
      {"sample of 8001 bytes", sample(8001),
       prefix + "sample needs a command and output, together under 8000 characters"},
      {"failed list that does not add up",
       [](base::Json& r) {
         // Passed 3 of 5 leaves 2 failures, but the failed list names only 1. The lengths must
         // agree, whatever names the list holds.
         r["evaluation"] = {{"suite", "s"},     {"passed", 3},     {"total", 5},
                            {"backend", "cpu"}, {"device", "cpu"}, {"failed", {"a"}}};
       },
       prefix + "evaluation lists 1 failed cases, but 3 of 5 passed"},
      {"gate above the total",
       [](base::Json& r) {
         // A minPassed of 6 is above the total of 5. The allowed range is 0 to total inclusive.
         r["evaluation"] = {{"suite", "s"},     {"passed", 5},     {"total", 5},
                            {"backend", "cpu"}, {"device", "cpu"}, {"minPassed", 6}};
       },
       prefix + "evaluation minPassed must be between 0 and total"},
      {"a Hugging Face model without its size",
       [](base::Json& r) {
         // The size is erased from an otherwise valid Hugging Face model, so the missing size is
         // the only error.
         r["model"] = HfModel();
         r["model"].erase("bytes");
       },
       prefix + "a Hugging Face model needs its size in bytes"},
      {"no memory figure", [](base::Json& r) { r.erase("recommendedRamBytes"); },
       prefix + "recommendedRamBytes must be a measured, positive size"},
      {"an unknown capability", [](base::Json& r) { r["capabilities"] = {"gpu"}; },
       prefix + "capability \"gpu\" is not one of network, storage, documents"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Text(OneRelease(c.edit))), c.err) << c.name;
}

TEST(CompareVersions, OrdersSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.10.0", -1},
      {"1.10.0", "1.2.3", 1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-beta.10", "1.0.0-beta.2", -1},
      {"2.0.0", "2.0.0", 0},
      {"1.0", "1.0.0", -1},
      {"99999999999999999999.0.0", "9.0.0", 1},
      {"1.0.0+build", "1.0.0", 1},
  };
  // These cases fix the ordering rules. Numeric fields compare as numbers, so 1.2.3 sorts below
  // 1.10.0. A pre-release sorts below its release, and its numeric identifiers compare as numbers.
  // A missing patch field sorts lower. A field too large for 64 bits still compares. Build
  // metadata ranks above the bare version.
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(SplitRef, SplitsAtTheLastAt) {
  struct Case {
    const char* ref;
    const char* id;
    const char* version;
  } cases[] = {
      {"acme/notes@1.2.0", "acme/notes", "1.2.0"},
      {"acme/notes", "acme/notes", ""},
      {"@1.0.0", "@1.0.0", ""},
      {"a@b@2.0.0", "a@b", "2.0.0"},
      {"acme/notes@", "acme/notes", ""},
  };
  // The split is at the last @, but only at an @ after the first character. A leading @ leaves the
  // whole text as the id, a trailing @ gives an empty version, and with two @ signs the last one
  // splits.
  for (const auto& c : cases) {
    auto [id, version] = SplitRef(c.ref);
    EXPECT_EQ(id, c.id) << c.ref;
    EXPECT_EQ(version, c.version) << c.ref;
  }
}

TEST(Catalog, Lookups) {
  auto c = Parse(Text(SampleCatalog(1)));
  ASSERT_TRUE(c) << c.error().message();
  auto ids = [](const std::vector<const App*>& apps) {
    std::vector<std::string> out;
    for (const App* a : apps) out.push_back(a->id);
    return out;
  };
  using Ids = std::vector<std::string>;
  // An empty query lists acme/notes and beta/logs but not gamma/old, whose only release is
  // deprecated. The query is trimmed and matched regardless of case, while the category filter
  // must match exactly, so Ops finds nothing.
  EXPECT_EQ(ids(c->Search("", "")), (Ids{"acme/notes", "beta/logs"}));
  EXPECT_EQ(ids(c->Search("  LOG ", "")), (Ids{"beta/logs"}));
  EXPECT_EQ(ids(c->Search("productivity", "")), (Ids{"acme/notes"}));
  EXPECT_EQ(ids(c->Search("", "ops")), (Ids{"beta/logs"}));
  EXPECT_EQ(ids(c->Search("", "Ops")), (Ids{}));
  EXPECT_EQ(ids(c->Search("old", "")), (Ids{}));  // only a deprecated release

  auto notes = c->Find("acme/notes");
  ASSERT_TRUE(notes);
  // Latest and the "latest" alias both give the newest published version, 1.1.0, yet an exact
  // version still reaches a revoked release.
  EXPECT_EQ((*notes)->Latest()->version, "1.1.0");
  EXPECT_EQ((*(*notes)->Release("latest"))->version, "1.1.0");
  EXPECT_EQ((*(*notes)->Release("0.9.0"))->status, "revoked");
  EXPECT_EQ((*notes)->Release("3.0.0").error().message(), "acme/notes has no release 3.0.0");
  auto old = c->Find("gamma/old");
  ASSERT_TRUE(old);
  // gamma/old has no published release, so Latest is null and an empty version fails. Its
  // deprecated 1.0.0 is still reachable by exact version and counts as installable.
  EXPECT_EQ((*old)->Latest(), nullptr);
  EXPECT_EQ((*old)->Release("").error().message(), "gamma/old has no published release");
  EXPECT_TRUE((*(*old)->Release("1.0.0"))->Installable());
  EXPECT_EQ(c->Find("acme/none").error().message(),
            "no app \"acme/none\" in the catalog; try `kelto hub search`");
}

TEST(Catalog, LatestKeepsTheEarlierOfEqualVersions) {
  auto c = Parse(Text(CatalogOf(
      1, {AppWith("acme/notes", "Notes", "Notes", {PublishedRelease("1.0.0", OllamaModel())})})));
  ASSERT_TRUE(c) << c.error().message();
  // The app is copied so that a second, identical release can be added after parsing; Parse itself
  // would refuse the twin.
  App app = c->apps[0];
  app.releases.push_back(app.releases[0]);  // Parse refuses the twin; Latest must still choose
  // Latest must return the address of the first of the two equal versions, not of the later copy.
  EXPECT_EQ(app.Latest(), &app.releases[0]);
}

TEST(Model, Methods) {
  Model ollama{.name = "q", .source = "ollama:qwen2.5:0.5b"};
  // The hf form needs a 40-character hex commit. A single repeated hex digit is enough to satisfy
  // it.
  Model hf{.name = "t", .source = "hf:a/b@" + std::string(40, 'c') + "/m.gguf"};
  EXPECT_TRUE(ollama.IsOllama());
  EXPECT_EQ(ollama.OllamaRef(), "qwen2.5:0.5b");
  EXPECT_EQ(ollama.PullCommand(), "ollama pull qwen2.5:0.5b");
  EXPECT_EQ(ollama.Origin(), "Ollama");
  EXPECT_FALSE(hf.IsOllama());
  // A model that is not from Ollama gives its source unchanged from OllamaRef.
  EXPECT_EQ(hf.OllamaRef(), hf.source);
  EXPECT_EQ(hf.Origin(), "Hugging Face");
}

TEST(CheckDownloadURL, OnlyPlainHttpsOnOfficialHosts) {
  // The hosts come from the lists configured for the build, so the cases hold whatever those lists
  // contain.
  std::string host = OfficialDownloadHosts()[0];
  std::string redirect = RedirectOnlyHosts()[0];
  struct Case {
    std::string url;
    std::string err;
  } cases[] = {
      {"https://" + host + "/a/app-1.0.0.tar.gz", ""},
      {"HTTPS://" + host + "/a.tar.gz", ""},
      {"https://" + host + ":8443/a.tar.gz",
       "host \"" + host + ":8443\" is not an official download host"},
      {"https://" + redirect + "/a.tar.gz",
       "host \"" + redirect + "\" is not an official download host"},
      {"https://example.com/a.tar.gz", "host \"example.com\" is not an official download host"},
      {"http://" + host + "/a.tar.gz",
       "\"http://" + host + "/a.tar.gz\" must be a plain https URL"},
      {"https://" + host + "/a.tar.gz?x=1",
       "\"https://" + host + "/a.tar.gz?x=1\" must be a plain https URL"},
      {"https://" + host + "/a.tar.gz#top",
       "\"https://" + host + "/a.tar.gz#top\" must be a plain https URL"},
      {"https://me@" + host + "/a.tar.gz",
       "\"https://me@" + host + "/a.tar.gz\" must be a plain https URL"},
      {"https://[::1/a.tar.gz", "parse \"https://[::1/a.tar.gz\": missing ']' in host"},
      {"https://" + host + ":x/a",
       "parse \"https://" + host + ":x/a\": invalid port \":x\" after host"},
      {"https://" + host + "/a%zz",
       "parse \"https://" + host + "/a%zz\": invalid URL escape \"%zz\""},
      {"https://" + host + "/a\n",
       "parse \"https://" + host + "/a\\n\": invalid control character in URL"},
  };
  // The cases show these rules. The scheme is matched regardless of case. An explicit port makes
  // the host differ from the listed one. Redirect-only hosts are not download hosts. A query,
  // fragment or user info makes a URL not plain. A malformed URL fails with a parse error before
  // any host check.
  for (const auto& c : cases) {
    auto st = CheckDownloadURL(c.url);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.err) << c.url;
  }
}

TEST(CheckURL, HttpsOrMail) {
  struct Case {
    std::string url;
    Mail mail;
    std::string err;
  } cases[] = {
      {"https://example.com/notes", Mail::kRefused, ""},
      {"HTTPS://Example.com", Mail::kRefused, ""},
      {"mailto:help@acme.example", Mail::kAllowed, ""},
      {"mailto:help@acme.example", Mail::kRefused,
       "\"mailto:help@acme.example\" must be an https URL"},
      {"mailto:", Mail::kAllowed, "\"mailto:\" must be an https URL"},
      {"http://example.com", Mail::kRefused, "\"http://example.com\" must be an https URL"},
      {"https://u:p@example.com", Mail::kRefused,
       "\"https://u:p@example.com\" must be an https URL"},
      {"https:///path", Mail::kRefused, "\"https:///path\" must be an https URL"},
      {":nothing", Mail::kRefused, "parse \":nothing\": missing protocol scheme"},
  };
  // Mail::kAllowed admits a mailto URL with an address, but an empty mailto is refused even then.
  // An https URL with user info or an empty host is refused under either setting.
  for (const auto& c : cases) {
    auto st = CheckURL(c.url, c.mail);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.err) << c.url;
  }
}

}  // namespace
}  // namespace kelto::hub
