// The operator's fleet clients: which service, organisation and credential
// a command's reference gives.

#include "cmd/fleet.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kelto::cmd {
namespace {

// Every other credential variable is unset, so the token can only come from
// KELTOVAN_REGISTRY_PASSWORD.
TEST(FleetClientsTest, OrganisationClient) {
  kelto::testing::TempHome home;
  kelto::testing::ScopedEnv env({{"KELTOVAN_HOME", home.path()},
                                 {"KELTOVAN_REGISTRY_USER", std::nullopt},
                                 {"REGISTRY_USER", std::nullopt},
                                 {"REGISTRY_PASSWORD", std::nullopt},
                                 {"GITHUB_TOKEN", std::nullopt},
                                 {"KELTOVAN_REGISTRY_PASSWORD", "s3cret"}});
  // A loopback host gives an http base; the organisation is acme, and the repository defaults to
  // "fleet".
  auto c = FleetOrgClient("127.0.0.1:5999/acme");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->base, "http://127.0.0.1:5999");
  EXPECT_EQ(c->org, "acme");
  EXPECT_EQ(c->repository, "fleet");
  EXPECT_EQ(c->token, "s3cret");

  // An organisation reference needs exactly two parts, so one part, three parts or an empty string
  // are refused.
  for (const char* bad : {"a", "a/b/c", ""}) {
    auto refused = FleetOrgClient(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "organization must be registry/organization") << bad;
  }
  // A non-loopback host gives https, and everything after the organisation, here team/support, is
  // the repository.
  auto full = FleetAdmin("registry.example.com/acme/team/support");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->base, "https://registry.example.com");
  EXPECT_EQ(full->repository, "team/support");
}

TEST(FleetClientsTest, NoCredential) {
  kelto::testing::TempHome home;
  kelto::testing::ScopedEnv env({{"KELTOVAN_HOME", home.path()},
                                 {"KELTOVAN_REGISTRY_USER", std::nullopt},
                                 {"KELTOVAN_REGISTRY_PASSWORD", std::nullopt},
                                 {"REGISTRY_USER", std::nullopt},
                                 {"REGISTRY_PASSWORD", std::nullopt},
                                 {"GITHUB_TOKEN", std::nullopt}});
  // Both a loopback registry and a remote one are refused the same way when no credential is set.
  for (const char* ref : {"127.0.0.1:5999/acme/support", "registry.example.com/acme/support"}) {
    auto c = FleetAdmin(ref);
    ASSERT_FALSE(c) << ref;
    EXPECT_EQ(c.error().message(), "sign in with kelto login before managing the fleet");
  }
  // The reference is checked first.
  auto bad = FleetAdmin("127.0.0.1:5999/acme");
  // A two-part reference reports the shape error, not the sign-in one, even though no credential
  // is set.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "repository must be registry/organization/repository, without a tag or digest");
}

}  // namespace
}  // namespace kelto::cmd
