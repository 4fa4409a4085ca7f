// The runtime commands, run as the real kelto binary against a temporary
// home directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/host.h"
#include "runtime/package_testing.h"
#include "runtime/runtime.h"
#include "testing/hostile_tar.h"
#include "testing/testing.h"

namespace kelto::runtime {
namespace {

using testing::CmdResult;
using testing::RunKelto;

class RuntimeCommands : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"KELTOVAN_HOME", home()}}; }
  std::string home() const { return dir_.Join("home"); }
  // Writes the package's archive into the test folder and returns its path for import.
  std::string Write(const testpkg::Package& p, const std::string& name = "pkg.tar.gz") {
    std::string path = dir_.Join(name);
    testing::WriteTestFile(path, p.Archive());
    return path;
  }
  CmdResult Kelto(const std::vector<std::string>& args) { return RunKelto(args, env()); }

  testing::TempHome dir_;
};

TEST_F(RuntimeCommands, ImportActivateListInspectVerify) {
  testpkg::Package p = testpkg::Basic();
  std::string id = p.md.ID();
  std::string archive = Write(p);

  // With --activate, the import also writes the llama.cpp current file, whose "server" entry
  // points into the install.
  CmdResult r = Kelto({"runtime", "import", archive, "--activate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported " + id + "\n");
  EXPECT_EQ(r.err, "");
  std::string install = InstallPath(home(), p.md);
  auto current = base::ParseJSON(testing::ReadTestFile(CurrentPath(home(), "llama.cpp")));
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["server"], base::JoinPath(install, "bin/llama-server"));

  r = Kelto({"runtime", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // list prints one line per runtime: its id, a tab, and its install folder.
  EXPECT_EQ(r.out, id + "\t" + install + "\n");

  r = Kelto({"runtime", "inspect", id});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, FormatMetadata(p.md) + "\n");

  r = Kelto({"runtime", "verify", id});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Verified " + id + "\n");

  // The identity is echoed as typed; the directory's own is recomputed.
  std::string typed = "llama.cpp/b9637/" + platform::HostOS() + "/" + platform::HostArch() + "/" +
                      p.md.payload_digest.substr(7);
  r = Kelto({"runtime", "activate", typed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Activated " + typed + "\n");
  // With both HOME and KELTOVAN_HOME empty, verify-dir needs only the folder itself and still
  // recomputes the same id.
  r = RunKelto({"runtime", "verify-dir", install}, {{"KELTOVAN_HOME", ""}, {"HOME", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Verified " + id + "\n");

  // Importing an archive that is already installed and intact succeeds again.
  r = Kelto({"runtime", "import", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Imported " + id + "\n");
}

TEST_F(RuntimeCommands, AlteredFileFailsVerifyAndReimportButNotInspect) {
  testpkg::Package p = testpkg::Basic();
  std::string id = p.md.ID();
  std::string archive = Write(p);
  ASSERT_EQ(Kelto({"runtime", "import", archive}).status, 0);

  std::string file = base::JoinPath(InstallPath(home(), p.md), "lib/libggml.so");
  std::string bytes = testing::ReadTestFile(file);
  // Flipping the lowest bit of byte 1234 changes the file's digest but not its size.
  bytes[1234] ^= 1;
  testing::WriteTestFile(file, bytes);

  CmdResult r = Kelto({"runtime", "verify", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: file lib/libggml.so digest mismatch\n");

  // inspect only reads the metadata, so the altered file goes unnoticed.
  r = Kelto({"runtime", "inspect", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, FormatMetadata(p.md) + "\n");

  // A re-import checks the existing install and refuses to go on over a corrupt one.
  r = Kelto({"runtime", "import", archive});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: installed runtime is corrupt: file lib/libggml.so digest mismatch\n");
}

TEST_F(RuntimeCommands, ForeignPackageInstallsButDoesNotActivate) {
  // This picks whichever of arm64 and amd64 the host is not, so the package never matches the
  // host.
  std::string other = platform::HostArch() == "arm64" ? "amd64" : "arm64";
  testpkg::Package p = testpkg::Basic(platform::HostOS(), other);
  CmdResult r = Kelto({"runtime", "import", "--activate", Write(p)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto: runtime targets " + platform::HostOS() + "/" + other + ", host is " +
                       platform::HostOS() + "/" + platform::HostArch() + "\n");
  // The foreign package is still installed and listed, but no current file is written.
  EXPECT_FALSE(base::Exists(CurrentPath(home(), "llama.cpp")));
  r = Kelto({"runtime", "list"});
  EXPECT_EQ(r.out, p.md.ID() + "\t" + InstallPath(home(), p.md) + "\n");
}

TEST_F(RuntimeCommands, ArgumentsAndEmptyHome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"runtime", "list"}, 0, "", ""},
      {{"runtime", "list", "x"},
       1,
       "",
       "kelto: unknown command \"x\" for \"kelto runtime list\"\n"},
      {{"runtime", "verify"}, 1, "", "kelto: accepts 1 arg(s), received 0\n"},
      {{"runtime", "import", "a", "b"}, 1, "", "kelto: accepts 1 arg(s), received 2\n"},
      {{"runtime", "inspect", "../../x"}, 1, "", "kelto: invalid runtime id\n"},
      {{"runtime", "activate", "../x"}, 1, "", "kelto: invalid runtime id\n"},
  };
  for (const auto& c : cases) {
    CmdResult r = Kelto(c.args);
    std::string what = base::Join(c.args, " ");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  CmdResult help = Kelto({"runtime"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("Manage pinned local inference runtimes"));
  EXPECT_THAT(help.out, ::testing::HasSubstr("verify-dir  Verify an unpacked runtime directory"));
}

// A package of 600 chained extended headers, each of 64 KiB of records that
// nothing reads: refused once the chain passes 1 MiB, within a small
// fraction of what the records would take in memory.
TEST_F(RuntimeCommands, AChainOfExtendedHeadersIsRefusedInLittleMemory) {
  std::string archive = dir_.Join("chain.tar.gz");
  // 600 headers of 64 KiB each would come to 39,321,600 bytes, far above the 1 MiB limit in the
  // error.
  testing::WriteTestFile(archive,
                         testing::PaxChainTar(600, 64 << 10, "runtime.json", testing::Gzip::kYes));
  auto r = testing::RunKeltoMeasured({"runtime", "import", archive}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("tar: extended headers exceed 1048576 bytes\n"));
  // The peak is measured in KiB, so 64 << 10 KiB means under 64 MiB.
  EXPECT_LT(r.peak_kib, 64 << 10) << r.err;
  // Nothing at all is created under the home's llama.cpp runtimes.
  EXPECT_FALSE(base::Exists(base::JoinPath(home(), "runtimes/llama.cpp")));
}

}  // namespace
}  // namespace kelto::runtime
