// The stand-in's registry side, which release preparation fetches through:
// blobs and manifests behind a live host token or the operator password,
// streamed from the registry and logged.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/json.h"
#include "fleet_testing.h"
#include "store/store.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit/pinned.h"
#include "unit/remote.h"

namespace kelto::fleet {
namespace {

using testing::kOperatorPassword;
TEST(FleetServiceTest, ServesTheRegistryToLiveHostsOnly) {
  kelto::testing::TempHome tmp;
  auto ctx = base::Context::Background();
  // The dereference assumes OpenRoot succeeds; the store holds the build and is the push's source.
  store::Store home = *store::OpenRoot(tmp.Join("home"));
  // A weights file larger than one read of the stand-in's stream.
  kelto::testing::WriteTestFile(tmp.Join("w/model.gguf"), std::string(3 << 20, 'w'));
  // The unit's only model points at the 3 MiB weights file by absolute path.
  kelto::testing::WriteTestFile(
      tmp.Join("u/kelto.yaml"),
      "apiVersion: keltovan-spec/v1\nname: fleet-agent\nversion: \"1.0\"\n"
      "models:\n  - id: main\n    source: " +
          tmp.Join("w/model.gguf") + "\n");
  // Its digest is what both pinned pulls below ask for.
  auto built = unit::Build(*ctx, home, tmp.Join("u"), {.seal = true});
  ASSERT_TRUE(built) << built.error().message();

  kelto::testing::DockerRegistry registry;
  ASSERT_TRUE(registry.ok());
  kelto::testing::FleetService service(registry.Host(), kOperatorPassword);
  ASSERT_TRUE(service.ok());
  {
    // Push reads KELTOVAN_HOME, so it is set to the build's store only for the push.
    kelto::testing::ScopedEnv env{{"KELTOVAN_HOME", home.root}};
    auto pushed = unit::Push(*ctx, home, "fleet-agent:1.0", registry.Host() + "/acme/support:1.0");
    ASSERT_TRUE(pushed) << pushed.error().message();
  }
  // Enrolling edge-1 through the service's control API gives back the host token tried below.
  auto enrolled = base::ParseJSON(service.Control(
      "hosts", R"({"org":"acme","name":"edge-1","channel":"production","repository":"support"})"));
  ASSERT_TRUE(enrolled);
  const std::string token = (*enrolled)["token"].get<std::string>();
  // Pulls go to the service's host, not the registry's, so the service handles and logs them.
  const std::string repo = service.Host() + "/acme/support";

  store::Store stranger = *store::OpenRoot(tmp.Join("stranger"));
  // A string that is not a host token must not pull anything.
  EXPECT_FALSE(unit::PullPinned(*ctx, stranger, repo, built->digest, "not-a-host-token"));

  // The token and the password each pull into a store of their own, so the second pull cannot
  // reuse the first's blobs.
  for (const char* secret : {token.c_str(), kOperatorPassword}) {
    store::Store release = *store::OpenRoot(tmp.Join(std::string("release-") + secret));
    auto pulled = unit::PullPinned(*ctx, release, repo, built->digest, secret);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_TRUE(unit::VerifyModels(*ctx, release, built->digest, std::nullopt));
  }
  const std::string log = service.Log();
  // At least one blob must have been fetched by full sha256 digest under the repository's path.
  std::regex blob_get("GET /v2/acme/support/blobs/sha256:[0-9a-f]{64} basic:fleet");
  EXPECT_TRUE(std::regex_search(log, blob_get)) << log;
  EXPECT_NE(log.find("/v2/acme/support/manifests/" + built->digest), std::string::npos) << log;
}

}  // namespace
}  // namespace kelto::fleet
