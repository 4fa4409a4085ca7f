// Portable files through the real binary: export, the file as tar and
// skopeo read it, import into a fresh home (and of a file skopeo wrote),
// and a sealed unit run by reference on the real llama.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "testing/testing.h"
#include "unit_testing.h"

namespace kelto {
namespace {

using testing::CmdResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RunKelto;
using unit::testing::MustRun;
using unit::testing::Skopeo;

class PortableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MakeDirs(tmpdir_, 0700)); }

  std::string Path(const std::string& rel) const { return tmp_.Join(rel); }
  std::map<std::string, std::string> Env(const std::string& home) const {
    return {{"KELTOVAN_HOME", Path(home)}, {"TMPDIR", tmpdir_}};
  }
  CmdResult Kelto(const std::string& home, const std::vector<std::string>& args,
                  std::map<std::string, std::string> extra = {}) {
    auto env = Env(home);
    env.insert(extra.begin(), extra.end());
    return RunKelto(args, env, {}, tmp_.path());
  }
  // The digest of what skopeo reads as the raw manifest of `ref`.
  std::string SkopeoDigest(const std::string& ref) {
    std::string raw = MustRun({Skopeo(), "inspect", "--raw", ref});
    return crypto::DigestOf(raw)->str();
  }
  // Builds the sealed my-agent:0.1.0 in `home` from a copy of the tiny
  // model; gives the build digest. The unit folder and the copy are removed.
  std::string BuildSealed(const std::string& home) {
    std::string src = Path("my-agent");
    testing::WriteTestFile(base::JoinPath(src, "kelto.yaml"),
                           "apiVersion: keltovan-spec/v1\nname: my-agent\nversion: 0.1.0\n"
                           "models:\n  - source: ../weights/model.gguf\n    temperature: 0\n"
                           "entrypoint:\n  system_prompt: Be brief.\nhardware:\n  prefer: [cpu]\n");
    EXPECT_TRUE(base::MakeDirs(Path("weights"), 0755));
    MustRun({"cp", testing::PeerTinyModel(), Path("weights/model.gguf")});
    auto env = Env(home);
    env["PATH"] = "/usr/bin:/bin";
    CmdResult r = RunKelto({"build", "--seal"}, env, {}, src);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(base::RemoveAll(src));
    EXPECT_TRUE(base::RemoveAll(Path("weights")));
    auto at = r.out.find("digest: ");
    return at == std::string::npos ? "" : r.out.substr(at + 8, 71);
  }

  testing::TempHome tmp_;
  std::string tmpdir_ = tmp_.Join("tmp");
};

TEST_F(PortableTest, ExportImportAndRunByReference) {
  std::string digest = BuildSealed("home");
  ASSERT_THAT(digest, MatchesRegex("sha256:[0-9a-f]{64}"));

  // Export: the line, the layout in walk order, and skopeo's reading.
  CmdResult r = Kelto("home", {"export", "my-agent:0.1.0", "my-agent.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("Exported my-agent:0\\.1\\.0 \u2192 my-agent\\.klv "
                                  "\\(8\\.[0-9] MB\\)\n"));
  std::string klv = Path("my-agent.klv");
  std::vector<std::string> names;
  // Folders marked with a "/" after their name, from the listing's type.
  for (const std::string& line :
       base::Split(base::TrimRight(MustRun({"tar", "-tvf", klv}), "\n"), "\n"))
    names.push_back(line.substr(line.rfind(' ') + 1) + (line[0] == 'd' ? "/" : ""));
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names[0], "blobs/");
  EXPECT_EQ(names[1], "blobs/sha256/");
  std::vector<std::string> blobs(names.begin() + 2, names.end() - 3);
  EXPECT_EQ(blobs.size(), 4u) << "manifest, config, source and model";
  EXPECT_TRUE(std::is_sorted(blobs.begin(), blobs.end()));
  for (const std::string& b : blobs) EXPECT_THAT(b, MatchesRegex("blobs/sha256/[0-9a-f]{64}"));
  EXPECT_THAT(std::vector<std::string>(names.end() - 3, names.end()),
              ElementsAre("index.json", "ingest/", "oci-layout"));
  EXPECT_EQ(SkopeoDigest("oci-archive:" + klv + ":my-agent:0.1.0"), digest);

  // Import into a fresh home: same digest under the same tag.
  r = Kelto("fresh", {"import", "my-agent.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported my-agent:0.1.0\n");
  EXPECT_EQ(SkopeoDigest("oci:" + Path("fresh/units") + ":my-agent:0.1.0"), digest);

  // A file skopeo made imports too.
  MustRun({Skopeo(), "copy", "oci:" + Path("home/units") + ":my-agent:0.1.0",
           "oci-archive:" + Path("skopeo.klv") + ":my-agent:0.1.0"});
  r = Kelto("third", {"import", "skopeo.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported my-agent:0.1.0\n");
  EXPECT_EQ(SkopeoDigest("oci:" + Path("third/units") + ":my-agent:0.1.0"), digest);

  // A failed export leaves the earlier file as it was, and no temporary.
  std::string before = testing::ReadTestFile(klv);
  r = Kelto("home", {"export", "nope:1", "my-agent.klv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: nope:1: not found\n");
  EXPECT_TRUE(testing::ReadTestFile(klv) == before);
  std::vector<std::string> left = *base::ReadDirNames(tmp_.path());
  for (const std::string& n : left) EXPECT_FALSE(n.starts_with(".my-agent.klv")) << n;

  // The sealed unit runs in the fresh home on the real llama.cpp, with no
  // file of the folder it was built from; the second run copies no weights.
  std::string bin = testing::PeerLlamaBin();
  std::map<std::string, std::string> engine = {
      {"KELTOVAN_LLAMA_CLI", base::JoinPath(bin, "llama-cli")},
      {"OLLAMA_HOST", "http://127.0.0.1:9"},
      {"PATH", "/usr/bin:/bin"},
      {"LLAMA_ARG_THREADS", "1"}};
  std::string hex = digest.substr(7);
  std::vector<struct stat> seen;
  for (int i = 0; i < 2; ++i) {
    r = Kelto("fresh", {"run", "my-agent:0.1.0", "-p", "hi", "-n", "4"}, engine);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("running my-agent:0.1.0 on CPU via llama.cpp"));
    EXPECT_THAT(r.out, HasSubstr(" \u00b7 llama.cpp on CPU\n"));
    auto names = base::ReadDirNames(Path("fresh/blobs/sha256"));
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u) << "the weights, once";
    struct stat st {};
    ASSERT_EQ(::stat(Path("fresh/blobs/sha256/" + names->front()).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9085472);
    seen.push_back(st);
  }
  EXPECT_EQ(seen[1].st_ino, seen[0].st_ino);
  EXPECT_EQ(seen[1].st_mtim.tv_sec, seen[0].st_mtim.tv_sec);
  EXPECT_EQ(seen[1].st_mtim.tv_nsec, seen[0].st_mtim.tv_nsec);
  // The run's unpacked folder went with it.
  EXPECT_THAT(*base::ReadDirNames(tmpdir_), IsEmpty());
}

TEST_F(PortableTest, ExportByDigestCarriesNoTag) {
  testing::WriteTestFile(Path("u/kelto.yaml"),
                         "apiVersion: keltovan-spec/v1\nname: u\nversion: \"1\"\n"
                         "models:\n  - source: ollama:x\n");
  CmdResult r = Kelto("home", {"build", "u"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string digest = r.out.substr(r.out.find("digest: ") + 8, 71);
  r = Kelto("home", {"export", digest, "d.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Kelto("other", {"import", "d.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, IsEmpty());

  // Importing over an existing tag moves it; the earlier manifest stays.
  r = Kelto("home", {"export", "u:1", "u.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  testing::WriteTestFile(Path("u/extra.txt"), "changed");
  r = Kelto("other", {"build", "u"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string other = r.out.substr(r.out.find("digest: ") + 8, 71);
  r = Kelto("other", {"import", "u.klv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported u:1\n");
  EXPECT_EQ(SkopeoDigest("oci:" + Path("other/units") + ":u:1"), digest);
  EXPECT_THAT(testing::ReadTestFile(Path("other/units/index.json")), HasSubstr(other))
      << "the manifest the tag left stays listed";
  EXPECT_THAT(*base::ReadDirNames(tmpdir_), IsEmpty());
}

}  // namespace
}  // namespace kelto
