/*
 * Helpers for the fleet command tests. They run tools and the kelto binary, build a runtime
 * package from copied fake llama programs, and drive a FleetPeers fixture that owns a temporary
 * folder, a docker registry and the fleet service placed in front of it. Publish builds a sealed
 * unit, pushes it to the registry, and hashes the raw manifest it reads back. ReleaseDir and
 * PublishRelease build on Publish to run the release command as the operator, and ReleasedID reads
 * the ID out of that command's JSON. Problems are recorded as gtest failures, so several helpers
 * return an empty result and let the test carry on.
 */
#include "fleet_testing.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "runtime/runtime.h"

namespace kelto::fleet::testing {

std::vector<std::string> BlobGets(const std::string& log) {
  std::vector<std::string> out;
  // The match needs a trailing space right after exactly 64 lowercase hex digits, and only those
  // digits are captured. For example, "GET /v2/x/y/blobs/sha256:<64 hex> HTTP/1.1" yields just the
  // 64 hex characters.
  std::regex line("GET /v2/[^ ]*/blobs/sha256:([0-9a-f]{64}) ");
  // The iterator walks non-overlapping matches from left to right, so log order and repeated
  // fetches of the same blob are kept.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The tail is 64 'e' characters, so the ID ends in 64 hex digits and is the same on every call.
std::string SomeRuntimeID() { return "llama.cpp/b4600/linux/amd64/" + std::string(64, 'e'); }

std::string MustRun(const std::vector<std::string>& argv) {
  platform::SpawnOptions opts;
  opts.argv = argv;
  auto out = kelto::testing::RunCaptured(opts);
  // Reaching this branch means the process could not be run at all. The failure is non-fatal, and
  // the caller gets "" and continues.
  if (!out) {
    ADD_FAILURE() << argv[0] << ": " << out.error().message();
    return "";
  }
  // A non-zero exit is recorded along with the whole command line and stderr, but stdout is still
  // returned.
  EXPECT_TRUE(out->status.Success()) << base::Join(argv, " ") << ": " << out->err;
  return out->out;
}

std::string PackRuntime(const std::string& bin, const std::string& archive) {
  // The packer script comes from the source tree. Its stdout is the runtime ID followed by
  // whitespace, which is trimmed below.
  std::string id =
      MustRun({std::string(KELTO_SOURCE_DIR) + "/tests/runtime/make-llama-package", bin, archive});
  return std::string(base::TrimSpace(id));
}

std::string StandInLlamaBin(const std::string& dir) {
  const std::string bin = base::JoinPath(dir, "stand-in-llama");
  // If the folder cannot be made, the failure is recorded but the copies are still attempted. Each
  // copy fails the test on its own through MustRun.
  EXPECT_TRUE(base::MakeDirs(bin, 0755));
  const std::string fakes = kelto::testing::FakesDir();
  for (const char* name : {"llama-server", "llama-cli", "llama-completion"})
    MustRun({"cp", base::JoinPath(fakes, name), base::JoinPath(bin, name)});
  // The packer takes the build's shared libraries along; the stand-ins need
  // none, so one placeholder stands for them.
  kelto::testing::WriteTestFile(base::JoinPath(bin, "libplaceholder.so"), "not a library\n");
  return bin;
}

std::string ImportRuntime(const std::string& home, const std::string& archive) {
  auto ctx = base::Context::Background();
  // If the import fails, the test fails and "" is returned, so a comparison against PackRuntime's
  // ID fails as well.
  auto installed = runtime::Import(*ctx, home, archive);
  EXPECT_TRUE(installed) << installed.error().message();
  return installed ? installed->id : "";
}

kelto::testing::CmdResult FleetPeers::Kelto(const std::string& home,
                                            const std::vector<std::string>& args,
                                            std::map<std::string, std::string> extra,
                                            bool signed_in) {
  // emplace does not overwrite existing keys, so a KELTOVAN_HOME or password the caller put in
  // `extra` wins over these defaults.
  extra.emplace("KELTOVAN_HOME", tmp.Join(home));
  if (signed_in) extra.emplace("KELTOVAN_REGISTRY_PASSWORD", kOperatorPassword);
  return kelto::testing::RunKelto(args, kelto::testing::WithoutRegistryEnv(extra));
}

std::string FleetPeers::Publish(const std::string& dir, const std::string& home,
                                const std::string& tag) {
  // The build runs without the registry password in its environment.
  auto built = Kelto(home, {"build", dir, "--seal"}, {}, false);
  EXPECT_EQ(built.status, 0) << built.err;
  // The unit's own tag, as build printed it: "Built <name:version>".
  std::string local;
  // This takes the text between "Built " and the next newline. From "Built support:1.0.0\n", the
  // start is at+6 and the length is newline-at-6, giving "support:1.0.0". With no newline, it
  // takes the rest of the output. With no "Built ", `local` stays empty.
  if (auto at = built.out.find("Built "); at != std::string::npos)
    local = built.out.substr(at + 6, built.out.find('\n', at) - at - 6);
  EXPECT_NE(local, "") << built.out;
  // The push goes to the registry's own host rather than to Reference(), so the service sits only
  // on the release path.
  const std::string remote = registry.Host() + "/acme/support:" + tag;
  auto pushed = Kelto(home, {"push", local, remote}, {}, false);
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  // sha256sum prints 64 hex digits first, so the first 64 characters of its output are the digest
  // of the raw manifest bytes.
  std::string sum = MustRun(
      {"sh", "-c", "skopeo inspect --raw --tls-verify=false docker://" + remote + " | sha256sum"});
  return "sha256:" + sum.substr(0, 64);
}

kelto::testing::CmdResult FleetPeers::PublishRelease(const std::string& version,
                                                     const std::string& weights,
                                                     const std::string& prompt,
                                                     const std::string& runtime,
                                                     std::map<std::string, std::string> extra) {
  // Each version gets its own folder, so releases of different versions do not overwrite each
  // other's weights or suite.
  const std::string dir = tmp.Join("unit-" + version);
  kelto::testing::WriteTestFile(dir + "/weights/m.gguf", weights);
  kelto::testing::WriteUnit(dir, "support", version,
                            "models:\n  - source: " + dir + "/weights/m.gguf\n" +
                                "entrypoint:\n  system_prompt: Be brief.\n" +
                                "installation:\n  targets:\n"
                                "    - {os: linux, arch: amd64, device: cpu}\n");
  // The prompt is pasted into the YAML as given, so callers pass plain words such as "hi".
  kelto::testing::WriteTestFile(dir + "/evals/suite.yaml",
                                "apiVersion: keltovan-spec/v1\nkind: EvalSuite\nname: a\ncases:\n"
                                "  - name: c1\n    prompt: " +
                                    prompt + "\n    expect: {contains: [ok]}\n");
  return ReleaseDir(dir, version, runtime, std::move(extra));
}

kelto::testing::CmdResult FleetPeers::ReleaseDir(const std::string& dir, const std::string& tag,
                                                 const std::string& runtime,
                                                 std::map<std::string, std::string> extra) {
  // The unit is always built in the "builder" home and released from "operator", so the two homes
  // never share state.
  const std::string digest = Publish(dir, "builder", tag);
  // The release points at the service's Reference() together with the digest Publish read from the
  // registry. The password is added because signed_in defaults to true.
  return Kelto("operator",
               {"fleet", "release", Reference(), "--digest", digest, "--runtime", runtime},
               std::move(extra));
}

std::string FleetPeers::ReleasedID(const kelto::testing::CmdResult& released) {
  EXPECT_EQ(released.status, 0) << released.err;
  // The output is parsed as JSON. Both a parse failure and a non-object result fall through to "",
  // as does a missing "id" key through value's default.
  auto doc = base::ParseJSON(released.out);
  EXPECT_TRUE(doc && doc->is_object() && doc->contains("id")) << released.out;
  return doc && doc->is_object() ? doc->value("id", "") : "";
}

FleetPeers::Host FleetPeers::SeedEnrolled(const std::string& name, int64_t ram_mb,
                                          const std::string& channel) {
  // Every seeded host reports the same linux/amd64, 4-core hardware. Only the name, channel and
  // RAM change between calls.
  base::Json body = {
      {"org", "acme"},
      {"name", name},
      {"channel", channel},
      {"repository", "support"},
      {"hardware", {{"os", "linux"}, {"arch", "amd64"}, {"cores", 4}, {"ramMB", ram_mb}}}};
  auto reply = base::ParseJSON(service.Control("hosts", base::ToJSON(body, -1)));
  // If the reply is not a JSON object, the Host comes back with an empty id and token.
  if (!reply || !reply->is_object()) return {};
  return Host{reply->value("hostID", ""), reply->value("token", "")};
}

std::string FleetPeers::SeedHost(const std::string& name, int64_t ram_mb,
                                 const std::string& channel) {
  // Only the ID is kept. Tests that need the token call SeedEnrolled.
  return SeedEnrolled(name, ram_mb, channel).id;
}

}  // namespace kelto::fleet::testing
