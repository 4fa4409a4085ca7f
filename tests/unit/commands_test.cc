// kelto init and kelto build, run through the real binary, with skopeo, tar
// and gzip as the independent readers of what they write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "testing/hostile_tar.h"
#include "testing/testing.h"
#include "unit_testing.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RunKelto;
using unit::testing::MustRun;
using unit::testing::Skopeo;

class UnitCommands : public ::testing::Test {
 protected:
  // Each run gets its own store under the temp dir, so tests don't share units with one another or
  // with the user's own store.
  std::map<std::string, std::string> Env() const { return {{"KELTOVAN_HOME", Home()}}; }
  std::string Home() const { return dir_.Join("home"); }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }
  // Runs the real binary with the per-test home and the temp dir as working directory, so relative
  // paths in args resolve against dir_.
  testing::CmdResult Kelto(const std::vector<std::string>& args) {
    return RunKelto(args, Env(), {}, dir_.path());
  }
  // Pulls the manifest digest out of build output: 8 skips "digest: " and 71 is "sha256:" (7
  // characters) plus 64 hex digits. Returns an empty string when that line is absent.
  std::string Digest(const std::string& build_out) {
    auto at = build_out.find("digest: ");
    return at == std::string::npos ? "" : build_out.substr(at + 8, 71);
  }

  testing::TempHome dir_;
};

TEST_F(UnitCommands, InitWritesAStarterUnitOnce) {
  // The unit name is the folder name lowercased, so My-Agent becomes my-agent in both the run hint
  // and the manifest.
  auto r = Kelto({"init", "My-Agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created My-Agent/kelto.yaml\n\nNext:\n  kelto build My-Agent\n"
            "  kelto run my-agent:0.1.0 -p \"hello\"\n");
  EXPECT_EQ(r.err, "");
  std::string text = testing::ReadTestFile(Path("My-Agent/kelto.yaml"));
  EXPECT_EQ(text,
            "apiVersion: keltovan-spec/v1\n"
            "name: my-agent\n"
            "version: 0.1.0\n"
            "description: A KeltoVan unit\n"
            "license: MIT\n"
            "\n"
            "models:\n"
            "  - id: main\n"
            "    # Reuses a model already pulled by Ollama \u2014 no second download.\n"
            "    # Other sources: hf:<org>/<repo>/<file>.gguf, https://\u2026, ./local.gguf\n"
            "    source: ollama:llama3.1:8b\n"
            "    context: 4096\n"
            "\n"
            "entrypoint:\n"
            "  type: chat\n"
            "  system_prompt: |\n"
            "    You are a helpful assistant.\n"
            "\n"
            "hardware:\n"
            "  # Try the NPU first, then GPU, then CPU.\n"
            "  prefer: [npu, gpu, cpu]\n");
  // The starter manifest must be created rw-r--r--.
  struct stat st;
  ASSERT_EQ(::stat(Path("My-Agent/kelto.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  testing::WriteTestFile(Path("My-Agent/kelto.yaml"), "edited\n");
  // A second init, even with a different --model, fails with status 1 and leaves the edited file
  // exactly as it was.
  r = Kelto({"init", "My-Agent", "--model", "qwen2.5:7b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: My-Agent/kelto.yaml already exists\n");
  EXPECT_EQ(testing::ReadTestFile(Path("My-Agent/kelto.yaml")), "edited\n");

  // A dangling link where the manifest would go is left alone too.
  std::filesystem::create_directories(Path("linked"));
  // The link's target doesn't exist, so a check that follows links would see no file. Init must
  // still count the link itself as present and must not write through it.
  std::filesystem::create_symlink(Path("elsewhere.yaml"), Path("linked/kelto.yaml"));
  r = Kelto({"init", "linked"});
  EXPECT_EQ(r.err, "kelto: linked/kelto.yaml already exists\n");
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere.yaml")));
}

TEST_F(UnitCommands, InitInTheCurrentFolderAndWithAModel) {
  std::filesystem::create_directories(Path("Work/Bot"));
  // Without a folder argument, init writes into the working directory and names the unit after its
  // last component, so Bot gives bot. The build hint then points at ".".
  auto r = RunKelto({"init", "--model", "./m.gguf"}, Env(), {}, Path("Work/Bot"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created kelto.yaml\n\nNext:\n  kelto build .\n  kelto run bot:0.1.0 -p \"hello\"\n");
  std::string text = testing::ReadTestFile(Path("Work/Bot/kelto.yaml"));
  EXPECT_THAT(text, HasSubstr("name: bot\n"));
  EXPECT_THAT(text, HasSubstr("    source: ./m.gguf\n"));

  // Init takes at most one positional folder.
  r = Kelto({"init", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: accepts at most 1 arg(s), received 2\n");
}

TEST_F(UnitCommands, BuildPrintsTheSummarySkopeoReads) {
  ASSERT_EQ(Kelto({"init", "My-Agent"}).status, 0);
  // Besides a real prompt file, the source holds a git folder, node_modules, an earlier .klv and a
  // link out of the tree. The tar listing below shows which of these the source layer keeps.
  testing::WriteTestFile(Path("My-Agent/prompts/system.md"), "be brief\n");
  testing::WriteTestFile(Path("My-Agent/.git/HEAD"), "ref: refs/heads/main\n");
  testing::WriteTestFile(Path("My-Agent/node_modules/x/index.js"), "x\n");
  testing::WriteTestFile(Path("My-Agent/old.klv"), "old\n");
  std::filesystem::create_symlink("/etc", Path("My-Agent/etc-link"));

  auto r = Kelto({"build", "My-Agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  // MatchesRegex must match the whole string, so these are the complete stdout and stderr, leading
  // blank line included.
  EXPECT_THAT(r.out, MatchesRegex("\nBuilt my-agent:0\\.1\\.0\n  digest: sha256:[0-9a-f]{64}\n"
                                  "  layers: 1\n  sealed: false\n"));
  EXPECT_THAT(r.err, MatchesRegex("packing source from My-Agent\n"
                                  "source layer [0-9a-f]{12} \\([0-9]+ B\\)\n"
                                  "model \"main\" linked \\(source: ollama:llama3\\.1:8b\\)\n"));
  std::string digest = Digest(r.out);

  // skopeo reads the store as an OCI layout at $KELTOVAN_HOME/units, with name:version as the tag.
  std::string ref = "oci:" + Home() + "/units:my-agent:0.1.0";
  std::string raw = MustRun({Skopeo(), "inspect", "--raw", ref});
  // printf %s adds no newline, so this hashes exactly the manifest bytes skopeo returned. The
  // digest build printed must equal that hash.
  std::string sum = MustRun({"sh", "-c", "printf %s \"$0\" | sha256sum", raw});
  EXPECT_EQ("sha256:" + sum.substr(0, 64), digest);

  auto m = base::ParseJSON(raw);
  ASSERT_TRUE(m) << raw;
  EXPECT_EQ((*m)["schemaVersion"], 2);
  EXPECT_EQ((*m)["mediaType"], "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ((*m)["artifactType"], "application/vnd.keltovan.unit.v1");
  EXPECT_EQ((*m)["config"]["mediaType"], "application/vnd.keltovan.unit.config.v1+json");
  EXPECT_EQ((*m)["layers"].size(), 1u);
  EXPECT_EQ((*m)["layers"][0]["mediaType"], "application/vnd.keltovan.unit.source.v1.tar+gzip");
  EXPECT_EQ((*m)["layers"][0]["annotations"]["org.opencontainers.image.title"], "source.tar.gz");
  const auto& a = (*m)["annotations"];
  EXPECT_EQ(a["org.opencontainers.image.title"], "my-agent");
  EXPECT_EQ(a["org.opencontainers.image.version"], "0.1.0");
  EXPECT_EQ(a["org.opencontainers.image.description"], "A KeltoVan unit");
  EXPECT_EQ(a["org.opencontainers.image.licenses"], "MIT");
  EXPECT_EQ(a["spec-keltovan.sealed"], "false");
  // The starter manifest names no author, so the annotation is left out rather than written empty.
  EXPECT_FALSE(a.contains("org.opencontainers.image.authors"));
  // The creation time is UTC to the second, with a Z suffix.
  EXPECT_THAT(a["org.opencontainers.image.created"].get<std::string>(),
              MatchesRegex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  // skopeo copies the whole artifact, checking every blob's digest.
  MustRun({Skopeo(), "copy", "--quiet", ref, "dir:" + Path("copied")});

  // tar and gzip read the source layer.
  std::string source =
      Home() + "/units/blobs/sha256/" + (*m)["layers"][0]["digest"].get<std::string>().substr(7);
  // TZ=UTC makes tar print the stored epoch mtime as 1970-01-01 00:00 whatever the host's zone.
  std::string listing = MustRun({"tar", "-tvzf", source}, "", {{"TZ", "UTC"}});
  // Exactly four entries are expected, in name order, all owned 0/0 with epoch mtimes and fixed
  // modes. .git, node_modules and old.klv are left out, and the link to /etc is kept with an empty
  // target. prompts/system.md is 9 bytes, the length of "be brief\n".
  EXPECT_THAT(listing, MatchesRegex("lrwxrwxrwx 0/0 +0 1970-01-01 00:00 etc-link -> \n"
                                    "-rw-r--r-- 0/0 +[0-9]+ 1970-01-01 00:00 kelto\\.yaml\n"
                                    "drwxr-xr-x 0/0 +0 1970-01-01 00:00 prompts\n"
                                    "-rw-r--r-- 0/0 +9 1970-01-01 00:00 prompts/system\\.md\n"));
  // The layer's first ten bytes must equal a fixed gzip header, so the header can't vary from
  // build to build.
  std::string header = testing::ReadTestFile(source).substr(0, 10);
  EXPECT_EQ(header, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

TEST_F(UnitCommands, BuildIsReproducibleAcrossCopiesAndHomes) {
  ASSERT_EQ(Kelto({"init", "a"}).status, 0);
  testing::WriteTestFile(Path("a/tools/t.sh"), "#!/bin/sh\necho hi\n");
  auto first = Kelto({"build", "a"});
  ASSERT_EQ(first.status, 0) << first.err;
  // cp -a keeps the tree. touch -h then moves every file, folder and link (not the link's target)
  // to a different mtime.
  MustRun({"cp", "-a", Path("a"), Path("b")});
  MustRun({"find", Path("b"), "-exec", "touch", "-h", "-d", "2032-01-01 00:00", "{}", "+"});
  // A second store, home2, checks that neither the home path nor the folder's mtimes leak into the
  // content.
  auto second = RunKelto({"build", "b"}, {{"KELTOVAN_HOME", Path("home2")}}, {}, dir_.path());
  ASSERT_EQ(second.status, 0) << second.err;
  // Reads each manifest straight from the blob store (substr(7) drops "sha256:"). It compares the
  // config and source-layer digests rather than the manifest digests, since the manifest also
  // carries a created-time annotation.
  auto layers = [&](const std::string& home, const std::string& digest) {
    std::string raw = testing::ReadTestFile(home + "/units/blobs/sha256/" + digest.substr(7));
    auto m = base::ParseJSON(raw);
    return std::pair{(*m)["config"]["digest"].get<std::string>(),
                     (*m)["layers"][0]["digest"].get<std::string>()};
  };
  EXPECT_EQ(layers(Home(), Digest(first.out)), layers(Path("home2"), Digest(second.out)));
}

TEST_F(UnitCommands, SealedCandidatesAndAPortableFile) {
  // Three distinct weight files of 14 bytes each. For example, "GGUF weights 2" is 4+1+7+1+1
  // bytes, the size the build reports for main.2.
  for (int i = 0; i < 3; ++i)
    testing::WriteTestFile(Path("w/c" + std::to_string(i) + ".gguf"),
                           "GGUF weights " + std::to_string(i));
  testing::WriteTestFile(Path("u/kelto.yaml"),
                         fmt::format("apiVersion: keltovan-spec/v1\nname: auto\nversion: 0.2.0\n"
                                     "models:\n  - id: main\n    candidates:\n"
                                     "      - source: {0}/c0.gguf\n      - source: {0}/c1.gguf\n"
                                     "      - source: {0}/c2.gguf\n",
                                     Path("w")));
  // --seal embeds every candidate as its own layer, and -o also writes a portable archive. 4
  // layers is the source plus three models.
  auto r = Kelto({"build", "u", "--seal", "-o", "auto.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  layers: 4\n  sealed: true\n"));
  EXPECT_THAT(r.err, HasSubstr("embedding main.2 (14 B) \u2014 this copies the weights into the "
                               "artifact\nexported portable artifact to auto.klv\n"));

  std::string raw = MustRun({Skopeo(), "inspect", "--raw", "oci:" + Home() + "/units:auto:0.2.0"});
  auto m = base::ParseJSON(raw);
  ASSERT_TRUE(m);
  ASSERT_EQ((*m)["layers"].size(), 4u);
  // Layer 0 is the source, so candidate i sits at layers[i + 1]. Each is titled main.i.gguf and
  // annotated with its absolute source path.
  for (int i = 0; i < 3; ++i) {
    const auto& layer = (*m)["layers"][i + 1];
    EXPECT_EQ(layer["mediaType"], "application/vnd.keltovan.model.v1.gguf");
    EXPECT_EQ(layer["annotations"]["org.opencontainers.image.title"],
              "main." + std::to_string(i) + ".gguf");
    EXPECT_EQ(layer["annotations"]["spec-keltovan.model.source"],
              Path("w/c" + std::to_string(i) + ".gguf"));
  }
  MustRun({Skopeo(), "copy", "--quiet", "oci:" + Home() + "/units:auto:0.2.0",
           "dir:" + Path("copied")});
  // The dir: transport stores blobs under their hex digest. layers[2] is candidate c1, so that
  // file must hold c1's bytes unchanged.
  EXPECT_EQ(testing::ReadTestFile(
                Path("copied/" + (*m)["layers"][2]["digest"].get<std::string>().substr(7))),
            "GGUF weights 1");

  // The portable file holds the same artifact under the same tag.
  std::string from_file =
      MustRun({Skopeo(), "inspect", "--raw", "oci-archive:" + Path("auto.klv") + ":auto:0.2.0"});
  // The archive's manifest must be byte-identical to the store's, not just equivalent.
  EXPECT_EQ(from_file, raw);
}

TEST_F(UnitCommands, SealingStreamsTheWeights) {
  auto time = platform::LookPath("time", "/usr/bin:/bin");
  ASSERT_TRUE(time) << "GNU time (/usr/bin/time) is needed to measure peak memory";
  // 256 MiB of weights: a build that held them would need far more than
  // the bound below.
  MustRun({"truncate", "-s", "256M", Path("big.gguf")});
  testing::WriteTestFile(Path("u/kelto.yaml"),
                         "apiVersion: keltovan-spec/v1\nname: big\nversion: \"1\"\nmodels:\n"
                         "  - source: " +
                             Path("big.gguf") + "\n");
  // GNU time prints the peak resident size in KiB (%M) as the last line of stderr, which
  // stderr=true folds into out.
  std::string out = MustRun({*time, "-f", "%M", testing::KeltoBin(), "build", "--seal", Path("u")},
                            "", {{"KELTOVAN_HOME", Home()}}, /*stderr=*/true);
  // rfind starts at size()-2 to skip the trailing newline, so it lands on the newline before the
  // last line. For example, "...\n51234\n" yields 51234.
  std::string last = std::string(base::TrimSpace(out.substr(out.rfind('\n', out.size() - 2) + 1)));
  auto kib = base::ParseInt(last);
  ASSERT_TRUE(kib) << out;
  // 64 * 1024 KiB is 64 MiB, a quarter of the 256 MiB of weights.
  EXPECT_LT(*kib, 64 * 1024) << "peak resident memory in KiB";
}

// A portable file of 600 chained extended headers, each of 64 KiB of
// records that nothing reads: refused once the chain passes 1 MiB, within
// a small fraction of what the records would take in memory.
TEST(UnitImport, AChainOfExtendedHeadersIsRefusedInLittleMemory) {
  testing::TempHome dir;
  std::string file = dir.Join("chain.klv");
  testing::WriteTestFile(file,
                         testing::PaxChainTar(600, 64 << 10, "index.json", testing::Gzip::kNo));
  auto r = testing::RunKeltoMeasured({"import", file}, {{"KELTOVAN_HOME", dir.Join("home")}});
  EXPECT_EQ(r.status, 1);
  // The limit is 1048576 bytes, which is 16 of the 64 KiB records, so the import must stop long
  // before the 600th header.
  EXPECT_EQ(r.err, "kelto: " + file + ": tar: extended headers exceed 1048576 bytes\n");
  // The memory bound is checked even though the import fails, since the refusal must come before
  // memory grows.
  EXPECT_LT(r.peak_kib, 64 << 10) << r.err;
}

}  // namespace
}  // namespace kelto
