#pragma once

// A studio Hub over a temporary home: a signed catalog file trusted through
// KELTOVAN_HUB_TRUSTED_KEYS, an empty Ollama store, and host facts a test
// sets (hardware, engines, the pinned engine build, free space, Ollama).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "httpd/router.h"
#include "hub/catalog.h"
#include "hub_testing.h"
#include "studio/hub_state.h"
#include "studio/shared.h"
#include "testing/testing.h"

namespace kelto::studio::testhub {

// The body of an import request.
std::string HubImportBody(const std::string& name, std::string_view data);

// What the stand-in engine answers an acceptance case: the expected word,
// another one, or the expected word only once the file `<path>.go` exists
// (the test decides when a running job may go on).
enum class Answers { kPass, kFail, kHeld };
// Writes the engine stand-in's reply script (KELTO_FAKE_REPLIES) to `path`.
void WriteAnswers(const std::string& path, Answers a);

class HubFixture : public ::testing::Test {
 protected:
  HubFixture();
  void SetUp() override;

  // Writes `catalog` as the signed catalog file (signed by `key_` unless
  // `keys` says otherwise).
  void Publish(const base::Json& catalog, std::vector<hubtest::SigningKey> keys = {});
  // A HubState on the home and the catalog file, over the facts below.
  std::unique_ptr<HubState> State(std::string home = "");
  HostFacts Facts();

  // An Ollama model of `weights` in the test's Ollama store, as `name:tag`;
  // gives its digest.
  std::string AddOllamaModel(const std::string& name, const std::string& tag,
                             const std::string& weights);
  // The source archive of unit notes:<version> pinning `model`.
  static std::string NotesArchive(const std::string& version, const hub::Model& model);
  // The same unit with one acceptance case, passed by an answer with
  // "hello" in it (see Answers).
  static std::string SuiteArchive(const std::string& version, const hub::Model& model);
  // A published release of acme/notes whose source is `archive`.
  static base::Json ReleaseOf(const std::string& version, const std::string& archive,
                              const hub::Model& model);
  static base::Json ModelJson(const hub::Model& model);
  // Stages and activates `release` of `app` from `archive` in the home, as
  // an install does.
  void Install(const hub::App& app, const hub::Release& release, const std::string& archive);
  // Names in <home>/hub beginning ".import-".
  std::vector<std::string> ImportFiles() const;

  kelto::testing::TempHome dir_;
  std::string home_, catalog_;
  hubtest::SigningKey key_;
  std::unique_ptr<kelto::testing::ScopedEnv> env_;

  // The host facts.
  hardware::Report report_;
  std::vector<engine::Capability> engines_;
  std::optional<runtimeinstall::Release> pinned_;
  int64_t engine_size_ = 0;
  int engine_size_asked_ = 0;
  int64_t free_ = int64_t{1} << 40;
  bool ollama_ = false;
};

struct RouteAnswer {
  int status = 0;
  std::string body;
  base::Json json;
};

// The Hub's routes on a studio whose home is `home`, as its router answers
// them; children run the built kelto.
class HubRoutes {
 public:
  HubRoutes(const std::string& home, const std::string& catalog);
  ~HubRoutes() { Stop(); }
  void Stop();

  // One request as the server hands it over: admitted before its body is
  // read (`length` stands for Content-Length), then routed with `ctx` (a
  // context of its own when null) as the request's context.
  RouteAnswer Call(const std::string& method, const std::string& path, std::string body = "",
                   httpd::HeaderList params = {}, std::optional<uint64_t> length = {},
                   base::ContextPtr ctx = nullptr);
  bool body_read() const { return body_read_; }
  Shared& shared() { return shared_; }

 private:
  Shared shared_;
  Project root_{shared_, ""};
  httpd::Router router_;
  std::atomic<bool> body_read_ = false;
};

// A llama.cpp capability that is ready.
engine::Capability ReadyEngine();
// The pinned llama.cpp build with no size of its own.
runtimeinstall::Release PinnedEngine();

}  // namespace kelto::studio::testhub
