// kelto compose build, push and pull through the real binary: the artifact
// read back by skopeo, Debian's docker-registry as the registry, built
// references accepted where a workflow file is, and workflows in list and
// inspect.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"
#include "unit/layout.h"
#include "unit/oci.h"
#include "workflow/pack.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agents are listed b before a, yet validate orders them a then b because of the routing; the
// leading comment line lets the byte comparison later in the file show that the layer stores the
// file unchanged.
constexpr std::string_view kAB =
    "# two agents\n"
    "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: ab\nversion: 0.1.0\n"
    "agents:\n  b: {unit: 'b:1', model: ./m.gguf}\n  a: {unit: 'a:1'}\n"
    "routing:\n  - {from: a, to: b, condition: 'len(a.output) > 2'}\n"
    "shared_state: {backend: file}\n";

// Each test gets a temporary directory holding an empty folder and proj/flow.yaml; homes are
// separate subfolders chosen per call, so a pull into "fresh" is kept apart from what was built in
// "home".
class ComposeArtifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir_.Join("empty"), 0755));
    testing::WriteTestFile(dir_.Join("proj/flow.yaml"), kAB);
  }
  std::string Home(const std::string& name = "home") const { return dir_.Join(name); }
  testing::CmdResult Kelto(const std::vector<std::string>& args, const std::string& home = "home",
                           const std::string& where = "") {
    // Registry environment is cleared and KELTOVAN_HOME points at the chosen home; running in the
    // fixture directory by default lets relative paths like proj/flow.yaml resolve.
    return testing::RunKelto(args, testing::WithoutRegistryEnv({{"KELTOVAN_HOME", Home(home)}}), {},
                             where.empty() ? dir_.path() : where);
  }
  // Runs a tool that must succeed; gives its standard output.
  std::string Tool(const std::vector<std::string>& argv) {
    auto r = testing::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }
  static std::string DigestOf(const std::string& bytes) { return crypto::DigestOf(bytes)->str(); }
  // The digest printed on the "  digest: " line of `out`.
  static std::string PrintedDigest(const std::string& out) {
    auto at = out.find("digest: ");
    // 8 is the length of "digest: " and 71 is "sha256:" plus 64 hex characters; an absent line
    // gives "", so the exact comparison that follows fails visibly.
    return at == std::string::npos ? "" : out.substr(at + 8, 71);
  }

  testing::TempHome dir_;
};

TEST_F(ComposeArtifacts, BuildIsReadBySkopeo) {
  // A zero status converts to false, so this requires skopeo to run successfully.
  ASSERT_FALSE(testing::RunProgram({"skopeo", "--version"}).status) << "skopeo is needed";
  auto r = Kelto({"compose", "build", "-f", "proj/flow.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string digest = PrintedDigest(r.out);
  EXPECT_EQ(r.out, "Built ab:0.1.0\n  digest: " + digest + "\n  agents: 2\n");

  // skopeo reads the home's units folder as an OCI layout at tag ab:0.1.0; hashing the raw
  // manifest must reproduce the digest kelto printed.
  const std::string raw = Tool({"skopeo", "inspect", "--raw", "oci:" + Home() + "/units:ab:0.1.0"});
  EXPECT_EQ(DigestOf(raw), digest);
  auto image = base::ParseJSON(raw);
  ASSERT_TRUE(image) << raw;
  EXPECT_EQ((*image)["artifactType"], "application/vnd.keltovan.workflow.v1");
  const auto& notes = (*image)["annotations"];
  // The description annotation is present but empty, while authors and licenses are absent.
  EXPECT_EQ(notes["org.opencontainers.image.description"], "");
  EXPECT_EQ(notes["org.opencontainers.image.title"], "ab");
  EXPECT_EQ(notes["spec-keltovan.workflow.agents"], "2");
  EXPECT_FALSE(notes.contains("org.opencontainers.image.authors"));
  EXPECT_FALSE(notes.contains("org.opencontainers.image.licenses"));
  const auto& layer = (*image)["layers"][0];
  EXPECT_EQ(layer["annotations"]["org.opencontainers.image.title"], "kelto-compose.yaml");
  // substr(7) drops "sha256:" to get the blob's file name under blobs/sha256; cmp then shows that
  // the layer equals the workflow file byte for byte.
  const std::string hex = layer["digest"].get<std::string>().substr(7);
  EXPECT_EQ(testing::RunProgram(
                {"cmp", Home() + "/units/blobs/sha256/" + hex, dir_.Join("proj/flow.yaml")})
                .status,
            0);

  // Built references stand where a file would: validate from a folder
  // without the file shows the packed defaults; list and inspect show it.
  testing::WriteUnit(dir_.Join("u"), "u", "1.0.0", testing::ChatUnitBody("./m.gguf"));
  // The unit u is built so that list shows both kinds of artifact and so that validate can be
  // given a reference of the wrong type.
  ASSERT_EQ(Kelto({"build", dir_.Join("u")}).status, 0);
  // Run from the empty folder, so only the stored artifact can supply the workflow, and the output
  // shows defaults packed into it such as the state path and process isolation.
  r = Kelto({"compose", "validate", "-f", "ab:0.1.0"}, "home", dir_.Join("empty"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ab:0.1.0 is valid.\n\nWorkflow:  ab:0.1.0\n"
            "State:     file at ./.kelto/state.jsonl\nIsolation: process\n\nExecution order:\n"
            "  1. a                a:1\n"
            "  2. b                b:1 (model: ./m.gguf)\n"
            "       \u2190 a  if len(a.output) > 2\n");
  r = Kelto({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nab:0.1.0                     workflow   2 agents   \n"));
  EXPECT_THAT(r.out, HasSubstr("\nu:1.0.0                      linked"));
  r = Kelto({"inspect", "ab:0.1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Workflow:    ab:0.1.0\nState:       file\nIsolation:   process\n\nAgents:\n"
            "  a                a:1\n"
            "  b                b:1 (model: ./m.gguf)\n");

  // What is not a built workflow.
  r = Kelto({"compose", "validate", "-f", "nothing:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: workflow \"nothing:1\" not found locally: nothing:1: not found\n");
  r = Kelto({"compose", "validate", "-f", "u:1.0.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelto: u:1.0.0 is not a workflow (artifact type "
                               "application/vnd.keltovan.unit.v1) \u2014 `kelto run` handles "
                               "units, `kelto compose up` handles workflows\n"));
  // The error is the local lookup's, so nothing about the registry address is reported.
  r = Kelto({"compose", "push", "nothing:1", "127.0.0.1:1/flows/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: workflow \"nothing:1\" not found locally: nothing:1: not found\n");
}

TEST_F(ComposeArtifacts, PushAndPullThroughARegistry) {
  testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  ASSERT_EQ(Kelto({"compose", "build", "-f", "proj/flow.yaml"}).status, 0);

  const std::string remote = reg.Host() + "/flows/ab:0.1.0";
  auto r = Kelto({"compose", "push", "ab:0.1.0", remote});
  ASSERT_EQ(r.status, 0) << r.err;
  // Progress goes to standard error and the result to standard output.
  EXPECT_EQ(r.err, "pushing ab:0.1.0 \u2192 " + remote + "\n");
  const std::string digest = PrintedDigest(r.out);
  EXPECT_EQ(r.out, "Pushed " + remote + "\n  digest: " + digest + "\n");
  // skopeo, with TLS verification off, fetches the pushed manifest, and its digest matches, so the
  // registry holds the same manifest bytes.
  EXPECT_EQ(
      DigestOf(Tool({"skopeo", "inspect", "--raw", "--tls-verify=false", "docker://" + remote})),
      digest);

  r = Kelto({"compose", "pull", remote}, "fresh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "pulling " + remote + "\n");
  EXPECT_EQ(r.out, "Pulled ab:0.1.0 (2 agents)\n  run it: kelto compose up -f ab:0.1.0\n");
  r = Kelto({"inspect", "ab:0.1.0"}, "fresh");
  EXPECT_THAT(r.out, StartsWith("Workflow:    ab:0.1.0\n"));

  // Without a tag: latest, both ways.
  r = Kelto({"compose", "push", "ab:0.1.0", reg.Host() + "/flows/ab"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Kelto({"compose", "pull", reg.Host() + "/flows/ab"}, "fresh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pulled ab:latest (2 agents)\n  run it: kelto compose up -f ab:latest\n");

  // build -t pushes what it built.
  r = Kelto({"compose", "build", "-f", "proj/flow.yaml", "-t", reg.Host() + "/flows/ab:t"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nPushed " + reg.Host() + "/flows/ab:t\n  digest: sha256:"));
}

TEST_F(ComposeArtifacts, PullRefusesWhatIsNotAWorkflow) {
  testing::DockerRegistry reg;
  ASSERT_TRUE(reg.ok());
  // A unit under a workflow's name: stored, then refused.
  testing::WriteUnit(dir_.Join("u"), "u", "1.0.0", testing::ChatUnitBody("./m.gguf"));
  ASSERT_EQ(Kelto({"build", dir_.Join("u")}).status, 0);
  // A unit is pushed under a workflow-looking repository; the pull stores it and then refuses it,
  // as the following inspect in "fresh" shows.
  ASSERT_EQ(Kelto({"push", "u:1.0.0", reg.Host() + "/flows/ab:1"}).status, 0);
  auto r = Kelto({"compose", "pull", reg.Host() + "/flows/ab:1"}, "fresh");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pulling " + reg.Host() +
                       "/flows/ab:1\nkelto: ab:1 is not a workflow (artifact type "
                       "application/vnd.keltovan.unit.v1) \u2014 `kelto run` handles units, "
                       "`kelto compose up` handles workflows\n");
  EXPECT_THAT(Kelto({"inspect", "ab:1"}, "fresh").out, StartsWith("Unit:        u:1.0.0\n"));

  // Workflow artifacts made here as OCI layouts: a config that no longer
  // validates, copied in with skopeo, and one of 5 MiB, which skopeo itself
  // refuses to carry, pushed from a home's unit store.
  const auto plant = [&](const std::string& dir, const std::string& tag,
                         const std::string& config) {
    auto layout = unit::Layout::Open(dir);
    ASSERT_TRUE(layout);
    unit::ImageManifest image;
    image.artifact_type = std::string(unit::kWorkflowArtifactType);
    image.config = *layout->PushBytes(workflow::kConfigMediaType, config);
    image.layers.push_back(*layout->PushBytes(workflow::kComposeMediaType, kAB));
    auto desc = layout->PushBytes(unit::kImageManifestMediaType, unit::EncodeManifest(image));
    ASSERT_TRUE(desc);
    ASSERT_TRUE(layout->Tag(*desc, tag));
  };
  // The capital letter in "Stale" breaks the name rule, so this config fails validation when
  // pulled.
  plant(dir_.Join("oci"), "stale:1",
        R"({"apiVersion":"keltovan-spec/v1","kind":"Workflow","name":"Stale",)"
        R"("version":"1","agents":{"a":{"unit":"a:1"}}})");
  Tool({"skopeo", "copy", "--dest-tls-verify=false", "oci:" + dir_.Join("oci") + ":stale:1",
        "docker://" + reg.Host() + "/flows/stale:1"});
  // 5 << 20 is 5,242,880 padding bytes, more than the 4 MiB limit of 4,194,304 bytes; it is
  // planted in "maker"'s store and pushed with kelto.
  plant(Home("maker") + "/units", "huge:1",
        R"({"apiVersion":"keltovan-spec/v1","kind":"Workflow","name":"huge",)"
        R"("version":"1","agents":{"a":{"unit":"a:1"}},"pad":")" +
            std::string(5 << 20, 'x') + "\"}");
  ASSERT_EQ(Kelto({"push", "huge:1", reg.Host() + "/flows/huge:1"}, "maker").status, 0);
  r = Kelto({"compose", "pull", reg.Host() + "/flows/stale:1"}, "fresh");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelto: invalid kelto-compose.yaml:\n  - name \"Stale\" must be "
                               "lowercase alphanumeric with hyphens\n"));
  r = Kelto({"compose", "pull", reg.Host() + "/flows/huge:1"}, "fresh");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelto: workflow config is larger than 4 MiB\n"));
  // Nothing of them is read as a workflow; what was pulled stays stored.
  r = Kelto({"compose", "validate", "-f", "huge:1"}, "fresh");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("workflow config is larger than 4 MiB"));
  EXPECT_THAT(Kelto({"list"}, "fresh").out, HasSubstr("\nhuge:1 "));
}

}  // namespace
}  // namespace kelto
