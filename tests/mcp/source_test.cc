// MCP server sources: parsing, pinning, install folders, and fetching
// through npm (a recording wrapper) and git (a local bare repository).

#include "mcp/source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto::mcp {
namespace {

using kelto::testing::Bg;
using kelto::testing::ReadTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Each case gives a source text and the fields ParseSource should fill. A missing or empty ref
// after "#" becomes "main", and a slash with nothing after the ref leaves the subpath empty. An
// npm version stays inside the package name, and exec text loses its surrounding spaces. For OCI
// references only the kind is compared; the other fields keep their defaults.
TEST(ParseSource, Kinds) {
  struct Case {
    std::string text;
    Source want;
  } cases[] = {
      {"github:acme/tools", {.kind = "github", .org = "acme", .repo = "tools", .ref = "main"}},
      {"github:acme/tools#", {.kind = "github", .org = "acme", .repo = "tools", .ref = "main"}},
      {"github:acme/tools#v1.2", {.kind = "github", .org = "acme", .repo = "tools", .ref = "v1.2"}},
      {"github:acme/tools#v1.2/servers/fs",
       {.kind = "github", .org = "acme", .repo = "tools", .ref = "v1.2", .subpath = "servers/fs"}},
      {"github:a-b/x.y_z#main/", {.kind = "github", .org = "a-b", .repo = "x.y_z", .ref = "main"}},
      {"file:///opt/servers/fs", {.kind = "file", .path = "/opt/servers/fs"}},
      {"npm:left-pad", {.kind = "npm", .package = "left-pad"}},
      {"npm:@acme/files-server@2", {.kind = "npm", .package = "@acme/files-server@2"}},
      {"exec:  node server.js --port 3 ", {.kind = "exec", .path = "node server.js --port 3"}},
      {"ghcr.io/acme/fs:1.0", {.kind = "oci"}},
      {"registry.local/acme/fs@sha256:" + std::string(64, 'a'), {.kind = "oci"}},
  };
  // The loop copies the text into want.raw so the cases need not repeat it. It compares field by
  // field, so a failure names both the field and the source text.
  for (const auto& c : cases) {
    auto s = ParseSource(c.text);
    // ASSERT, not EXPECT, because every later line dereferences s, and that must not happen on an
    // error result.
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    Source want = c.want;
    want.raw = c.text;
    EXPECT_EQ(s->kind, want.kind) << c.text;
    EXPECT_EQ(s->raw, want.raw) << c.text;
    EXPECT_EQ(s->org, want.org) << c.text;
    EXPECT_EQ(s->repo, want.repo) << c.text;
    EXPECT_EQ(s->ref, want.ref) << c.text;
    EXPECT_EQ(s->subpath, want.subpath) << c.text;
    EXPECT_EQ(s->path, want.path) << c.text;
    EXPECT_EQ(s->package, want.package) << c.text;
  }
}

// There are two kinds of message. Texts without the github:<org>/<repo> shape get the usage form
// quoting the text. Texts with that shape but a bad part get the shared `invalid` suffix: a ".."
// name, a leading dash, an empty ref, a climbing or absolute subpath, or a third path segment in
// the repository.
TEST(ParseSource, Errors) {
  const std::string invalid = " has an invalid organization, repository, ref or path";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"github:acme",
       R"(github source must be github:<org>/<repo>[#<ref>/<path>], got "github:acme")"},
      {"github:/tools",
       R"(github source must be github:<org>/<repo>[#<ref>/<path>], got "github:/tools")"},
      {"github:acme/",
       R"(github source must be github:<org>/<repo>[#<ref>/<path>], got "github:acme/")"},
      {"github:acme/..", R"(github source "github:acme/..")" + invalid},
      {"github:acme/tools#v1/../x", R"(github source "github:acme/tools#v1/../x")" + invalid},
      {"github:acme/tools#/x", R"(github source "github:acme/tools#/x")" + invalid},
      {"github:acme/tools#v1//abs", R"(github source "github:acme/tools#v1//abs")" + invalid},
      {"github:-acme/tools", R"(github source "github:-acme/tools")" + invalid},
      {"github:acme/a/b", R"(github source "github:acme/a/b")" + invalid},
      {"file://relative/dir", R"(file source must be an absolute path, got "file://relative/dir")"},
      {"npm:", R"(npm source needs a package name, got "npm:")"},
      {"npm:Left-Pad",
       R"(npm source "npm:Left-Pad" must be a registry package name with an optional @version)"},
      {"npm:left-pad --global",
       R"(npm source "npm:left-pad --global" must be a registry package name with an optional @version)"},
      {"exec:   ", R"(exec source needs a command, got "exec:   ")"},
      {"filesystem",
       "unrecognised MCP source \"filesystem\" \u2014 use github:org/repo#ref/path, "
       "file:///abs/path, npm:package, exec:command, or an OCI reference"},
  };
  // ASSERT_FALSE comes first so that error() is only read from a failed result.
  for (const auto& c : cases) {
    auto s = ParseSource(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// A github ref is pinned only at exactly 40 hex digits, in either case; 39, 41, or a trailing 'g'
// is floating. An npm version is pinned only as a full major.minor.patch with no leading zero,
// though pre-release and build parts are allowed. An OCI reference is pinned only by its sha256
// digest. The file and exec cases here all count as pinned.
TEST(Source, Pinned) {
  struct Case {
    std::string text;
    bool pinned;
  } cases[] = {
      {"github:acme/tools", false},
      {"github:acme/tools#v1.2", false},
      {"github:acme/tools#" + std::string(40, 'a'), true},
      {"github:acme/tools#" + std::string(40, 'F'), true},
      {"github:acme/tools#" + std::string(39, 'a'), false},
      {"github:acme/tools#" + std::string(41, 'a'), false},
      {"github:acme/tools#" + std::string(39, 'a') + "g", false},
      {"npm:@acme/files-server", false},
      {"npm:@acme/files-server@2", false},
      {"npm:left-pad@latest", false},
      {"npm:left-pad@1.3", false},
      {"npm:left-pad@1.3.0", true},
      {"npm:@acme/files-server@2026.8.31", true},
      {"npm:left-pad@1.0.0-rc.1+build.5", true},
      {"npm:left-pad@01.0.0", false},
      {"ghcr.io/acme/fs:1.0", false},
      {"ghcr.io/acme/fs@sha256:" + std::string(64, 'a'), true},
      {"file:///opt/fs", true},
      {"exec:node s.js", true},
  };
  for (const auto& c : cases) {
    auto s = ParseSource(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->Pinned(), c.pinned) << c.text;
  }
}

// The readable part of a folder name, without the digest after its last "-".
std::string Readable(const std::string& dir) {
  std::string name = base::BasePath(dir);
  // The digest is whatever follows the last dash, so dashes inside the readable part, as in
  // "feat-x", do not confuse the split.
  size_t dash = name.rfind('-');
  // The digest is asserted to be exactly 16 characters. For example, "feat-x-" followed by 16
  // characters gives size minus dash minus 1 = 16.
  EXPECT_EQ(name.size() - dash - 1, 16u) << dir;
  // The parent folder is kept and only the digest is dropped, so callers can compare whole paths.
  return base::JoinPath(base::DirPath(dir), name.substr(0, dash));
}

// The expected paths show how each text becomes a folder under <home>/mcp/<kind>. A github subpath
// is not part of the folder. Within the ref, '+' becomes '-', and an npm name's '@' and '/' become
// '-', giving "-acme-files-server-2". The same text parsed twice gives the same folder, digest
// included.
TEST(Source, InstallDirs) {
  store::Store st{"/h"};
  auto dir = [&](const std::string& text) { return *ParseSource(text)->InstallDir(st); };
  EXPECT_EQ(Readable(dir("github:acme/tools#v1.2/servers/fs")), "/h/mcp/github/acme/tools/v1.2");
  EXPECT_EQ(Readable(dir("github:acme/tools#feat+x")), "/h/mcp/github/acme/tools/feat-x");
  EXPECT_EQ(Readable(dir("npm:@acme/files-server@2")), "/h/mcp/npm/-acme-files-server-2");
  EXPECT_EQ(dir("npm:@acme/files-server@2"), dir("npm:@acme/files-server@2"));
  // Texts that read alike once made safe get folders of their own.
  for (const auto& same : std::vector<std::vector<std::string>>{
           {"npm:@s/n@1.2.3", "npm:@s/n-1.2.3"},
           {"npm:n@1.2.3", "npm:n-1.2.3"},
           {"github:acme/tools#feat+x", "github:acme/tools#feat-x"}}) {
    // Each group sanitises to one readable name, for example "feat+x" and "feat-x". The set only
    // reaches the group's size if the digest still gives every text its own folder.
    std::set<std::string> dirs;
    for (const std::string& text : same) dirs.insert(dir(text));
    EXPECT_EQ(dirs.size(), same.size()) << base::Join(same, ", ");
  }
  // A file source is used in place: its folder is the given path itself, with no digest.
  EXPECT_EQ(dir("file:///opt/fs"), "/opt/fs");
  // An exec folder is just a 16-character name under mcp/exec. Texts differing only in letter case
  // ("js" versus "jS") get different folders, and the same text always gets the same one.
  std::string a = dir("exec:node server.js"), b = dir("exec:node server.jS");
  EXPECT_TRUE(a.starts_with("/h/mcp/exec/")) << a;
  EXPECT_EQ(base::BasePath(a).size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, dir("exec:node server.js"));
  // An OCI source still has a folder under mcp/oci, even though Install refuses it.
  EXPECT_TRUE(dir("ghcr.io/acme/fs:1").starts_with("/h/mcp/oci/"));
  // The expected output has four dashes between "b" and "x" for the four characters there: a lone
  // invalid byte, the slash, a two-byte sequence counted once, and the original dash.
  EXPECT_EQ(SanitizeName("a b\xff/\xc3\xa9-x.y_z"), "a-b----x.y_z");
}

TEST(Source, ValidSubpath) {
  // Empty, "." components and ".." inside a longer name are accepted. Only a whole ".." component
  // climbs.
  for (const char* ok : {"", "servers/fs", "a/./b", "a..b"}) EXPECT_TRUE(ValidSubpath(ok)) << ok;
  // The three-argument string constructor keeps the embedded NUL, which a plain C string literal
  // would cut off at "a".
  for (std::string bad : {std::string("/abs"), std::string("a/../b"), std::string(".."),
                          std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(ValidSubpath(bad)) << bad;
}

std::vector<std::string> Lines(const std::string& text) {
  // Trailing newlines are trimmed first, so a file ending in "\n" does not yield an empty last
  // element.
  return base::Split(base::TrimRight(text, "\n"), "\n");
}

void MakeExecutable(const std::string& path) {
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Runs a command for a fixture; fails the test when it fails.
std::string Must(std::vector<std::string> argv, const std::string& dir = "") {
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.dir = dir;
  // RunCaptured both starts the command and waits for it; a failure to start and a nonzero exit
  // both fail the test here.
  auto r = kelto::testing::RunCaptured(Bg(), opts);
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().message());
  // Output is trimmed, so `git rev-parse HEAD` gives the bare hash, and a command that could not
  // start gives "".
  return r ? std::string(base::TrimSpace(r->out)) : "";
}

// A home folder, a folder of stand-in programs, and the log lines Install
// gives.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.Join("bin");
    ASSERT_TRUE(base::MakeDirs(bin_, 0755));
    st_ = store::Store{home_.Join("home")};
  }

  // A stand-in npm that records its arguments and installs a marker under
  // --prefix; with `fail` it prints ten lines and exits 1 instead.
  void FakeNpm(bool fail) {
    // Each argument is appended as its own line to npm-args, so every run adds one line per
    // argument. The tests count those lines to tell how many times npm ran.
    std::string script =
        "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " + home_.Join("npm-args") + "; done\n";
    if (fail) {
      // Ten numbered lines followed by exit 1 let the failure test see which lines the error
      // message keeps.
      script += "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"npm line $i\"; done\nexit 1\n";
    } else {
      // The script takes the value after --prefix and creates node_modules/marker under it, which
      // is what the install then moves into place.
      script +=
          "prefix=\"\"\n"
          "while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && prefix=\"$2\"; shift; done\n"
          "mkdir -p \"$prefix/node_modules\" && echo ok > \"$prefix/node_modules/marker\"\n";
    }
    WriteTestFile(bin_ + "/npm", script);
    MakeExecutable(bin_ + "/npm");
  }

  base::Status Install(const std::string& text, Force force = Force::kNo) {
    auto s = ParseSource(text);
    EXPECT_TRUE(s) << text;
    // Each progress line Install reports is stored in log_ so the tests can compare the exact
    // messages.
    return s->Install(Bg(), st_, force, [this](std::string_view line) { log_.emplace_back(line); });
  }
  std::string Dir(const std::string& text) { return *ParseSource(text)->InstallDir(st_); }
  // Dir and Installed re-parse the text on every call. They are used only with texts that parse.
  bool Installed(const std::string& text) { return ParseSource(text)->Installed(st_); }

  TempHome home_;
  std::string bin_;
  store::Store st_;
  std::vector<std::string> log_;
};

// An exec source needs no fetch, so it counts as installed while creating nothing under MCPDir. A
// file source counts as installed only once its folder exists. Install never writes to that
// folder, even when forced, and logs nothing for it.
TEST_F(InstallTest, ExecAndFileSources) {
  EXPECT_TRUE(Install("exec:node server.js"));
  EXPECT_TRUE(Installed("exec:node server.js"));
  EXPECT_FALSE(base::Exists(st_.MCPDir()));

  std::string local = home_.Join("local-server");
  std::string text = "file://" + local;
  EXPECT_FALSE(Installed(text));
  auto st = Install(text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local MCP server not found at " + local);
  WriteTestFile(local + "/server.js", "x");
  EXPECT_TRUE(Install(text));
  EXPECT_TRUE(Install(text, Force::kYes));
  EXPECT_EQ(ReadTestFile(local + "/server.js"), "x");
  EXPECT_TRUE(log_.empty());
}

TEST_F(InstallTest, NpmCommandLineAndForce) {
  FakeNpm(false);
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  const std::string text = "npm:@acme/files-server@2.0.0";
  std::string dir = Dir(text);
  ASSERT_TRUE(Install(text));
  EXPECT_EQ(ReadTestFile(dir + "/node_modules/marker"), "ok\n");
  EXPECT_TRUE(Installed(text));
  auto args = Lines(ReadTestFile(home_.Join("npm-args")));
  // The 8 lines are: install, three flags, --prefix, its value, --, and the package.
  ASSERT_EQ(args.size(), 8u);
  // npm fills a hidden sibling that is renamed into place afterwards.
  std::string prefix = args[5];
  // The staging prefix changes on every run, so it is replaced by a placeholder before the
  // comparison.
  args[5] = "<prefix>";
  EXPECT_EQ(args,
            (std::vector<std::string>{"install", "--no-fund", "--no-audit", "--ignore-scripts",
                                      "--prefix", "<prefix>", "--", "@acme/files-server@2.0.0"}));
  // The staging folder is named "." + the final folder name + ".fetch-..." in the same parent. It
  // is gone afterwards, and the parent holds only the final folder.
  EXPECT_EQ(base::DirPath(prefix), base::DirPath(dir));
  EXPECT_TRUE(base::BasePath(prefix).starts_with("." + base::BasePath(dir) + ".fetch-")) << prefix;
  EXPECT_FALSE(base::Exists(prefix));
  EXPECT_EQ(*base::ReadDirNames(base::DirPath(dir)), std::vector<std::string>{base::BasePath(dir)});
  EXPECT_EQ(log_, std::vector<std::string>{"installing @acme/files-server@2.0.0 with npm"});

  // Installed: left alone.
  log_.clear();
  // This file marks whether the folder is later replaced or left as it is.
  WriteTestFile(dir + "/stale", "old");
  ASSERT_TRUE(Install(text));
  EXPECT_EQ(log_, std::vector<std::string>{text + " already installed at " + dir});
  // Still 8 lines: npm was not run a second time.
  EXPECT_EQ(Lines(ReadTestFile(home_.Join("npm-args"))).size(), 8u);
  EXPECT_TRUE(base::Exists(dir + "/stale"));

  // Forced: fetched afresh.
  ASSERT_TRUE(Install(text, Force::kYes));
  // 16 lines means the forced install ran npm again. The folder was swapped whole, so the marker
  // file is gone.
  EXPECT_EQ(Lines(ReadTestFile(home_.Join("npm-args"))).size(), 16u);
  EXPECT_FALSE(base::Exists(dir + "/stale"));
  EXPECT_TRUE(base::Exists(dir + "/node_modules/marker"));
}

// Packages whose names read alike once made safe are installed apart, and
// an install folder runs only the source its record names.
TEST_F(InstallTest, CollidingNamesInstallApartAndRecordTheirSource) {
  FakeNpm(false);
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  const std::vector<std::string> texts = {"npm:@s/n@1.2.3", "npm:@s/n-1.2.3", "npm:n@1.2.3",
                                          "npm:n-1.2.3"};
  for (const std::string& text : texts) {
    ASSERT_TRUE(Install(text)) << text;
    // Verify passes only when the folder's install record names this exact source text.
    EXPECT_TRUE(ParseSource(text)->Verify(st_)) << text;
  }
  // One folder per text, even though the readable names of each pair match.
  EXPECT_EQ(base::ReadDirNames(st_.MCPDir() + "/npm")->size(), texts.size());
  // `tools update` of one (a forced install) leaves the others' alone.
  ASSERT_TRUE(Install(texts[1], Force::kYes));
  for (const std::string& text : texts) EXPECT_TRUE(Installed(text)) << text;

  // A folder whose record names another source (as a digest that matched
  // would leave it), or no source (made before records named theirs).
  const std::string a = Dir(texts[0]), b = Dir(texts[1]);
  // Copying another folder's record makes Verify report which source the copy was fetched for.
  WriteTestFile(b + "/" + kInstallRecord, ReadTestFile(a + "/" + kInstallRecord));
  auto other = ParseSource(texts[1])->Verify(st_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the installed copy at " + b +
                                         " was fetched for \"npm:@s/n@1.2.3\", not for "
                                         "\"npm:@s/n-1.2.3\"");
  // A record holding only a digest line, with no source text, is reported as having no record at
  // all.
  WriteTestFile(b + "/" + kInstallRecord, "sha256:" + std::string(64, '0') + "\n");
  auto old = ParseSource(texts[1])->Verify(st_);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "the installed copy at " + b + " has no record of what was installed");
}

// The error keeps the command and exit status, then only the last eight output lines (3 to 10 of
// the ten printed), each indented by two spaces. The staging folder is removed, so npm/ ends up
// empty.
TEST_F(InstallTest, FailedNpmLeavesNothing) {
  FakeNpm(true);
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  const std::string text = "npm:left-pad@1.3.0";
  auto st = Install(text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "npm install left-pad@1.3.0: exit status 1\n  npm line 3\n  npm line 4\n  npm line 5\n"
            "  npm line 6\n  npm line 7\n  npm line 8\n  npm line 9\n  npm line 10");
  EXPECT_FALSE(Installed(text));
  EXPECT_TRUE(base::ReadDirNames(st_.MCPDir() + "/npm")->empty());
}

TEST_F(InstallTest, MissingProgramsAndOCI) {
  // bin_ holds no programs here, so npm and git cannot be found.
  ScopedEnv path("PATH", bin_);
  auto npm = Install("npm:left-pad");
  ASSERT_FALSE(npm);
  EXPECT_EQ(npm.error().message(),
            "npm is required to install npm:left-pad, and KeltoVan does not bundle a JavaScript "
            "runtime \u2014 install Node, or use a compiled MCP server: exec: \"npm\": executable "
            "file not found in $PATH");
  // The npm parent folder is created before the missing program is reported.
  EXPECT_TRUE(base::IsDir(st_.MCPDir() + "/npm"));
  auto git = Install("github:acme/tools#v1");
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error().message(),
            "git is required to fetch github:acme/tools#v1: exec: \"git\": executable file not "
            "found in $PATH");
  // OCI is refused whatever PATH holds.
  auto oci = Install("ghcr.io/acme/fs:1");
  ASSERT_FALSE(oci);
  EXPECT_EQ(oci.error().message(),
            "OCI-packaged MCP servers are not supported; use github:, npm:, file:// or exec: for "
            "ghcr.io/acme/fs:1");
}

TEST_F(InstallTest, GitFetchesPinnedCommitsAndBranches) {
  // A repository with two commits, served as https://github.com/acme/tools.
  std::string work = home_.Join("work"), remote = home_.Join("remote");
  // Passing the name and email with -c lets commits succeed without any user git configuration.
  std::vector<std::string> git = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  auto g = [&](std::vector<std::string> args, const std::string& dir) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return Must(argv, dir);
  };
  ASSERT_TRUE(base::MakeDirs(work, 0755));
  g({"init", "-q", "-b", "main"}, work);
  WriteTestFile(work + "/server.js", "v1");
  g({"add", "server.js"}, work);
  g({"commit", "-q", "-m", "one"}, work);
  // Must trims the output, so this is the bare hash of the first commit, whose server.js reads
  // "v1".
  std::string first = g({"rev-parse", "HEAD"}, work);
  WriteTestFile(work + "/server.js", "v2");
  g({"commit", "-q", "-am", "two"}, work);
  g({"clone", "-q", "--bare", work, remote + "/acme/tools.git"}, "");
  ScopedEnv redirect({{"GIT_CONFIG_COUNT", "1"},
                      {"GIT_CONFIG_KEY_0", "url.file://" + remote + "/.insteadOf"},
                      {"GIT_CONFIG_VALUE_0", "https://github.com/"}});

  // The commit is given in upper case: a pinned hash is accepted in either case, and it checks out
  // the first commit, not the branch head.
  std::string pinned = "github:acme/tools#" + base::ToUpper(first);
  ASSERT_TRUE(Install(pinned)) << Install(pinned).error().message();
  EXPECT_EQ(ReadTestFile(Dir(pinned) + "/server.js"), "v1");
  EXPECT_EQ(log_, std::vector<std::string>{"cloning https://github.com/acme/tools.git at " +
                                           base::ToUpper(first)});

  // With no ref, "main" is cloned, whose head holds the second commit's "v2".
  ASSERT_TRUE(Install("github:acme/tools"));
  EXPECT_EQ(ReadTestFile(Dir("github:acme/tools") + "/server.js"), "v2");

  // Cloning a missing repository makes git exit with 128. The error starts with the URL and
  // status, then the indented git output. No folder is left under the repository's parent.
  auto missing = Install("github:acme/nope#main");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "clone https://github.com/acme/nope.git: exit status 128\n  "))
      << missing.error().message();
  EXPECT_FALSE(Installed("github:acme/nope#main"));
  EXPECT_TRUE(base::ReadDirNames(st_.MCPDir() + "/github/acme/nope")->empty());
}

// Listing a root that does not exist gives an empty list, not an error.
TEST(CollectCached, TwoLevels) {
  TempHome home;
  std::string mcp = home.Join("mcp");
  auto none = CollectCached(mcp);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* d : {"github/acme/tools/v1", "npm/-acme-x-2", "npm/.left-pad.fetch-123",
                        "exec/0123456789abcdef"})
    ASSERT_TRUE(base::MakeDirs(mcp + "/" + d, 0755));
  // Stray files at either level are skipped in the listing below, as is the hidden ".fetch-"
  // staging folder.
  WriteTestFile(mcp + "/npm/stray-file", "");
  WriteTestFile(mcp + "/README", "");
  auto got = CollectCached(mcp);
  ASSERT_TRUE(got);
  // Entries are sorted and two levels deep (kind/child), so the github entry stops at
  // "github/acme" rather than the repository or ref.
  EXPECT_EQ(*got,
            (std::vector<std::string>{"exec/0123456789abcdef", "github/acme", "npm/-acme-x-2"}));
  WriteTestFile(home.Join("file"), "");
  // A root that is a regular file is an error.
  EXPECT_FALSE(CollectCached(home.Join("file")));
}

}  // namespace
}  // namespace kelto::mcp
