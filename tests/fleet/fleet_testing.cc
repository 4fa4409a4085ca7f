#include "fleet_testing.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"

namespace kelto::fleet::testing {

std::string SomeRuntimeID() { return "llama.cpp/b4600/linux/amd64/" + std::string(64, 'e'); }

std::string MustRun(const std::vector<std::string>& argv) {
  platform::SpawnOptions opts;
  opts.argv = argv;
  auto out = platform::Run(*base::Context::Background(), opts);
  if (!out) {
    ADD_FAILURE() << argv[0] << ": " << out.error().message();
    return "";
  }
  EXPECT_TRUE(out->status.Success()) << base::Join(argv, " ") << ": " << out->err;
  return out->out;
}

kelto::testing::CmdResult FleetPeers::Kelto(const std::string& home,
                                            const std::vector<std::string>& args,
                                            std::map<std::string, std::string> extra,
                                            bool signed_in) {
  extra.emplace("KELTOVAN_HOME", tmp.Join(home));
  if (signed_in) extra.emplace("KELTOVAN_REGISTRY_PASSWORD", kOperatorPassword);
  return kelto::testing::RunKelto(args, kelto::testing::WithoutRegistryEnv(extra));
}

std::string FleetPeers::Publish(const std::string& dir, const std::string& home,
                                const std::string& tag) {
  auto built = Kelto(home, {"build", dir, "--seal"}, {}, false);
  EXPECT_EQ(built.status, 0) << built.err;
  // The unit's own tag, as build printed it: "Built <name:version>".
  std::string local;
  if (auto at = built.out.find("Built "); at != std::string::npos)
    local = built.out.substr(at + 6, built.out.find('\n', at) - at - 6);
  EXPECT_NE(local, "") << built.out;
  const std::string remote = registry.Host() + "/acme/support:" + tag;
  auto pushed = Kelto(home, {"push", local, remote}, {}, false);
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  std::string sum = MustRun(
      {"sh", "-c", "skopeo inspect --raw --tls-verify=false docker://" + remote + " | sha256sum"});
  return "sha256:" + sum.substr(0, 64);
}

std::string FleetPeers::SeedHost(const std::string& name, int64_t ram_mb,
                                 const std::string& channel) {
  base::Json body = {
      {"org", "acme"},
      {"name", name},
      {"channel", channel},
      {"repository", "support"},
      {"hardware", {{"os", "linux"}, {"arch", "amd64"}, {"cores", 4}, {"ramMB", ram_mb}}}};
  auto reply = base::ParseJSON(service.Control("hosts", base::ToJSON(body, -1)));
  return reply && reply->is_object() ? reply->value("hostID", "") : "";
}

}  // namespace kelto::fleet::testing
