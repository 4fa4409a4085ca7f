/*
 * Sets up a studio Hub for tests inside a temporary directory: a home folder, a catalog path, a
 * signing key and a trust file, all wired in through environment variables that SetUp installs.
 * SetUp must run before Publish, State or Install, since those read `key_` and rely on that
 * environment. HostFacts are lambdas that read fixture fields when called, so a test steers the
 * hub by changing those fields. Other helpers build Ollama store entries, unit archives, release
 * JSON whose digest matches a given archive, and direct installs. HubRoutes drives the studio
 * router in-process, admitting a request before it routes it.
 */
#include "hub_fixture.h"

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "hub/stage.h"
#include "release_testing.h"
#include "studio/routes.h"

namespace kelto::studio::testhub {

using kelto::testing::WriteTestFile;

// The data goes in Base64 so any archive bytes fit inside a JSON string.
std::string HubImportBody(const std::string& name, std::string_view data) {
  return base::ToJSON(base::Json{{"name", name}, {"data", base::Base64Encode(data)}}, -1);
}

// Only paths are computed here; SetUp creates the home directory, and nothing here creates the
// catalog's folder.
HubFixture::HubFixture() {
  home_ = dir_.Join("home");
  catalog_ = dir_.Join("catalog/catalog.v4.json");
}

void HubFixture::SetUp() {
  // 0700 leaves the home readable by the owner only.
  ASSERT_TRUE(base::MakeDirs(home_, 0700));
  key_ = hubtest::NewKey(dir_.path(), "publisher");
  // HOME and OLLAMA_MODELS point inside `dir_`, which keeps the test away from the real user's
  // files. The trust file lists only `key_`, so a catalog signed with any other key is not
  // trusted. KELTOVAN_HUB_CATALOG is given no value.
  env_ = std::make_unique<kelto::testing::ScopedEnv>(
      std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
          {"KELTOVAN_HOME", home_},
          {"KELTOVAN_HUB_TRUSTED_KEYS", hubtest::TrustFile(dir_.path(), {key_})},
          {"KELTOVAN_HUB_CATALOG", std::nullopt},
          {"OLLAMA_MODELS", dir_.Join("ollama")},
          {"OLLAMA_HOST", "127.0.0.1:9"},
          {"HOME", dir_.Join("user")}});
  // A fixed hardware report that tests may overwrite field by field.
  report_.os = "linux";
  report_.arch = "amd64";
  report_.cpu_model = "Test CPU";
  report_.total_ram_mb = 16384;
}

void HubFixture::Publish(const base::Json& catalog, std::vector<hubtest::SigningKey> keys) {
  // With no keys the catalog is signed by the trusted `key_`; a test passes other keys to produce
  // a catalog the hub should reject.
  if (keys.empty()) keys = {key_};
  hubtest::WriteSigned(catalog_, hubtest::Text(catalog), keys);
}

HostFacts HubFixture::Facts() {
  HostFacts f;
  // Each lambda captures `this` and reads its field only when called. A test can therefore change
  // `engines_`, `free_` and the rest after building a HubState, and the hub sees the new value.
  // The fixture must outlive every HubState built from these facts.
  f.detect = [this] { return report_; };
  f.probe_engines = [this] { return engines_; };
  f.pinned_engine = [this] { return pinned_; };
  f.engine_size = [this](const base::Context&, const runtimeinstall::Release&) {
    // Counts the calls, so a test can check whether the engine size was asked for at all.
    ++engine_size_asked_;
    return engine_size_;
  };
  f.free_bytes = [this](const std::string&) { return free_; };
  f.ollama_installed = [this] { return ollama_; };
  return f;
}

std::unique_ptr<HubState> HubFixture::State(std::string home) {
  // An empty argument means the fixture's own home.
  if (home.empty()) home = home_;
  return std::make_unique<HubState>(home, catalog_, "1.2.3 (abc1234)", base::Context::Background(),
                                    Facts());
}

std::string HubFixture::AddOllamaModel(const std::string& name, const std::string& tag,
                                       const std::string& weights) {
  const std::string root = dir_.Join("ollama");
  // substr(7) removes the leading "sha256:", so the blob file is named sha256-<hex>.
  std::string digest = crypto::DigestOf(weights)->str();
  // The manifest has a config digest of "{}" and one model layer whose digest and size come from
  // `weights`.
  base::Json m = {{"schemaVersion", 2},
                  {"config", {{"digest", crypto::DigestOf("{}")->str()}}},
                  {"layers",
                   {{{"mediaType", "application/vnd.ollama.image.model"},
                     {"digest", digest},
                     {"size", weights.size()}}}}};
  // The manifest sits under registry.ollama.ai/library/<name>/<tag>.
  WriteTestFile(root + "/manifests/registry.ollama.ai/library/" + name + "/" + tag, m.dump());
  WriteTestFile(root + "/blobs/sha256-" + digest.substr(7), weights);
  // Writes the "{}" config blob so the manifest's config digest resolves to a real file.
  WriteTestFile(root + "/blobs/sha256-" + crypto::DigestOf("{}")->str().substr(7), "{}");
  // Returns the full digest, prefix included.
  return digest;
}

std::string HubFixture::NotesArchive(const std::string& version, const hub::Model& model) {
  // kelto.yaml pins the model by its source and by the hex digest without its prefix.
  return hubtest::Pack(
      {{"kelto.yaml", "apiVersion: keltovan-spec/v1\nname: notes\nversion: " + version +
                          "\nmodels:\n  - source: " + model.source +
                          "\n    sha256: " + model.digest.substr(7) +
                          "\nentrypoint:\n  type: chat\n  system_prompt: Summarise the notes.\n"}});
}

std::string HubFixture::SuiteArchive(const std::string& version, const hub::Model& model) {
  // The unit name stays "notes", as in NotesArchive. The single case "greets" sends "Say hello."
  // and expects "hello", which is the word WriteAnswers' rule replies with under kPass.
  return hubtest::Pack(
      {{"kelto.yaml", "apiVersion: keltovan-spec/v1\nname: notes\nversion: " + version +
                          "\nmodels:\n  - source: " + model.source +
                          "\n    sha256: " + model.digest.substr(7) +
                          "\n    temperature: 0\nentrypoint:\n  type: chat\n  system_prompt: Be "
                          "brief.\nhardware:\n  prefer: [cpu]\n"},
       {"evals/suite.yaml",
        "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: notes\nmax_tokens: 16\ncases:\n"
        "  - name: greets\n    prompt: Say hello.\n    expect: {contains: [hello]}\n"}});
}

base::Json HubFixture::ModelJson(const hub::Model& model) {
  return {{"name", model.name},
          {"source", model.source},
          {"digest", model.digest},
          {"bytes", model.bytes},
          {"license", model.license}};
}

base::Json HubFixture::ReleaseOf(const std::string& version, const std::string& archive,
                                 const hub::Model& model) {
  // The source digest and byte count are taken from `archive` itself, so the release verifies only
  // against these exact bytes.
  base::Json r = hubtest::PublishedRelease(version, ModelJson(model));
  r["unitRef"] = "notes:" + version;
  r["source"]["digest"] = crypto::DigestOf(archive)->str();
  r["source"]["bytes"] = static_cast<int64_t>(archive.size());
  return r;
}

void HubFixture::Install(const hub::App& app, const hub::Release& release,
                         const std::string& archive) {
  const std::string file = dir_.Join("archive-" + release.version + ".tar.gz");
  WriteTestFile(file, archive);
  hub::Installer installer;
  installer.home = home_;
  // Staging checks the archive against the catalog file and `key_`'s id. When an ASSERT fails, it
  // returns only from this helper, and the calling test keeps running.
  auto staged =
      installer.Begin(*base::Context::Background(), app, release, key_.id, catalog_, file);
  ASSERT_TRUE(staged) << staged.error().message();
  auto record = installer.Activate(*staged, std::nullopt);
  ASSERT_TRUE(record) << record.error().message();
}

std::vector<std::string> HubFixture::ImportFiles() const {
  std::vector<std::string> out;
  // A missing hub folder yields an empty list instead of an error.
  auto names = base::ReadDirNamesIfAny(base::JoinPath(home_, "hub"));
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.starts_with(".import-")) out.push_back(n);
  }
  return out;
}

// `root_` is built from `shared_` and `router_` from `root_`, so the header must declare them in
// that order. The version string matches the one State uses.
HubRoutes::HubRoutes(const std::string& home, const std::string& catalog) {
  shared_.store.root = home;
  shared_.hub_catalog = catalog;
  shared_.version = "1.2.3 (abc1234)";
  shared_.exe = kelto::testing::KeltoBin();
  shared_.ctx = base::Context::Background()->WithCancel();
  router_ = Routes(root_);
}

void HubRoutes::Stop() {
  // A hub is shut down only if a route has created one. The destructor calls this.
  if (shared_.hub) shared_.hub->Shutdown();
}

RouteAnswer HubRoutes::Call(const std::string& method, const std::string& path, std::string body,
                            httpd::HeaderList params, std::optional<uint64_t> length,
                            base::ContextPtr ctx) {
  httpd::HttpRequest req;
  req.method = method;
  req.path = path;
  req.params = std::move(params);
  // `length` can claim a different size than the body really has, to test body limits.
  req.headers = {{"Content-Length", std::to_string(length.value_or(body.size()))}};
  httpd::HttpResponse res;
  uint64_t max = 0;
  bool read = false;
  // Admit judges the request on its headers alone and sets the largest body it allows. When it
  // refuses, the response is already filled in and the body is never read.
  if (router_.Admit(req, res, &max)) {
    read = true;
    req.ctx = ctx ? std::move(ctx) : base::Context::Background();
    // Passes at most max+1 bytes, so an oversized body still goes over the limit. For example,
    // with max 10 and a 50-byte body, 11 bytes are passed on.
    req.body = body.substr(0, max + 1);
    router_.Dispatch(req, res);
  }
  body_read_ = read;
  RouteAnswer out{res.status, res.body, {}};
  // When the body is not JSON, `json` stays null.
  if (auto j = base::ParseJSON(res.body)) out.json = *j;
  return out;
}

void WriteAnswers(const std::string& path, Answers a) {
  base::Json rule = {{"match", "Say hello"}, {"text", "hello"}};
  // "goodbye" lacks "hello", so the acceptance case fails.
  if (a == Answers::kFail) rule["text"] = "goodbye";
  (void)base::RemoveFile(path + ".go");
  // The engine waits until `<path>.go` exists before it replies.
  if (a == Answers::kHeld) rule["hold_file"] = path + ".go";
  WriteTestFile(path, base::Json{{"replies", base::Json::array({rule})}}.dump());
}

engine::Capability ReadyEngine() {
  engine::Capability c;
  c.backend = "llama.cpp";
  c.available = true;
  c.devices = {"cpu"};
  c.accepts_model_path = true;
  return c;
}

runtimeinstall::Release PinnedEngine() {
  runtimeinstall::Release r;
  r.name = "llama.cpp";
  r.version = "b10695";
  r.os = "linux";
  r.arch = "amd64";
  r.url = "https://github.com/ggml-org/llama.cpp/releases/download/b10695/llama.tar.gz";
  return r;
}

}  // namespace kelto::studio::testhub
