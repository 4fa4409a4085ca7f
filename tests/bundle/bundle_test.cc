// Deployment bundles built from a small runtime package and small units:
// the archive's entries and modes, bundle.json, the launcher, the ELF
// check of the target executable and every refusal, none of which leaves a
// file behind or touches an earlier bundle.

#include "bundle/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "runtime/package_testing.h"
#include "testing/testing.h"
#include "unit/build.h"
#include "unit/export.h"
#include "unit/extract.h"
#include "unit/layout.h"
#include "unit/local.h"

namespace kelto::bundle {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first bytes of an ELF file: class, byte order and machine.
std::string ElfHeader(uint16_t machine, bool big_endian = false, bool wide = true) {
  // Builds the 64-byte ELF header, then adds 4096 filler bytes so that a reader wanting more than
  // the header does not hit end of file. Only the magic, class, byte order, version, type and
  // machine fields are set.
  std::string h(64, '\0');
  h.replace(0, 4,
            "\x7f"
            "ELF");
  // The class byte is 2 for a 64-bit header and 1 for a 32-bit one, which the 32-bit cases in
  // CheckKeltoBinary ask for with wide = false.
  h[4] = wide ? 2 : 1;
  h[5] = big_endian ? 2 : 1;
  h[6] = 1;
  h[16] = 2;  // an executable
  // The two-byte machine field at offsets 18 and 19 follows the chosen byte order. For 0x9026,
  // little-endian puts 0x26 at 18 and 0x90 at 19, and big-endian puts them the other way round.
  h[big_endian ? 19 : 18] = static_cast<char>(machine & 0xff);
  h[big_endian ? 18 : 19] = static_cast<char>(machine >> 8);
  return h + std::string(4096, 'x');
}

// One entry of the archive: type, mode and content.
struct Item {
  archive::EntryType type;
  uint32_t mode;
  std::string content;
};

// Reads a gzip-compressed tar into a map keyed by entry name, so callers get the names in sorted
// order, which the ElementsAre checks rely on. A failure to open or read is recorded as a test
// failure and ends the walk, keeping what was read so far.
std::map<std::string, Item> ReadBundle(const std::string& path) {
  std::map<std::string, Item> out;
  auto file = base::FileSource::Open(path);
  EXPECT_TRUE(file) << file.error().message();
  if (!file) return out;
  archive::GzipReader gz(*file);
  archive::TarReader tar(gz);
  for (;;) {
    auto h = tar.Next();
    EXPECT_TRUE(h) << h.error().message();
    // Stops on a failed Next or on an empty header, which marks the end of the archive.
    if (!h || !*h) break;
    // Each entry's content is read in full, capped at 1 << 30 bytes.
    auto content = tar.ReadAll(int64_t{1} << 30);
    EXPECT_TRUE(content) << content.error().message();
    // A failed read still records the entry, with empty content, so its type and mode can be
    // checked.
    out[(*h)->name] = {(*h)->type, (*h)->mode, content ? *content : ""};
  }
  return out;
}

// Each test gets its own home, store and TMPDIR. It also gets an amd64 ELF header padded with
// filler as the target kelto binary, and a small local weights file.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder must exist before anything runs, because tmp_env_ points TMPDIR at it.
    // TearDown then requires it to be empty, which catches any temporary file an export leaves
    // behind, whether the export succeeded or failed.
    ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700));
    auto opened = store::OpenRoot(dir_.Join("home"));
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    // The refusals report machine 62 as EM_X86_64, which matches the default linux/amd64 target.
    WriteTestFile(kelto_, ElfHeader(62));
    WriteTestFile(dir_.Join("w/model.gguf"), "GGUF tiny weights");
  }
  void TearDown() override {
    EXPECT_THAT(*base::ReadDirNames(tmpdir_), IsEmpty()) << "left in the temporary folder";
  }

  // Installs `pkg` and gives its identity.
  std::string Install(const runtime::testpkg::Package& pkg) {
    // Every install writes to the same archive path and overwrites the previous package's archive,
    // so packages are imported one at a time.
    std::string archive = dir_.Join("pkg.tar.gz");
    WriteTestFile(archive, pkg.Archive());
    auto installed = runtime::Import(ctx_, store_.root, archive);
    EXPECT_TRUE(installed) << installed.error().message();
    // A failed import is recorded and gives an empty identity, so the test goes on to report later
    // failures too.
    return installed ? installed->id : "";
  }

  // Builds a unit named `name` from the manifest body after its head.
  unit::Built BuildUnit(const std::string& body, bool seal, const std::string& name = "agent") {
    // The manifest is a fixed head (apiVersion, the name, version 0.1.0), then `body`, then one
    // linux/amd64/cpu installation target. The unit is therefore referenced as name:0.1.0, and its
    // completeness is judged for linux/amd64/cpu.
    std::string unit_dir = dir_.Join("units/" + name);
    WriteTestFile(base::JoinPath(unit_dir, "kelto.yaml"),
                  "apiVersion: keltovan-spec/v1\nname: " + name + "\nversion: 0.1.0\n" + body +
                      "installation:\n  targets:\n    - {os: linux, arch: amd64, device: cpu}\n");
    auto built = unit::Build(ctx_, store_, unit_dir, {.seal = seal});
    EXPECT_TRUE(built) << built.error().message();
    // A failed build gives an empty Built, so the test records the error instead of stopping.
    return built ? *built : unit::Built{};
  }
  unit::Built SealedUnit() {
    // Sealed with the weights file written in SetUp, so the model is carried inside the unit.
    return BuildUnit("models:\n  - source: " + dir_.Join("w/model.gguf") + "\n", true);
  }

  // Stores a copy of `ref` whose config says `name` and `version`, tagged
  // `tag`, as an imported file could bring it.
  void Forge(const std::string& ref, const std::string& name, const std::string& version,
             const std::string& tag) {
    // Resolves `ref` and changes only the name and version. It pushes them as a new config blob
    // and a new image manifest that points at that blob, then tags the result. The layers stay
    // those of `ref`.
    auto layout = unit::OpenUnitStore(store_);
    ASSERT_TRUE(layout);
    auto stored = unit::Resolve(ctx_, *layout, ref);
    ASSERT_TRUE(stored) << stored.error().message();
    manifest::Manifest m = stored->manifest;
    m.name = name;
    m.version = version;
    auto config = layout->PushBytes(unit::kConfigMediaType, unit::EncodeConfig(m));
    ASSERT_TRUE(config);
    unit::ImageManifest image = stored->image;
    image.config = *config;
    auto root = layout->PushBytes(unit::kImageManifestMediaType, unit::EncodeManifest(image));
    ASSERT_TRUE(root);
    // The pushed descriptor is given the image's artifact type before tagging, so the tag carries
    // the same artifact type as the image.
    root->artifact_type = image.artifact_type;
    ASSERT_TRUE(layout->Tag(*root, tag));
  }

  base::Result<Manifest> Bundle(const std::string& ref, const std::string& id,
                                const std::string& target = "linux/amd64") {
    // Exports with the fixture's kelto_ binary into out_. The tests that expect success create
    // out/ before calling.
    return Export(ctx_, store_, ref, target, id, kelto_, out_);
  }

  // ctx_ refers into ctx_owner_, so ctx_owner_ must stay declared before it.
  std::shared_ptr<base::Context> ctx_owner_ = base::Context::Background();
  const base::Context& ctx_ = *ctx_owner_;
  kelto::testing::TempHome dir_;
  // Members are built in declaration order: tmpdir_ comes from dir_, and tmp_env_ sets TMPDIR from
  // tmpdir_ for the fixture's lifetime. These three must keep this order.
  std::string tmpdir_ = dir_.Join("tmp");
  kelto::testing::ScopedEnv tmp_env_{"TMPDIR", tmpdir_};
  store::Store store_;
  std::string kelto_ = dir_.Join("kelto-linux-amd64");
  std::string out_ = dir_.Join("out/b.tar.gz");
};

TEST_F(BundleTest, SealedUnitEntriesModesAndManifest) {
  runtime::testpkg::Package pkg = runtime::testpkg::Basic("linux", "amd64");
  // The declared host dependency must come back as bundle.json's host_dependencies array.
  pkg.md.host_dependencies = {"libgomp.so.1"};
  std::string id = Install(pkg);
  unit::Built built = SealedUnit();
  ASSERT_TRUE(base::MakeDirs(dir_.Join("out"), 0755));

  auto m = Bundle("agent:0.1.0", id);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->unit, "agent:0.1.0");
  EXPECT_EQ(m->unit_digest, built.digest);
  EXPECT_EQ(m->runtime_id, id);

  std::map<std::string, Item> entries = ReadBundle(out_);
  std::vector<std::string> names;
  for (const auto& [name, item] : entries) names.push_back(name);
  // The names are sorted because ReadBundle returns a map. Directories are entries of their own,
  // with a trailing slash.
  EXPECT_THAT(names,
              ElementsAre("agent/", "agent/agent.klv", "bin/", "bin/kelto", "bundle.json",
                          "licenses/", "licenses/LICENSE", "run", "runtime/", "runtime/LICENSE",
                          "runtime/bin/", "runtime/bin/llama-cli", "runtime/bin/llama-server",
                          "runtime/lib/", "runtime/lib/libggml.so", "runtime/runtime.json"));
  // Directories and executables get 0755 and other files 0644. llama-cli, LICENSE and runtime.json
  // appear in the list above, but their modes are not checked here.
  const std::map<std::string, uint32_t> modes = {
      {"agent/", 0755},
      {"bin/", 0755},
      {"bin/kelto", 0755},
      {"bundle.json", 0644},
      {"licenses/", 0755},
      {"licenses/LICENSE", 0644},
      {"run", 0755},
      {"runtime/", 0755},
      {"runtime/bin/", 0755},
      {"runtime/bin/llama-server", 0755},
      {"runtime/lib/", 0755},
      {"runtime/lib/libggml.so", 0644},
      {"agent/agent.klv", 0644},
  };
  for (const auto& [name, mode] : modes) EXPECT_EQ(entries[name].mode, mode) << name;
  EXPECT_EQ(entries["agent/"].type, archive::EntryType::kDirectory);
  // bin/kelto is the target binary byte for byte.
  EXPECT_EQ(entries["bin/kelto"].content, ReadTestFile(kelto_));
  // run is exactly what LauncherScript produces for this reference and the package metadata.
  EXPECT_EQ(entries["run"].content, LauncherScript("agent:0.1.0", pkg.md));

  std::string json = entries["bundle.json"].content;
  // There is no trailing newline. The file equals FormatManifest of the returned manifest (last
  // check), so the key order below is FormatManifest's order.
  EXPECT_FALSE(json.ends_with("\n"));
  auto doc = base::ParseJSON(json);
  ASSERT_TRUE(doc) << json;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("schema", "unit", "unit_digest", "runtime_id", "runtime_digest",
                                "target", "kelto_sha256", "created", "host_dependencies"));
  EXPECT_EQ((*doc)["schema"], "keltovan-spec/bundle/v1");
  EXPECT_EQ((*doc)["runtime_digest"], pkg.md.payload_digest);
  EXPECT_EQ((*doc)["kelto_sha256"], crypto::DigestOf(ReadTestFile(kelto_))->hex());
  EXPECT_EQ((*doc)["host_dependencies"], base::Json::array({"libgomp.so.1"}));
  // created must be a UTC timestamp to the second, ending in Z.
  EXPECT_THAT((*doc)["created"].get<std::string>(),
              ::testing::MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}Z"));
  EXPECT_EQ(json, FormatManifest(*m));
}

TEST_F(BundleTest, PortableFileIsTaggedByItsManifestWhateverTheReference) {
  std::string id = Install(runtime::testpkg::Basic("linux", "amd64"));
  unit::Built built = SealedUnit();
  ASSERT_TRUE(base::MakeDirs(dir_.Join("out"), 0755));
  // A pulled tag of another name, and the bare digest.
  Forge("agent:0.1.0", "agent", "0.1.0", "registry.example/agent:latest");
  // A bare digest and a tag with a different name both resolve to a config that says agent 0.1.0.
  // The bundle names the unit from that config in both cases.
  for (const std::string& ref : {built.digest, std::string("registry.example/agent:latest")}) {
    auto m = Bundle(ref, id);
    ASSERT_TRUE(m) << ref << ": " << m.error().message();
    EXPECT_EQ(m->unit, "agent:0.1.0");
    std::string klv = dir_.Join("agent.klv");
    // The .klv from the bundle is copied out and unpacked to see which tag it carries.
    WriteTestFile(klv, ReadBundle(out_)["agent/agent.klv"].content);
    auto file = base::FileSource::Open(klv);
    ASSERT_TRUE(file);
    // This folder is made under TMPDIR, so it must be gone when it leaves scope, or TearDown's
    // emptiness check fails.
    auto extracted = base::TempDir::Make("klv-");
    ASSERT_TRUE(extracted);
    ASSERT_TRUE(unit::Untar(ctx_, *file, extracted->path(), {}));
    auto layout = unit::Layout::Open(extracted->path());
    ASSERT_TRUE(layout);
    // Only the manifest's own name:version is tagged, not the reference the export was given.
    EXPECT_THAT(layout->Tags(), ElementsAre("agent:0.1.0")) << ref;
  }
}

TEST_F(BundleTest, UnsealedOllamaUnitListsItsPinnedModels) {
  std::string id = Install(runtime::testpkg::Basic("linux", "amd64"));
  // A 64-digit hex pin, written once bare and once with the sha256: prefix.
  std::string hex(64, 'a');
  BuildUnit("models:\n  - source: ollama:llama3\n    sha256: " + hex +
                "\n  - id: second\n    source: ollama:qwen\n    sha256: sha256:" + hex + "\n",
            false);
  ASSERT_TRUE(base::MakeDirs(dir_.Join("out"), 0755));
  auto m = Bundle("agent:0.1.0", id);
  ASSERT_TRUE(m) << m.error().message();
  auto doc = base::ParseJSON(ReadBundle(out_)["bundle.json"].content);
  ASSERT_TRUE(doc);
  // The basic package declares no host dependencies, so the key is left out rather than written as
  // an empty array.
  EXPECT_FALSE(doc->contains("host_dependencies"));
  // The first model has no id and is listed as "main". Both pins come out in the prefixed form, in
  // manifest order. Comparing the dumps also checks key order inside each entry.
  EXPECT_EQ((*doc)["models"].dump(),
            base::Json::array(
                {{{"id", "main"}, {"source", "ollama:llama3"}, {"digest", "sha256:" + hex}},
                 {{"id", "second"}, {"source", "ollama:qwen"}, {"digest", "sha256:" + hex}}})
                .dump());
}

TEST_F(BundleTest, NoticesOutsideThePackageAreNotCopied) {
  runtime::testpkg::Package pkg = runtime::testpkg::Basic("linux", "amd64");
  // Two notices escape the package through .. or an absolute path, and one does not exist. Only
  // LICENSE and docs/NOTICE may reach licenses/.
  pkg.md.notices = {"../../etc/passwd", "docs/NOTICE", "missing", "/etc/passwd", "LICENSE"};
  // Mode 0600 lets the two copies of the notice be told apart by mode.
  pkg.AddPayload("docs/NOTICE", "notice\n", 0600);
  std::string id = Install(pkg);
  SealedUnit();
  ASSERT_TRUE(base::MakeDirs(dir_.Join("out"), 0755));
  ASSERT_TRUE(Bundle("agent:0.1.0", id));
  std::vector<std::string> licenses;
  for (const auto& [name, item] : ReadBundle(out_))
    if (name.starts_with("licenses/") && name != "licenses/") licenses.push_back(name);
  // A notice is stored under its base name, so docs/NOTICE becomes licenses/NOTICE.
  EXPECT_THAT(licenses, ElementsAre("licenses/LICENSE", "licenses/NOTICE"));
  // The copy in runtime/ keeps the file's own bits; the notice gets 0644.
  auto entries = ReadBundle(out_);
  EXPECT_EQ(entries["runtime/docs/NOTICE"].mode, 0600u);
  EXPECT_EQ(entries["licenses/NOTICE"].mode, 0644u);
}

TEST_F(BundleTest, Refusals) {
  std::string id = Install(runtime::testpkg::Basic("linux", "amd64"));
  // The arm64 package serves both the binary-architecture refusal and the runtime-host refusal.
  runtime::testpkg::Package arm = runtime::testpkg::Basic("linux", "arm64");
  std::string arm_id = Install(arm);
  runtime::testpkg::Package odd = runtime::testpkg::Basic("linux", "amd64");
  odd.md.version = "b1";
  // A library path containing shell substitution syntax, which Export must name in its refusal.
  odd.md.library_paths = {"lib", "lib$(id)"};
  std::string odd_id = Install(odd);
  runtime::testpkg::Package linked = runtime::testpkg::Basic("linux", "amd64");
  linked.md.version = "b2";
  std::string linked_id = Install(linked);
  auto linked_pkg = runtime::Resolve(store_.root, linked_id);
  ASSERT_TRUE(linked_pkg);
  // The symlink is made inside the installed package after import, so the store holds a kind of
  // file that Export reports as unsupported.
  ASSERT_TRUE(base::Symlink("llama-server", base::JoinPath(linked_pkg->path, "bin/extra")));

  SealedUnit();
  // Two forged tags carry a name and a version with shell syntax, and each must be refused by
  // value.
  Forge("agent:0.1.0", "x$(id)", "0.1.0", "evil:1");
  Forge("agent:0.1.0", "agent", "1\";id;\"", "evil:2");
  // An hf: source built without sealing leaves the weights linked, so the offline package is
  // incomplete.
  BuildUnit("models:\n  - source: hf:org/repo/m.gguf\n", false, "linked");

  // The refusals report 183 as EM_AARCH64, and 21 in big-endian order as EM_PPC64.
  WriteTestFile(dir_.Join("arm64-kelto"), ElfHeader(183));
  WriteTestFile(dir_.Join("ppc64-kelto"), ElfHeader(21, true));
  WriteTestFile(dir_.Join("text-kelto"), "#!/bin/sh\necho kelto\n");
  // Only the magic, class and byte-order bytes are written, so reading the header runs out.
  WriteTestFile(dir_.Join("short-kelto"),
                "\x7f"
                "ELF\x02\x01");

  struct Case {
    std::string ref, target, runtime, kelto, output, error;
  };
  std::string out = out_;
  // Each case carries one fault and its exact message. With linux/arm64 and the arm runtime,
  // runtime and target agree, so the amd64 binary is what fails. With the arm runtime on
  // linux/amd64, the runtime's own target fails.
  const std::vector<Case> cases = {
      {"agent:0.1.0", "linux/amd64", id, kelto_, "",
       "output and target KeltoVan binary are required"},
      {"agent:0.1.0", "linux/amd64", id, "", out, "output and target KeltoVan binary are required"},
      {"agent:0.1.0", "linux/amd64/cpu", id, kelto_, out, "target must be os/arch"},
      {"agent:0.1.0", "linux/", id, kelto_, out, "target must be os/arch"},
      {"agent:0.1.0", "windows/amd64", id, kelto_, out,
       "deployment bundles currently support linux targets, got windows"},
      {"agent:0.1.0", "linux/amd64", id, dir_.Join("arm64-kelto"), out,
       "target KeltoVan binary architecture is EM_AARCH64, expected amd64"},
      {"agent:0.1.0", "linux/arm64", arm_id, kelto_, out,
       "target KeltoVan binary architecture is EM_X86_64, expected arm64"},
      {"agent:0.1.0", "linux/amd64", id, dir_.Join("ppc64-kelto"), out,
       "target KeltoVan binary architecture is EM_PPC64, expected amd64"},
      {"agent:0.1.0", "linux/riscv64", id, kelto_, out,
       "unsupported Linux bundle architecture riscv64"},
      {"agent:0.1.0", "linux/amd64", id, dir_.Join("text-kelto"), out,
       "target KeltoVan binary is not Linux ELF: bad magic number"},
      {"agent:0.1.0", "linux/amd64", id, dir_.Join("short-kelto"), out,
       "target KeltoVan binary is not Linux ELF: unexpected EOF"},
      {"agent:0.1.0", "linux/amd64", id, dir_.Join("missing"), out,
       "target KeltoVan binary is not Linux ELF: open " + dir_.Join("missing") +
           ": no such file or directory"},
      {"agent:0.1.0", "linux/amd64", "llama.cpp/../../x", kelto_, out,
       "resolve runtime: invalid runtime id"},
      {"agent:0.1.0", "linux/amd64", arm_id, kelto_, out,
       "runtime targets linux/arm64, host is linux/amd64"},
      {"agent:0.1.0", "linux/amd64", odd_id, kelto_, out,
       "runtime path \"lib$(id)\" cannot be used in a bundle"},
      {"linked:0.1.0", "linux/amd64", id, kelto_, out,
       "offline package is incomplete for linux/amd64/cpu:\n"
       "  - model weights are linked, not sealed (rebuild with --seal)"},
      {"evil:1", "linux/amd64", id, kelto_, out, "unit name \"x$(id)\" cannot be used in a bundle"},
      {"evil:2", "linux/amd64", id, kelto_, out,
       "unit version \"1\\\";id;\\\"\" cannot be used in a bundle"},
      {"agent:0.1.0", "linux/amd64", linked_id, kelto_, out,
       "runtime contains unsupported file bin/extra"},
  };
  // An earlier bundle stays as it was whatever fails.
  WriteTestFile(out_, "earlier bundle");
  for (const Case& c : cases) {
    // Export is called directly so that the output or the binary can be left empty.
    auto m = Export(ctx_, store_, c.ref, c.target, c.runtime, c.kelto, c.output);
    ASSERT_FALSE(m) << c.ref << " " << c.target;
    EXPECT_EQ(m.error().message(), c.error) << c.ref << " " << c.target;
    // After every refusal the earlier bundle keeps its content and out/ holds only b.tar.gz. A
    // refused export neither replaces the file nor leaves a partial one beside it.
    EXPECT_EQ(ReadTestFile(out_), "earlier bundle");
    EXPECT_THAT(*base::ReadDirNames(dir_.Join("out")), ElementsAre("b.tar.gz"));
  }
}

TEST(LauncherScript, GoldenWithoutLibraryPaths) {
  runtime::Metadata m;
  m.executable = "bin/llama-server";
  m.cli_executable = "";
  // The whole script is compared byte for byte, for a package with no library paths and no CLI
  // executable.
  EXPECT_EQ(LauncherScript("my-agent:0.1.0", m),
            ReadTestFile(std::string(KELTO_TEST_DATA) + "/testdata/run.golden"));
}

TEST(LauncherScript, LibraryPathsComeFirst) {
  runtime::Metadata m;
  m.executable = "bin/llama-server";
  m.cli_executable = "bin/llama-cli";
  m.library_paths = {"lib", "lib/cpu"};
  // Library paths get the $BASE/runtime/ prefix and are joined with colons in the given order. The
  // caller's LD_LIBRARY_PATH is appended only when it is set and non-empty, through the shell's
  // ${VAR:+...} form. The unit file takes the reference's name, so a:1 gives a.klv, and import's
  // stdout is discarded.
  std::string script = LauncherScript("a:1", m);
  EXPECT_THAT(script, ::testing::HasSubstr(
                          "\nexport KELTOVAN_LLAMA_CLI=\"$BASE/runtime/bin/llama-cli\"\n"
                          "export LD_LIBRARY_PATH=\"$BASE/runtime/lib:$BASE/runtime/lib/cpu"
                          "${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\"\n"
                          "\"$BASE/bin/kelto\" import \"$BASE/agent/a.klv\" >/dev/null\n"));
}

TEST(CheckKeltoBinary, ThirtyTwoBitAndBigEndianHeaders) {
  kelto::testing::TempHome dir;
  struct Case {
    std::string header;
    std::string arch;
    std::string error;  // empty: accepted
  };
  // A 32-bit header is judged by its machine field like any other. An unknown machine is printed
  // as its number, so 0x9026 shows as 36902. A header without the ELF magic reads as bad magic.
  const std::vector<Case> cases = {
      {ElfHeader(62), "amd64", ""},
      {ElfHeader(183), "arm64", ""},
      {ElfHeader(3, false, false), "amd64",
       "target KeltoVan binary architecture is EM_386, expected amd64"},
      {ElfHeader(40, false, false), "arm64",
       "target KeltoVan binary architecture is EM_ARM, expected arm64"},
      {ElfHeader(22, true), "amd64",
       "target KeltoVan binary architecture is EM_S390, expected amd64"},
      {ElfHeader(0x9026), "amd64", "target KeltoVan binary architecture is 36902, expected amd64"},
      {"MZ\x90\x00 a windows program", "amd64",
       "target KeltoVan binary is not Linux ELF: bad magic number"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Join("kelto");
    WriteTestFile(path, c.header);
    auto st = CheckKeltoBinary(path, "linux", c.arch);
    // An accepted binary maps to an empty message, so one comparison covers both outcomes. The
    // same path is rewritten for each case.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.arch << " " << c.error;
  }
}

}  // namespace
}  // namespace kelto::bundle
