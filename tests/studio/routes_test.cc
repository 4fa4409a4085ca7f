// The editor, run, model-test and document routes, answered in process by
// the studio's router, with children of the real kelto binary on the
// stand-in engine (and the real llama.cpp for one model test).

#include "studio/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpd/router.h"
#include "manifest/manifest.h"
#include "platform/process.h"
#include "studio/editor.h"
#include "studio/http.h"
#include "studio/shared.h"
#include "testing/testing.h"

namespace kelto::studio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The outcome of one in-process request: the status is copied from res.status, body holds either
// the plain body or the whole streamed output, and json is filled only for a plain body that
// parses, so a streamed NDJSON answer leaves it as the default value.
struct Reply {
  int status = 0;
  std::string body;
  base::Json json;
  httpd::HttpResponse res;
};

// Each test gets its own temporary home, environment overrides, Shared state and router; no routes
// exist until OpenProject or OpenWorkspace builds root_ and calls AddRoutes, so every test opens
// one of them before its first Call.
class StudioRoutes : public ::testing::Test {
 protected:
  // Points every child the studio starts at the llama-cli and llama-server in testing::FakesDir(),
  // a freshly chosen loopback port, and a TMPDIR inside the test home, so DocumentCollections can
  // check that folder for leftovers. KELTO_FAKE_REPLIES and KELTOVAN_MODEL_DIRS are unset so
  // values from the outer environment cannot reach a test.
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir_.Join("tmp"), 0700));
    ASSERT_TRUE(base::MakeDirs(dir_.Join("home"), 0700));
    // Finding a free port can fail; the test stops here rather than run against a port it does not
    // hold.
    auto port = platform::FreeLoopbackPort();
    ASSERT_TRUE(port);
    const std::string fakes = testing::FakesDir();
    env_.Set("KELTOVAN_HOME", dir_.Join("home"));
    env_.Set("KELTOVAN_LLAMA_CLI", base::JoinPath(fakes, "llama-cli"));
    env_.Set("KELTOVAN_LLAMA_SERVER", base::JoinPath(fakes, "llama-server"));
    env_.Set("KELTOVAN_ADDR", "127.0.0.1:" + std::to_string(*port));
    env_.Set("OLLAMA_HOST", "http://127.0.0.1:9");
    env_.Set("TMPDIR", dir_.Join("tmp"));
    env_.Set("KELTO_FAKE_LOG", dir_.Join("fake.jsonl"));
    env_.Set("KELTO_FAKE_REPLIES", std::nullopt);
    env_.Set("KELTOVAN_MODEL_DIRS", std::nullopt);
    // The store root is the same folder as KELTOVAN_HOME, so the studio and the children it runs
    // read and write one home.
    shared_.store.root = dir_.Join("home");
    shared_.exe = testing::KeltoBin();
    // A cancellable root context: TearDown cancels it, and Request gives each request a context
    // made from it.
    shared_.ctx = base::Context::Background()->WithCancel();
  }
  void TearDown() override { shared_.ctx->Cancel(); }

  // Opens the studio on one project folder, or on a workspace.
  void OpenProject(const std::string& dir) {
    ASSERT_TRUE(base::MakeDirs(dir, 0755));
    root_ = std::make_unique<Project>(shared_, dir);
    AddRoutes();
  }
  // A workspace project is built with an empty folder and shared_.ws set, so each request names
  // its project through the X-Studio-Project header, as WorkspaceProjects shows.
  void OpenWorkspace(const std::string& ws) {
    ASSERT_TRUE(base::MakeDirs(ws, 0755));
    shared_.ws = ws;
    root_ = std::make_unique<Project>(shared_, "");
    AddRoutes();
  }
  // The three route groups share the one router and the one project. A test that opens a second
  // project replaces root_ and router_ before calling this again.
  void AddRoutes() {
    AddEditorRoutes(router_, *root_);
    AddRunRoutes(router_, *root_);
    AddDocsRoutes(router_, *root_);
    // A request over a route's body limit is answered as a 400 with this message, in the same
    // error shape as the other failures.
    router_.OnBodyTooLarge([](const httpd::HttpRequest&, httpd::HttpResponse& res) {
      Fail(res, 400, "invalid request: http: request body too large");
    });
  }

  // Splits the target at the first '?', then the query at each '&', and each pair at its first
  // '='. A pair with no '=' becomes a key with an empty value. For example,
  // "/api/unit?agent=writer" gives the path "/api/unit" and the one param ("agent", "writer"). No
  // percent-decoding is done, so tests pass only plain names.
  httpd::HttpRequest Request(std::string method, std::string target, std::string body = "",
                             httpd::HeaderList headers = {}) {
    httpd::HttpRequest req;
    req.method = std::move(method);
    if (size_t q = target.find('?'); q != std::string::npos) {
      for (const std::string& kv : base::Split(target.substr(q + 1), "&")) {
        size_t eq = kv.find('=');
        req.params.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      }
      target.resize(q);
    }
    req.path = std::move(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    // Each request gets its own child context, so a test can cancel one request, as
    // AnAbandonedRunLeavesNoChildAndFreesTheStudio does, without cancelling the fixture's context.
    req.ctx = shared_.ctx->WithCancel();
    return req;
  }

  // Answers a request, leaving a streamed body to the caller.
  Reply Open(httpd::HttpRequest& req) {
    Reply r;
    uint64_t limit = 0;
    if (router_.Admit(req, r.res, &limit)) {
      // A body over the limit is cut to limit + 1 bytes. That is still larger than the limit, so
      // it is still refused, without passing the whole oversized body on.
      if (req.body.size() > limit) req.body.resize(limit + 1);
      router_.Dispatch(req, r.res);
    }
    r.status = r.res.status;
    return r;
  }
  // Answers a request; a streamed answer is read whole into `body`.
  Reply Call(httpd::HttpRequest req) {
    Reply r = Open(req);
    if (r.res.stream) {
      base::StringSink sink;
      r.res.stream(sink, *req.ctx);
      r.body = sink.data();
    } else {
      r.body = r.res.body;
      if (auto j = base::ParseJSON(r.body)) r.json = std::move(*j);
    }
    return r;
  }
  Reply Call(std::string method, std::string target, std::string body = "",
             httpd::HeaderList headers = {}) {
    return Call(Request(std::move(method), std::move(target), std::move(body), std::move(headers)));
  }

  // Runs the kelto binary itself, so a test can check what the routes wrote by using the
  // command-line tool rather than the studio.
  testing::CmdResult Kelto(const std::vector<std::string>& args) {
    return testing::RunKelto(args, {}, {}, dir_.path());
  }

  // A project of two agents on the stand-in, each taking `delay_ms` to
  // answer.
  // Agent b answers only once `hold_b` exists, when it is given.
  std::string TwoAgentProject(int delay_ms, const std::string& hold_b = "") {
    const std::string proj = dir_.Join("proj");
    const std::string body = testing::ChatUnitBody(testing::PeerTinyModel());
    testing::WriteUnit(proj + "/agents/a", "a", "1.0.0", body);
    testing::WriteUnit(proj + "/agents/b", "b", "1.0.0", body);
    testing::WriteTestFile(proj + "/kelto-compose.yaml",
                           "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: ab\n"
                           "version: 0.1.0\nagents:\n  a: {unit: ./agents/a}\n"
                           "  b: {unit: ./agents/b}\nrouting:\n  - {from: a, to: b}\n");
    base::Json rules = base::Json::array();
    // b's prompt is a's answer.
    if (!hold_b.empty())
      rules.push_back({{"match", "fine"}, {"text", "done"}, {"hold_file", hold_b}});
    rules.push_back({{"text", "fine"}, {"delay_ms", delay_ms}});
    // The rules reach the children through the environment as compact JSON (indent -1), so they
    // must be set before the run starts the children.
    env_.Set("KELTO_FAKE_REPLIES", base::ToJSON(base::Json{{"replies", rules}}, -1));
    return proj;
  }

  // Lines of a streamed answer.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out = base::Split(text, "\n");
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  // The argv of every one-shot run of the stand-in so far.
  std::vector<base::Json> FakeRuns() {
    std::vector<base::Json> out;
    auto text = base::ReadFileLimited(dir_.Join("fake.jsonl"), 1 << 24);
    for (const auto& line : base::Split(text.value_or(""), "\n")) {
      if (auto j = base::ParseJSON(line); j && j->contains("argv")) out.push_back((*j)["argv"]);
    }
    return out;
  }

  // Members are destroyed in reverse order: router_ goes before root_, whose project the
  // registered routes refer to, and both go before shared_ and the environment they read.
  testing::TempHome dir_;
  testing::ScopedEnv env_;
  Shared shared_;
  std::unique_ptr<Project> root_;
  httpd::Router router_;
};

// ---------------------------------------------------------------- project files

TEST_F(StudioRoutes, ProjectFilesSavesAndBackup) {
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  Reply r = Call("GET", "/api/project");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["exists"], false);
  EXPECT_EQ(r.json["yaml"], "");
  EXPECT_EQ(r.json["has_comments"], false);
  EXPECT_EQ(r.json["layout"], base::Json::object());
  EXPECT_EQ(r.json["dir"], proj);
  EXPECT_EQ(r.json["name"], "p");
  EXPECT_EQ(r.json["file"], "kelto-compose.yaml");
  EXPECT_TRUE(r.json["model_dirs"].is_null());

  // Saving to a missing file makes no backup, and saving the exact text again makes none either.
  ASSERT_EQ(Call("PUT", "/api/workflow", R"({"yaml":"# one\nname: a\n"})").status, 200);
  EXPECT_FALSE(base::Exists(proj + "/kelto-compose.yaml.bak"));
  ASSERT_EQ(Call("PUT", "/api/workflow", R"({"yaml":"# one\nname: a\n"})").status, 200);
  EXPECT_FALSE(base::Exists(proj + "/kelto-compose.yaml.bak"));
  ASSERT_EQ(Call("PUT", "/api/workflow", R"({"yaml":"name: b\n"})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/workflow", R"({"yaml":"name: c\n"})").status, 200);
  // After two further saves the backup still holds the first text, not "name: b\n", the text the
  // last save replaced.
  EXPECT_EQ(testing::ReadTestFile(proj + "/kelto-compose.yaml.bak"), "# one\nname: a\n");
  EXPECT_EQ(testing::ReadTestFile(proj + "/kelto-compose.yaml"), "name: c\n");

  testing::WriteTestFile(proj + "/kelto-compose.yaml", "# note\nname: c\n");
  // A studio.json that is not JSON makes the layout an empty object, not an error for the whole
  // project answer.
  testing::WriteTestFile(proj + "/.keltovan/studio.json", "{not json");
  r = Call("GET", "/api/project");
  EXPECT_EQ(r.json["exists"], true);
  EXPECT_EQ(r.json["has_comments"], true);
  EXPECT_EQ(r.json["layout"], base::Json::object());

  // Layouts: kept as sent; too large or not whole JSON refused.
  ASSERT_EQ(Call("PUT", "/api/layout", R"({"a":{"x":1,"y":2}})").status, 200);
  EXPECT_EQ(Call("GET", "/api/project").json["layout"],
            base::Json::parse(R"({"a":{"x":1,"y":2}})"));
  // Two quotes around 262143 x's give 262145 bytes, one over the 262144-byte limit. The later save
  // of big.substr(0, 262143) plus a quote is exactly 262144 bytes and is accepted.
  std::string big = "\"" + std::string(262143, 'x') + "\"";
  ASSERT_EQ(big.size(), 262145u);
  // An oversized layout and a truncated one get the same 400 message.
  for (const std::string& bad : {big, std::string(R"({"a":)")}) {
    r = Call("PUT", "/api/layout", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["error"], "layout must be JSON of at most 262144 bytes");
  }
  EXPECT_EQ(Call("PUT", "/api/layout", big.substr(0, 262143) + "\"").status, 200);

  // A symbolic link is never followed.
  ASSERT_TRUE(base::RemoveFile(proj + "/kelto-compose.yaml"));
  ASSERT_TRUE(base::Symlink(dir_.Join("elsewhere.yaml"), proj + "/kelto-compose.yaml"));
  r = Call("GET", "/api/project");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "kelto-compose.yaml is a symbolic link");
  EXPECT_EQ(Call("PUT", "/api/workflow", R"({"yaml":"x"})").status, 400);
  EXPECT_FALSE(base::Exists(dir_.Join("elsewhere.yaml")));
}

// A save carries the version of the file it replaces as the page read it;
// a file changed elsewhere since is refused, never overwritten. A save
// without a version is not checked.
TEST_F(StudioRoutes, SavesOfAFileChangedElsewhereAreRefused) {
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  const std::string workflow = proj + "/kelto-compose.yaml";
  const std::string changed =
      "kelto-compose.yaml changed elsewhere since Studio read it; reload to see it as it is now";
  Reply r = Call("GET", "/api/project");
  ASSERT_EQ(r.json["version"], "");
  r = Call("PUT", "/api/workflow", R"({"yaml":"name: a\n","version":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string v1 = r.json["version"];
  EXPECT_THAT(v1, StartsWith("sha256:"));
  EXPECT_EQ(Call("GET", "/api/project").json["version"], v1);

  // Another tab that read the missing file, then one that read it before
  // an editor changed it.
  r = Call("PUT", "/api/workflow", R"({"yaml":"name: b\n","version":""})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"], changed);
  testing::WriteTestFile(workflow, "name: edited\n");
  r = Call("PUT", "/api/workflow",
           base::ToJSON(base::Json{{"yaml", "name: c\n"}, {"version", v1}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(testing::ReadTestFile(workflow), "name: edited\n");
  EXPECT_FALSE(base::Exists(workflow + ".bak"));
  // Sending the version read after the outside edit is accepted. A save that names no version at
  // all is accepted without a check.
  const std::string v2 = Call("GET", "/api/project").json["version"];
  r = Call("PUT", "/api/workflow",
           base::ToJSON(base::Json{{"yaml", "name: c\n"}, {"version", v2}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testing::ReadTestFile(workflow), "name: c\n");
  EXPECT_EQ(Call("PUT", "/api/workflow", R"({"yaml":"name: d\n"})").status, 200);

  // The same for an agent's unit file.
  r = Call("GET", "/api/unit?agent=writer");
  // A unit with no file answers no version key at all, unlike the workflow's empty string.
  ASSERT_FALSE(r.json.contains("version"));  // no file
  r = Call("PUT", "/api/unit?agent=writer", R"({"prompt":"Be brief.","version":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string u1 = r.json["version"];
  EXPECT_EQ(Call("GET", "/api/unit?agent=writer").json["version"], u1);
  const std::string unit = proj + "/agents/writer/kelto.yaml";
  const std::string by_hand = testing::ReadTestFile(unit) + "# changed by hand\n";
  testing::WriteTestFile(unit, by_hand);
  r = Call("PUT", "/api/unit?agent=writer",
           base::ToJSON(base::Json{{"prompt", "Be long."}, {"version", u1}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"],
            "agents/writer/kelto.yaml changed elsewhere since Studio read it; reload to see it as "
            "it is now");
  EXPECT_EQ(testing::ReadTestFile(unit), by_hand);
  // A page that makes a unit sends the version of no file: one made
  // meanwhile elsewhere stays.
  r = Call("PUT", "/api/unit?agent=writer", R"({"prompt":"","version":""})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(testing::ReadTestFile(unit), by_hand);
  // A version for a unit that does not exist is refused before anything is made: not even the
  // agent's folder is created.
  r = Call("PUT", "/api/unit?agent=fresh", R"({"prompt":"x","version":"sha256:00"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(base::Exists(proj + "/agents/fresh"));
}

// Two tabs that read one version both save the same text (as Run does on
// a hand-written workflow): the second changes nothing, so it is accepted
// whatever version it names, and answers the file's version. The same for
// a unit edit that leaves the file as it is.
TEST_F(StudioRoutes, ASaveOfTheTextTheFileHoldsIsAcceptedAtAnyVersion) {
  // The file starts out written by hand, so the first save replaces different text and backs it
  // up. The second save names the now-stale v0 but carries the same text, so it is accepted.
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  const std::string workflow = proj + "/kelto-compose.yaml";
  testing::WriteTestFile(workflow, "# by hand\nname: a\n");
  const std::string v0 = Call("GET", "/api/project").json["version"];
  Reply first = Call("PUT", "/api/workflow",
                     base::ToJSON(base::Json{{"yaml", "name: a\n"}, {"version", v0}}));
  ASSERT_EQ(first.status, 200) << first.body;
  Reply second = Call("PUT", "/api/workflow",
                      base::ToJSON(base::Json{{"yaml", "name: a\n"}, {"version", v0}}));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json["version"], first.json["version"]);
  // The backup holds the hand-written text the first save replaced.
  EXPECT_EQ(testing::ReadTestFile(workflow + ".bak"), "# by hand\nname: a\n");
  // A different text at that version is still refused.
  EXPECT_EQ(
      Call("PUT", "/api/workflow", base::ToJSON(base::Json{{"yaml", "name: b\n"}, {"version", v0}}))
          .status,
      409);
  EXPECT_EQ(testing::ReadTestFile(workflow), "name: a\n");

  Reply made = Call("PUT", "/api/unit?agent=writer", R"({"prompt":"Be brief.","version":""})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string unit = proj + "/agents/writer/kelto.yaml";
  const std::string saved = testing::ReadTestFile(unit);
  // Both bodies repeat the saved prompt, one with the empty version and one with a version of no
  // file. Each is accepted and answers the unchanged file's version.
  for (const char* body : {R"({"prompt":"Be brief.","version":""})",
                           R"({"prompt":"Be brief.","version":"sha256:00"})"}) {
    Reply r = Call("PUT", "/api/unit?agent=writer", body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    EXPECT_EQ(r.json["version"], made.json["version"]) << body;
  }
  // A different prompt with the empty version is refused, and the file stays as saved.
  EXPECT_EQ(Call("PUT", "/api/unit?agent=writer", R"({"prompt":"Be long.","version":""})").status,
            409);
  EXPECT_EQ(testing::ReadTestFile(unit), saved);
}

// A page going away sends the workflow itself, written as /api/render
// writes it, in one version-checked request.
TEST_F(StudioRoutes, AWorkflowSavedAsItsSpecIsRenderedAndChecked) {
  // The spec is rendered first so the bytes the save writes can be compared with the render's
  // yaml.
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  const std::string spec =
      R"({"name": "pair", "version": "0.1.0", "description": "Saved on the way out",)"
      R"( "agents": {"writer": {"unit": "./agents/writer"}}})";
  Reply rendered = Call("POST", "/api/render", R"({"spec": )" + spec + "}");
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  Reply r = Call("PUT", "/api/workflow", R"({"version": "", "spec": )" + spec + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testing::ReadTestFile(proj + "/kelto-compose.yaml"), rendered.json["yaml"]);
  EXPECT_EQ(r.json["version"], Call("GET", "/api/project").json["version"]);
  // Version "" is refused once the file exists, even for a spec.
  r = Call("PUT", "/api/workflow", R"({"version": "", "spec": {"name": "other", "agents": {}}})");
  EXPECT_EQ(r.status, 409);
  // The spec has an unknown key, "colour", so it fails as an invalid workflow, and the file still
  // holds the earlier rendering.
  r = Call("PUT", "/api/workflow", R"({"spec": {"agents": {"a": {"colour": "blue"}}}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.json["error"].get<std::string>(), StartsWith("invalid workflow: "));
  EXPECT_EQ(testing::ReadTestFile(proj + "/kelto-compose.yaml"), rendered.json["yaml"]);
}

// Agent names are at most 64 characters: a longer one is refused by name.
TEST_F(StudioRoutes, RenderRefusesAgentNamesLongerThan64Characters) {
  // Checks the 64-character limit on agent names at its boundary.
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  auto render = [&](const std::string& name) {
    return Call("POST", "/api/render",
                base::ToJSON(base::Json{{"spec", {{"agents", {{name, {{"unit", "./u"}}}}}}}}));
  };
  EXPECT_EQ(render(std::string(64, 'a')).status, 200);
  // "é" is two bytes in UTF-8, so this name is 65 bytes but 64 characters and is accepted: the
  // limit counts characters, not bytes.
  EXPECT_EQ(render(std::string(63, 'a') + "é").status, 200);
  Reply r = render(std::string(65, 'b'));
  EXPECT_EQ(r.status, 400);
  // The refused name is shown by its first 24 characters followed by an ellipsis.
  EXPECT_EQ(r.json["error"], "the agent name \"" + std::string(24, 'b') +
                                 "…\" is longer than 64 characters; give it a shorter one");
}

// Checks that a rendered workflow validates with the command-line tool and parses back to the same
// spec.
TEST_F(StudioRoutes, RenderedWorkflowValidates) {
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  Reply rendered = Call("POST", "/api/render", R"({"spec": {"name": "pair", "version": "0.1.0",
      "agents": {"writer": {"unit": "./agents/writer"}, "critic": {"unit": "./agents/critic"}},
      "routing": [{"from": "writer", "to": "critic"}]}})");
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  // The render answers the yaml, the agent order following the routing, and an empty list of
  // diagnostics, but not the spec itself.
  EXPECT_FALSE(rendered.json.contains("spec"));
  EXPECT_EQ(rendered.json["order"], base::Json::array({"writer", "critic"}));
  EXPECT_EQ(rendered.json["diagnostics"], base::Json::array());
  base::Json save = {{"yaml", rendered.json["yaml"]}};
  ASSERT_EQ(Call("PUT", "/api/workflow", base::ToJSON(save)).status, 200);
  // The command-line validator checks the saved file independently of the studio's own parser.
  auto v = Kelto({"compose", "validate", "-f", proj});
  EXPECT_EQ(v.status, 0) << v.out << v.err;

  // Parsing the rendered yaml gives back the unit reference and the same order.
  Reply parsed = Call("POST", "/api/parse", base::ToJSON(save));
  ASSERT_EQ(parsed.status, 200);
  EXPECT_EQ(parsed.json["spec"]["agents"]["critic"]["unit"], "./agents/critic");
  EXPECT_EQ(parsed.json["order"], base::Json::array({"writer", "critic"}));

  // A spec with an unknown hardware field is refused as an invalid workflow.
  Reply bad = Call("POST", "/api/render",
                   R"({"spec": {"agents": {"a": {"unit": "u", "hardware": {"gpu": true}}}}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.json["error"].get<std::string>(), StartsWith("invalid workflow: "));
}

// ---------------------------------------------------------------- units

TEST_F(StudioRoutes, Units) {
  // Covers reading and writing a unit: defaults, creation, the name rules and units the editor
  // will not rewrite.
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  Reply r = Call("GET", "/api/unit?agent=writer");
  ASSERT_EQ(r.status, 200);
  // Compared as compact bytes, so the key order and the default prefer list ["cpu"] are checked
  // too.
  EXPECT_EQ(base::ToJSON(r.json, -1),
            R"({"exists":false,"editable":true,"ref":"./agents/writer","prompt":"",)"
            R"("model":"","context":0,"prefer":["cpu"]})");
  // Creating a unit with no model still writes a manifest that loads, with the model source
  // written as "choose-a-model" and the name taken from the agent.
  r = Call("PUT", "/api/unit?agent=writer", R"({"prompt":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["model"], "");
  EXPECT_EQ(r.json["exists"], true);
  auto m = manifest::Load(proj + "/agents/writer");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->models[0].source, "choose-a-model");
  EXPECT_EQ(m->name, "writer");

  // Spaces around the model path are trimmed before it is stored, and a GET answers exactly what
  // the PUT did.
  r = Call("PUT", "/api/unit?agent=writer", R"({"model":"  /m/a.gguf  ","context":4096})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["model"], "/m/a.gguf");
  EXPECT_EQ(r.json["context"], 4096);
  EXPECT_EQ(Call("GET", "/api/unit?agent=writer").json, r.json);

  // The first three cases fail on the agent name: a hyphen, 65 characters, and no agent param at
  // all. The last two fail on the context value.
  const std::string long_name(65, 'a');
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/unit?agent=fact-checker", "", 400,
       "agent must be a name like writer or fact_checker"},
      {"GET", "/api/unit?agent=" + long_name, "", 400,
       "agent must be a name like writer or fact_checker"},
      {"GET", "/api/unit", "", 400, "agent must be a name like writer or fact_checker"},
      {"PUT", "/api/unit?agent=writer", R"({"context":-1})", 400, "context cannot be negative"},
      {"PUT", "/api/unit?agent=writer", R"({"context":"x"})", 400,
       "invalid request: context: expected an integer"},
  };
  for (const auto& c : cases) {
    r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.json["error"], c.error) << c.target;
  }
  // 64 characters is the longest agent name accepted, the boundary just below the 65-character
  // case above.
  EXPECT_EQ(Call("PUT", "/api/unit?agent=" + std::string(64, 'a'), "{}").status, 200);

  // A unit that lists two models is refused for editing (409), while a unit that does not parse
  // can still be read but is marked not editable.
  testing::WriteTestFile(proj + "/agents/two/kelto.yaml",
                         "apiVersion: keltovan-spec/v1\nname: two\nversion: 1.0.0\nmodels:\n"
                         "  - {id: a, source: /m/a.gguf}\n  - {id: b, source: /m/b.gguf}\n");
  testing::WriteTestFile(proj + "/agents/broken/kelto.yaml", "apiVersion: [\n");
  r = Call("PUT", "/api/unit?agent=two", R"({"prompt":"x"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"],
            "this unit selects among several models; edit its models in your editor");
  r = Call("GET", "/api/unit?agent=broken");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["editable"], false);
  EXPECT_THAT(r.json["reason"].get<std::string>(), StartsWith("this unit file has problems: "));
  r = Call("PUT", "/api/unit?agent=broken", R"({"prompt":"x"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(r.json["error"].get<std::string>(),
              StartsWith("this unit file has problems, so Studio will not rewrite it: "));
  // The refused save leaves the broken file byte for byte as it was.
  EXPECT_EQ(testing::ReadTestFile(proj + "/agents/broken/kelto.yaml"), "apiVersion: [\n");
}

// ---------------------------------------------------------------- workspace and settings

TEST_F(StudioRoutes, WorkspaceProjects) {
  // Covers project selection in a workspace through the X-Studio-Project header.
  const std::string ws = dir_.Join("ws");
  OpenWorkspace(ws);
  Reply r = Call("GET", "/api/workspace");
  EXPECT_EQ(base::ToJSON(r.json, -1), R"({"workspace":true,"root":")" + ws + R"(","projects":[]})");
  r = Call("GET", "/api/project");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["error"], "choose a project first");
  // A header naming a nested path such as "a/b" is treated like no header at all.
  r = Call("GET", "/api/project", "", {{"X-Studio-Project", "a/b"}});
  EXPECT_EQ(r.json["error"], "choose a project first");

  // Creating a project answers 201. A second one with the same name gets 409, and a name with a
  // leading space gets 400.
  r = Call("POST", "/api/workspace/new", R"({"name":"alpha"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(base::ToJSON(r.json, -1), R"({"name":"alpha"})");
  r = Call("POST", "/api/workspace/new", R"({"name":"alpha"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"], "there is already a project called alpha");
  EXPECT_EQ(Call("POST", "/api/workspace/new", R"({"name":" beta"})").status, 400);

  // A linked folder inside the workspace is not taken as a project, even though it points at a
  // real one.
  ASSERT_TRUE(base::Symlink(ws + "/alpha", ws + "/linked"));
  r = Call("GET", "/api/project", "", {{"X-Studio-Project", "linked"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["error"], "there is no project called linked");

  r = Call("PUT", "/api/workflow", R"({"yaml":"name: x\n"})", {{"X-Studio-Project", "alpha"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing::ReadTestFile(ws + "/alpha/kelto-compose.yaml"), "name: x\n");
  r = Call("GET", "/api/project", "", {{"X-Studio-Project", "alpha"}});
  EXPECT_EQ(r.json["dir"], ws + "/alpha");
  EXPECT_EQ(r.json["yaml"], "name: x\n");
  // The workspace listing includes alpha once it holds a workflow file.
  r = Call("GET", "/api/workspace");
  ASSERT_EQ(r.json["projects"].size(), 1u) << r.body;
  EXPECT_EQ(r.json["projects"][0]["name"], "alpha");
  EXPECT_EQ(r.json["projects"][0]["has_workflow"], true);
}

TEST_F(StudioRoutes, SingleProjectHasNoWorkspace) {
  OpenProject(dir_.Join("p"));
  EXPECT_EQ(base::ToJSON(Call("GET", "/api/workspace").json, -1), R"({"workspace":false})");
  Reply r = Call("POST", "/api/workspace/new", R"({"name":"alpha"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "this editor was opened on one folder, not a workspace");
}

// Checks that model folders must be absolute and must be folders. A refused setting writes no
// studio.json.
TEST_F(StudioRoutes, Settings) {
  OpenProject(dir_.Join("p"));
  testing::WriteTestFile(dir_.Join("file"), "x");
  // The same folder seventeen times is refused, along with a relative path and a path to a file.
  std::vector<std::string> seventeen(17, dir_.path());
  for (const base::Json& dirs : {base::Json(seventeen), base::Json::array({"rel/dir"}),
                                 base::Json::array({dir_.Join("file")})}) {
    Reply r = Call("PUT", "/api/settings", base::ToJSON(base::Json{{"model_dirs", dirs}}));
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_FALSE(base::Exists(dir_.Join("home/studio.json")));
  Reply r = Call("PUT", "/api/settings", R"({"model_dirs":[]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(base::ToJSON(r.json, -1), R"({"model_dirs":[]})");
  EXPECT_EQ(testing::ReadTestFile(dir_.Join("home/studio.json")), R"({"model_dirs":[]})");
  // Stored paths are cleaned: "/./tmp/" under the test home is answered as dir_.Join("tmp").
  r = Call("PUT", "/api/settings",
           base::ToJSON(base::Json{{"model_dirs", {dir_.path() + "/./tmp/"}}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Call("GET", "/api/project").json["model_dirs"], base::Json::array({dir_.Join("tmp")}));
  // A file changed by hand to hold a relative folder is malformed: none of
  // its folders is listed (nor scanned).
  testing::WriteTestFile(dir_.Join("home/studio.json"),
                         R"({"model_dirs":[")" + dir_.Join("tmp") + R"(","models"]})");
  EXPECT_TRUE(Call("GET", "/api/project").json["model_dirs"].is_null());
}

// The editor's answers, byte for byte: key order, null against [] and
// absent, as the page reads them.
TEST_F(StudioRoutes, EditorAnswersKeepTheirBytes) {
  // Expected versions come from FileVersion, so these checks follow however it hashes the text.
  const std::string proj = dir_.Join("p");
  OpenProject(proj);
  auto version = [](const std::string& text) { return FileVersion(text); };
  Reply r = Call("GET", "/api/project");
  EXPECT_EQ(r.body, R"({"dir":")" + proj +
                        R"(","name":"p","file":"kelto-compose.yaml","exists":false,"yaml":"",)"
                        R"("version":"","has_comments":false,"layout":{},"model_dirs":null,)"
                        R"("fixed_dirs":null})"
                        "\n");

  r = Call("PUT", "/api/workflow", R"({"yaml":"# one\nname: a\n"})");
  EXPECT_EQ(r.body, R"({"ok":true,"version":")" + version("# one\nname: a\n") + "\"}\n");
  ASSERT_EQ(Call("PUT", "/api/layout", R"({"a":{"x":1}})").status, 200);
  r = Call("PUT", "/api/settings", R"({"model_dirs":[]})");
  EXPECT_EQ(r.body, "{\"model_dirs\":[]}\n");
  // fixed_dirs is set straight on the shared state; the next project answer reports it after
  // model_dirs.
  shared_.fixed_dirs = {dir_.Join("tmp")};
  r = Call("GET", "/api/project");
  EXPECT_EQ(r.body, R"({"dir":")" + proj +
                        R"(","name":"p","file":"kelto-compose.yaml","exists":true,)"
                        R"("yaml":"# one\nname: a\n","version":")" +
                        version("# one\nname: a\n") +
                        R"(","has_comments":true,"layout":{"a":{"x":1}},"model_dirs":[],)"
                        R"("fixed_dirs":[")" +
                        dir_.Join("tmp") + "\"]}\n");

  // The models answer is built from its own two parts in order, so any reordering of keys or extra
  // key would break the byte comparison.
  r = Call("GET", "/api/models");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("models", "hardware"));
  EXPECT_EQ(r.body, "{\"models\":" + base::ToJSON(r.json["models"], -1) +
                        ",\"hardware\":" + base::ToJSON(r.json["hardware"], -1) + "}\n");
  EXPECT_EQ(Call("GET", "/api/workspace").body, "{\"workspace\":false}\n");
}

// ---------------------------------------------------------------- runs

TEST_F(StudioRoutes, RunStreamsEventsAsTheyCome) {
  // b answers only once a's agent_done has come through the stream: a run
  // that sent its events at the end would never finish.
  const std::string go = dir_.Join("go-b");
  // Delay 0 for a; b's reply waits for the file at go.
  const std::string proj = TwoAgentProject(0, go);
  OpenProject(proj);
  // Open rather than Call, so the sink below can react to each line while the run is still going.
  httpd::HttpRequest req = Request("POST", "/api/run", R"({"input":"hi"})");
  Reply r = Open(req);
  ASSERT_EQ(r.res.status, 200);
  EXPECT_EQ(r.res.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.res.Header("Cache-Control"), "no-store");
  ASSERT_TRUE(r.res.stream);
  std::vector<std::string> seen;
  bool released_after_a = false;
  // When a's agent_done arrives, the hold file is created. released_after_a records that it did
  // not exist yet, so the release came from this event and not from an earlier one.
  base::FunctionSink sink([&](std::string_view piece) -> base::Status {
    seen.emplace_back(piece);
    if (piece.find("\"agent_done\"") != std::string_view::npos &&
        piece.find("\"agent\":\"a\"") != std::string_view::npos) {
      released_after_a = !base::Exists(go);
      testing::WriteTestFile(go, "");
    }
    return {};
  });
  r.res.stream(sink, *req.ctx);
  ASSERT_GE(seen.size(), 5u);
  std::vector<std::string> kinds;
  // Each write to the sink is one whole line ending in a newline that parses as JSON, so the page
  // can parse each piece as it comes.
  for (const std::string& line : seen) {
    ASSERT_TRUE(line.ends_with("\n")) << line;
    auto j = base::ParseJSON(line);
    ASSERT_TRUE(j) << line;
    kinds.push_back((*j)["event"]);
  }
  EXPECT_EQ(kinds.back(), "done");
  // Each line came when the child printed it, not at the end.
  EXPECT_TRUE(released_after_a);
  auto b_done = std::find_if(seen.begin(), seen.end(), [](const std::string& line) {
    return line.find("\"agent_done\"") != std::string::npos &&
           line.find("\"agent\":\"b\"") != std::string::npos;
  });
  ASSERT_NE(b_done, seen.end());
  // b's answer is the held one: it waited for the release, which came
  // from a's streamed event (a hold never released fails the stand-in).
  EXPECT_EQ((*base::ParseJSON(*b_done))["output"], "done");
  // The busy flag is cleared once the stream ends, so a later run would be admitted.
  EXPECT_FALSE(shared_.busy.load());
}

TEST_F(StudioRoutes, RunInputAndTokenLimits) {
  // Checks the input size limit and how max_tokens becomes the -n the children receive.
  const std::string proj = TwoAgentProject(0);
  OpenProject(proj);
  // 65537 bytes is one over the limit; the first case below sends exactly 65536 and is accepted.
  Reply r = Call("POST", "/api/run", base::ToJSON(base::Json{{"input", std::string(65537, 'x')}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "the input is larger than 65536 bytes");
  struct Case {
    base::Json body;
    std::string n;
  } cases[] = {
      {{{"input", std::string(65536, 'x')}, {"max_tokens", 0}}, "256"},
      {{{"input", "hi"}, {"max_tokens", 10000}}, "4096"},
      {{{"input", "hi"}, {"max_tokens", 100}}, "100"},
  };
  for (const auto& c : cases) {
    // The log is emptied before each run so FakeRuns sees only this run's two one-shot calls, one
    // per agent. Only the first call's argv is checked.
    ASSERT_TRUE(base::WriteFile(dir_.Join("fake.jsonl"), "", 0600));
    r = Call("POST", "/api/run", base::ToJSON(c.body));
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> lines = Lines(r.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("\"ok\":true")) << r.body;
    std::vector<base::Json> runs = FakeRuns();
    ASSERT_EQ(runs.size(), 2u);
    std::vector<std::string> argv = runs[0];
    auto n = std::find(argv.begin(), argv.end(), "-n");
    ASSERT_NE(n, argv.end());
    EXPECT_EQ(*(n + 1), c.n);
  }
}

TEST_F(StudioRoutes, AFailedRunEndsWithTheClosingLine) {
  // Checks that a run that fails before any agent starts still ends with a closing line.
  const std::string proj = TwoAgentProject(0);
  OpenProject(proj);
  // A workflow that does not load: compose prints its error and no "done".
  testing::WriteTestFile(proj + "/kelto-compose.yaml", "name: [\n");
  Reply r = Call("POST", "/api/run", "{}");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines = Lines(r.body);
  // The stream is then exactly one line: an object with "error" first, naming the file, with event
  // "done" and ok false.
  ASSERT_EQ(lines.size(), 1u) << r.body;
  auto closing = base::ParseJSON(lines[0]);
  ASSERT_TRUE(closing);
  EXPECT_THAT(lines[0], StartsWith("{\"error\":"));
  EXPECT_THAT((*closing)["error"].get<std::string>(), HasSubstr("kelto-compose.yaml"));
  EXPECT_EQ((*closing)["event"], "done");
  EXPECT_EQ((*closing)["ok"], false);
}

TEST_F(StudioRoutes, AnAbandonedRunLeavesNoChildAndFreesTheStudio) {
  // a takes 30 seconds to answer, so the run is still going when it is cancelled.
  const std::string proj = TwoAgentProject(30000);
  OpenProject(proj);
  httpd::HttpRequest req = Request("POST", "/api/run", R"({"input":"hi"})");
  Reply r = Open(req);
  ASSERT_TRUE(r.res.stream);
  std::string seen;
  base::FunctionSink sink([&](std::string_view piece) -> base::Status {
    seen.append(piece);
    // Cancels only this request's context, as soon as an agent starts.
    if (piece.find("agent_start") != std::string::npos) req.ctx->Cancel();
    return {};
  });
  // The first run holds the busy flag from Open onward, before its stream is read, so a second run
  // is refused already.
  EXPECT_EQ(Call("POST", "/api/run", "{}").status, 409);
  auto start = std::chrono::steady_clock::now();
  r.res.stream(sink, *req.ctx);
  // Finishing in under 17 seconds, well short of a's 30-second delay, shows that the cancellation
  // stopped the child rather than waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(17));
  EXPECT_THAT(seen, HasSubstr("agent_start"));
  // The child was interrupted and said so itself; the studio adds no
  // closing line for a request that has gone.
  EXPECT_THAT(seen, HasSubstr("context canceled"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("{\"error\":")));
  // No process whose command line names the project folder is left, and the busy flag is cleared.
  EXPECT_TRUE(testing::ProcessesWith(proj).empty());
  EXPECT_FALSE(shared_.busy.load());
  // A later run with a quick reply is admitted and finishes, so the cancelled run left nothing
  // behind that blocks a new one.
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"quick"}]})");
  r = Call("POST", "/api/run", R"({"input":"hi"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(Lines(r.body).back(), HasSubstr("\"ok\":true"));
}

// ---------------------------------------------------------------- model tests

TEST_F(StudioRoutes, ModelTestsOnTheStandIn) {
  // Model tests accept only a model inside a listed folder; here that is the fixed folder holding
  // a copy of the tiny model.
  OpenProject(dir_.Join("p"));
  const std::string models = dir_.Join("models");
  auto tiny = base::ReadRegularFile(testing::PeerTinyModel(), 1ull << 32);
  ASSERT_TRUE(tiny);
  testing::WriteTestFile(models + "/tiny.gguf", *tiny);
  shared_.fixed_dirs = {models};
  const std::string ref = models + "/tiny.gguf";

  Reply r = Call("POST", "/api/test-model", R"({"ref":"/nowhere/x.gguf"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json["error"], "that model is not in your list");

  // A reply of only spaces counts as no text. The request still answers 200, carrying ok false,
  // the model and the prompt used.
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"   "}]})");
  r = Call("POST", "/api/test-model", base::ToJSON(base::Json{{"ref", ref}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], false);
  EXPECT_EQ(r.json["error"], "the model loaded but produced no text");
  EXPECT_EQ(r.json["model"], ref);
  EXPECT_EQ(r.json["prompt"], "Reply with the single word: ready");

  // A run while a test goes on is refused; afterwards it is accepted.
  const std::string proj = TwoAgentProject(0);
  // A new project on the two-agent folder needs a new router too, since the old routes belong to
  // the project just dropped.
  root_ = nullptr;
  router_ = httpd::Router();
  OpenProject(proj);
  shared_.fixed_dirs = {models};
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"ready","delay_ms":3000}]})");
  Reply test;
  // The test runs on its own thread; its reply takes 3 seconds, which leaves time to try a run
  // while it holds the busy flag. test is read only after join.
  std::thread tester([&] {
    test = Call("POST", "/api/test-model", base::ToJSON(base::Json{{"ref", ref}}));
  });
  // Waits for the model test to set the busy flag, so the refused run below cannot come before the
  // test has started.
  kelto::testing::WaitUntil([&] { return shared_.busy.load(); });
  r = Call("POST", "/api/run", "{}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json["error"], "something is already running; wait for it to finish or stop it");
  tester.join();
  EXPECT_EQ(test.json["ok"], true) << test.body;
  EXPECT_EQ(test.json["reply"], "ready");
  // Once the test has finished, a run is admitted again.
  env_.Set("KELTO_FAKE_REPLIES", R"({"replies":[{"text":"fine"}]})");
  EXPECT_EQ(Call("POST", "/api/run", "{}").status, 200);
}

// A studio on a relative home directory gives it to the children it runs
// in folders of their own made absolute, as it is for the studio.
TEST_F(StudioRoutes, ChildrenWorkOnARelativeHomeOfTheStudio) {
  const std::string models = dir_.Join("models");
  auto tiny = base::ReadRegularFile(testing::PeerTinyModel(), 1ull << 32);
  ASSERT_TRUE(tiny);
  testing::WriteTestFile(models + "/tiny.gguf", *tiny);
  const std::string proj = TwoAgentProject(0);
  // The current folder is changed to the test home so that the relative "home" names dir_/home.
  // The guard restores the previous folder even if an assertion stops the test early.
  const std::string cwd = base::AbsPath(".");
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  base::ScopeGuard back([&] { EXPECT_EQ(::chdir(cwd.c_str()), 0); });
  // Both the environment and the store are set to the same relative path, as a studio started with
  // a relative home would have.
  env_.Set("KELTOVAN_HOME", "home");
  shared_.store.root = "home";
  OpenProject(proj);
  shared_.fixed_dirs = {models};

  // A run and a model test, both of which start children in folders of their own.
  Reply r = Call("POST", "/api/run", "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(Lines(r.body).back(), HasSubstr("\"ok\":true"));
  r = Call("POST", "/api/test-model", base::ToJSON(base::Json{{"ref", models + "/tiny.gguf"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], true) << r.body;
  // Nothing of a home was made where the children worked, and the model
  // test's run is in the studio's own.
  EXPECT_FALSE(base::Exists(base::JoinPath(proj, "home")));
  testing::CmdResult logs = testing::RunKelto({"logs"}, {{"KELTOVAN_HOME", dir_.Join("home")}});
  EXPECT_THAT(logs.out, HasSubstr("model-test")) << logs.out << logs.err;
}

TEST_F(StudioRoutes, ModelTestOnTheRealLlamaCpp) {
  // The only test on the real llama.cpp binaries, from testing::PeerLlamaBin(), limited to one
  // thread.
  OpenProject(dir_.Join("p"));
  const std::string bin = testing::PeerLlamaBin();
  ASSERT_FALSE(bin.empty());
  env_.Set("KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli"));
  env_.Set("KELTOVAN_LLAMA_SERVER", base::JoinPath(bin, "llama-server"));
  env_.Set("LLAMA_ARG_THREADS", "1");
  const std::string models = dir_.Join("models");
  auto tiny = base::ReadRegularFile(testing::PeerTinyModel(), 1ull << 32);
  ASSERT_TRUE(tiny);
  testing::WriteTestFile(models + "/tiny-chat.gguf", *tiny);
  // Here the model folder comes from studio.json written into the home, not from fixed_dirs, so
  // the test-model route must read the saved settings.
  ASSERT_TRUE(base::WriteFile(dir_.Join("home/studio.json"),
                              base::ToJSON(base::Json{{"model_dirs", {models}}}, -1), 0644));
  Reply r = Call("POST", "/api/test-model",
                 base::ToJSON(base::Json{{"ref", models + "/tiny-chat.gguf"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["ok"], true) << r.body;
  // A real run reports a positive token count, the cpu device, an integer time in milliseconds and
  // a non-empty reply.
  EXPECT_GT(r.json["tokens"].get<int64_t>(), 0);
  EXPECT_EQ(r.json["device"], "cpu");
  EXPECT_TRUE(r.json["took_ms"].is_number_integer());
  EXPECT_FALSE(r.json["reply"].get<std::string>().empty());
}

// ---------------------------------------------------------------- documents

TEST_F(StudioRoutes, DocumentCollections) {
  // Covers collection names, uploads and their limits, and checks the result with the command-line
  // tool.
  OpenProject(dir_.Join("p"));
  Reply r = Call("GET", "/api/docs/collections");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::ToJSON(r.json, -1), R"({"collections":[]})");

  // Refused names: 81 characters, a leading hyphen, a '<', and only spaces. A body with an unknown
  // key is refused as well.
  for (const std::string& bad :
       {std::string(81, 'n'), std::string("-x"), std::string("a<b"), std::string("   ")}) {
    r = Call("POST", "/api/docs/collections", base::ToJSON(base::Json{{"name", bad}}));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json["error"], "a collection name is 1-80 characters of plain text");
  }
  EXPECT_EQ(Call("POST", "/api/docs/collections", R"({"name":"x","extra":1})").status, 400);
  // The surrounding spaces are trimmed, leaving exactly 80 characters, which is accepted. The new
  // collection starts with 0 documents.
  const std::string name80 = "  " + std::string(80, 'n') + " ";
  r = Call("POST", "/api/docs/collections", base::ToJSON(base::Json{{"name", name80}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json["id"];
  EXPECT_EQ(r.json["name"], std::string(80, 'n'));
  EXPECT_EQ(r.json["documents"], 0);

  // The file is sent base64-encoded inside a JSON body, along with the collection ID and the file
  // name.
  auto upload = [&](const std::string& name, const std::string& data) {
    return Call("POST", "/api/docs/files",
                base::ToJSON(base::Json{
                    {"collection", id}, {"fileName", name}, {"data", base::Base64Encode(data)}}));
  };
  // Path parts before either kind of separator are dropped, so "..\\a/b.md" is stored as "b.md".
  r = upload("..\\a/b.md", "# Title\n\nSome text about owls.\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["file"], "b.md");
  EXPECT_EQ(r.json["status"], "added");
  EXPECT_THAT(r.json["document"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
  EXPECT_FALSE(r.json.contains("documentId"));
  // A 200-character name is cut to 120 characters, keeping its extension: 196 L's become 116 L's
  // followed by ".txt".
  const std::string long_name = std::string(196, 'L') + ".txt";
  r = upload(long_name, "plain text about cats\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["file"], std::string(116, 'L') + ".txt");
  // A file large enough to be decoded as its body arrives.
  std::string big;
  // Lines are added until the text reaches at least 40000 bytes.
  for (int i = 0; big.size() < 40000; ++i) big += "Line " + std::to_string(i) + " about herons.\n";
  r = upload("big.txt", big);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["file"], "big.txt");
  EXPECT_EQ(r.json["status"], "added");
  // The same name and content again answer "duplicate" rather than adding a second document.
  r = upload("b.md", "# Title\n\nSome text about owls.\n");
  EXPECT_EQ(r.json["status"], "duplicate") << r.body;
  // A file the documents command refuses comes back as its row.
  r = upload(std::string(196, 'P') + ".pdf", "not a PDF at all");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["file"], std::string(116, 'P') + ".pdf");
  EXPECT_EQ(r.json["status"], "failed");
  EXPECT_THAT(r.json["error"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));

  struct Case {
    std::string name;
    std::string data;
    std::string error;
  } cases[] = {
      {"report.docx", "x",
       "Quillory reads PDF, Markdown and text files (.pdf, .md, .markdown, .txt)"},
      {"a.md", "", "a file must be 1 byte to 50 MB"},
      {"a.md", std::string(52428801, 'z'), "a file must be 1 byte to 50 MB"},
  };
  for (const auto& c : cases) {
    r = upload(c.name, c.data);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.json["error"], c.error);
  }
  // A collection ID of the wrong form is refused by its shape.
  r = Call("POST", "/api/docs/files",
           R"({"collection":"col_nothing","fileName":"a.md","data":"eA=="})");
  EXPECT_EQ(r.json["error"], "not a collection ID");
  r = Call("POST", "/api/docs/files",
           R"({"collection":"col_0000000000000000","fileName":"a.md","data":"eA=="})");
  EXPECT_EQ(r.status, 422) << r.body;

  // The command-line tool lists the three files that were added. The collection counts 3
  // documents, because the duplicate and the failed PDF added none.
  auto files = Kelto({"docs", "files", id});
  EXPECT_EQ(files.status, 0) << files.err;
  EXPECT_THAT(files.out, HasSubstr("b.md"));
  EXPECT_THAT(files.out, HasSubstr(std::string(116, 'L') + ".txt"));
  EXPECT_THAT(files.out, HasSubstr("big.txt"));
  r = Call("GET", "/api/docs/collections");
  ASSERT_EQ(r.json["collections"].size(), 1u);
  EXPECT_EQ(r.json["collections"][0]["documents"], 3);
  EXPECT_EQ(r.json["collections"][0]["id"], id);
  // No temporary folder is left behind.
  auto left = base::ReadDirNames(dir_.Join("tmp"));
  ASSERT_TRUE(left);
  for (const std::string& n : *left) EXPECT_FALSE(n.starts_with("studio-")) << n;
}

}  // namespace
}  // namespace kelto::studio
