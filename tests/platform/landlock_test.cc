#include "platform/landlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/sandbox.h"
#include "testing/testing.h"

namespace kelto::platform {
namespace {

TEST(LandlockTest, ProbeGivesAnABIOrAReason) {
  LandlockStatus st = ProbeLandlock();
  if (st.Available()) {
    EXPECT_GE(st.abi, 1);
    EXPECT_EQ(st.reason, "");
  } else {
    EXPECT_EQ(st.abi, 0);
    EXPECT_NE(st.reason, "");
  }
  // The kernel lists landlock among its security modules exactly when the
  // probe finds it usable.
  auto lsm = base::ReadRegularFile("/sys/kernel/security/lsm", 64 << 20);
  if (lsm) {
    EXPECT_EQ(base::Contains(*lsm, "landlock"), st.Available()) << *lsm;
  }
}

TEST(LandlockTest, Summary) {
  EXPECT_EQ(LandlockSummary({.abi = 3, .reason = ""}), "available (Linux Landlock ABI v3)");
  EXPECT_EQ(LandlockSummary({.abi = 0, .reason = "this kernel has no Landlock support"}),
            "unavailable (this kernel has no Landlock support)");
}

TEST(LandlockTest, FsRightsGrowWithTheABI) {
  struct Case {
    int abi;
    uint64_t want;
  } cases[] = {
      {0, 0}, {1, 0x1fff}, {2, 0x3fff}, {3, 0x7fff}, {4, 0x7fff}, {5, 0xffff}, {6, 0xffff},
  };
  for (const auto& c : cases) EXPECT_EQ(LandlockFsRights(c.abi), c.want) << c.abi;
}

}  // namespace
}  // namespace kelto::platform

namespace kelto::platform {
namespace {

TEST(SandboxTest, RefusesWhatItCannotEnforce) {
  const SeccompStatus filters{.available = true};
  const SeccompStatus no_filters{.reason = "this kernel cannot filter system calls (seccomp)"};
  struct Case {
    LandlockStatus landlock;
    SeccompStatus seccomp;
    bool network;
    const char* want;
  } cases[] = {
      {{0, "this kernel has no Landlock support"},
       filters,
       true,
       "Linux Landlock is unavailable: this kernel has no Landlock support"},
      // Without the filter nothing runs confined, network or not: it is what
      // keeps unit code from typing into a terminal, reaching socket paths
      // or listening.
      {{2, ""},
       no_filters,
       false,
       "system calls cannot be filtered (this kernel cannot filter system calls (seccomp))"},
      {{2, ""},
       no_filters,
       true,
       "system calls cannot be filtered (this kernel cannot filter system calls (seccomp))"},
      // Before Landlock ABI 4 the filter alone keeps the network out.
      {{2, ""}, filters, false, ""},
      {{6, ""}, filters, false, ""},
  };
  for (const auto& c : cases) {
    SandboxPolicy policy{.workdir = "/u", .network = c.network};
    EXPECT_EQ(SandboxRefusal({c.landlock, c.seccomp}, policy), c.want) << c.landlock.abi;
  }
}

TEST(SandboxTest, SummarySaysWhatIsEnforced) {
  const SeccompStatus filters{.available = true};
  struct Case {
    SandboxSupport support;
    const char* want;
  } cases[] = {
      {{{7, ""}, filters},
       "available (Linux Landlock ABI v7); files: the unit's folder and its grants only; "
       "sockets: none without the network grant; with it TCP and UDP out (AF_INET, AF_INET6); "
       "never UNIX, netlink, raw or packet sockets, bind or listen; no terminal, capabilities, "
       "io_uring, new namespaces, keyrings, System V IPC or message queues; signals and abstract "
       "UNIX sockets: its own processes only"},
      {{{3, ""}, filters},
       "available (Linux Landlock ABI v3); files: the unit's folder and its grants only; "
       "sockets: none without the network grant; with it TCP and UDP out (AF_INET, AF_INET6); "
       "never UNIX, netlink, raw or packet sockets, bind or listen; no terminal, capabilities, "
       "io_uring, new namespaces, keyrings, System V IPC or message queues; signals reach other "
       "processes of the user (Landlock ABI v6 keeps them in)"},
      {{{3, ""}, {.reason = "this kernel cannot filter system calls (seccomp)"}},
       "available (Linux Landlock ABI v3); system calls cannot be filtered (this kernel cannot "
       "filter system calls (seccomp)), so no unit runs confined"},
      {{{0, "this kernel has no Landlock support"}, filters},
       "unavailable (this kernel has no Landlock support)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SandboxSummary(c.support), c.want);
}

// The access a rule list grants `path` itself (0 without a rule).
uint64_t RuleFor(const std::vector<SandboxRule>& rules, const std::string& path) {
  for (const auto& r : rules)
    if (r.path == path) return r.access;
  return 0;
}

constexpr uint64_t kReadExec = kLandlockFsReadFile | kLandlockFsReadDir | kLandlockFsExecute;
// A folder granted whole: everything but making devices.
constexpr uint64_t kAllButDevices = ~(kLandlockFsMakeChar | kLandlockFsMakeBlock);

// Whether some rule grants `right` on `path` (on it, or on a folder above).
bool Covered(const std::vector<SandboxRule>& rules, const std::string& path, uint64_t right) {
  for (const auto& r : rules)
    if ((r.access & right) == right && base::PathWithin(path, r.path)) return true;
  return false;
}

TEST(SandboxTest, NoGrantContainsTheWorkFolder) {
  kelto::testing::TempHome tmp;
  std::string units = tmp.Join("units"), work = units + "/u", tools = tmp.Join("tools");
  for (const std::string& exe : {work + "/run", tools + "/bin/tool"}) {
    kelto::testing::WriteTestFile(exe, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }
  kelto::testing::WriteTestFile(units + "/v/data", "a sibling's\n");
  SandboxPolicy p{.workdir = work,
                  .read = {units, tmp.path(), units + "/v/data"},
                  .path = units + ":" + tmp.path() + ":/usr/bin:/bin"};

  // A program at the top of the unit folder adds nothing above it: not its
  // folder's parent, nor a PATH entry or read path that holds the folder.
  auto rules = SandboxRules(p, {work + "/run"}, 6);
  for (const auto& r : rules) {
    EXPECT_FALSE(r.path != work && base::PathWithin(work, r.path)) << r.path;
  }
  EXPECT_EQ(RuleFor(rules, work), LandlockFsRights(6) & kAllButDevices);
  EXPECT_EQ(RuleFor(rules, units + "/v/data"), kLandlockFsReadFile);
  // A program elsewhere brings its installation.
  EXPECT_EQ(RuleFor(SandboxRules(p, {tools + "/bin/tool"}, 6), tools), kReadExec);
}

TEST(SandboxTest, EtcIsGrantedFileByFile) {
  SandboxPolicy p{.workdir = "/nonexistent-unit"};
  auto rules = SandboxRules(p, {"sh"}, 6);
  EXPECT_EQ(RuleFor(rules, "/etc"), 0u);
  EXPECT_EQ(RuleFor(rules, "/etc/passwd"), kLandlockFsReadFile);
  EXPECT_EQ(RuleFor(rules, "/etc/ld.so.cache"), kLandlockFsReadFile);
  for (const auto& r : rules) {
    for (const char* secret : {"/etc/shadow", "/etc/gshadow", "/etc/sudoers", "/etc/ssl/private"})
      EXPECT_FALSE(base::PathWithin(secret, r.path)) << r.path;
  }
}

TEST(SandboxTest, RulesGrantTheFolderAndKeepTheHomeClosed) {
  auto tmp = base::TempDir::Make("kelto-rules-");
  ASSERT_TRUE(tmp);
  std::string home = tmp->path() + "/home", work = home + "/unit", secret = tmp->path() + "/s";
  ASSERT_TRUE(base::MakeDirs(work, 0755));
  ASSERT_TRUE(base::WriteFile(secret, "x", 0600));
  auto find = [](const std::vector<SandboxRule>& rules, const std::string& path) {
    for (const auto& r : rules)
      if (r.path == path) return r.access;
    return uint64_t{0};
  };
  SandboxPolicy p{.workdir = work, .home = home, .read = {secret}};
  auto rules = SandboxRules(p, {"sh"}, 4);
  EXPECT_EQ(find(rules, work), LandlockFsRights(4) & kAllButDevices);
  EXPECT_EQ(find(rules, home), 0u);
  EXPECT_EQ(find(rules, secret), kLandlockFsReadFile);
  EXPECT_EQ(find(rules, "/usr"), kReadExec);
  p.storage = true;
  EXPECT_EQ(find(SandboxRules(p, {"sh"}, 4), home), LandlockFsRights(4) & kAllButDevices);
}

TEST(SandboxTest, StorageLeavesKeltosHomeOut) {
  kelto::testing::TempHome tmp;
  std::string home = tmp.Join("home"), custom = home + "/data/kelto";
  for (const std::string& file :
       {home + "/.keltovan/master.key", custom + "/master.key", custom + "/secrets.json",
        custom + "/credentials.json", home + "/notes.txt", home + "/data/other/x.txt",
        home + "/data/y.txt"})
    kelto::testing::WriteTestFile(file, "x");
  // A link into the kelto home grants nothing either.
  ASSERT_EQ(::symlink(custom.c_str(), (home + "/link").c_str()), 0);
  SandboxPolicy p{.workdir = tmp.Join("unit"), .home = home, .storage = true, .keep_out = {custom}};
  auto rules = SandboxRules(p, {"sh"}, 6);
  for (const std::string& kept :
       {home + "/.keltovan/master.key", custom + "/master.key", custom + "/secrets.json",
        custom + "/credentials.json", home + "/link/master.key"})
    EXPECT_FALSE(Covered(rules, kept, kLandlockFsReadFile)) << kept;
  for (const std::string& open :
       {home + "/notes.txt", home + "/data/other/x.txt", home + "/data/y.txt"}) {
    EXPECT_TRUE(Covered(rules, open, kLandlockFsReadFile | kLandlockFsWriteFile)) << open;
  }
  // The folders on the way are listed, not opened.
  EXPECT_EQ(RuleFor(rules, home), kLandlockFsReadDir);
  EXPECT_EQ(RuleFor(rules, home + "/data"), kLandlockFsReadDir);
}

TEST(SandboxTest, AScriptsOwnLineWidensNothing) {
  kelto::testing::TempHome tmp;
  // A program in a folder beside a secret, as /etc/init.d/procps lies in
  // /etc beside /etc/shadow.
  std::string etc = tmp.Join("etc"), prog = etc + "/init.d/procps", secret = etc + "/shadow";
  kelto::testing::WriteTestFile(prog, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  kelto::testing::WriteTestFile(secret, "x");
  std::string work = tmp.Join("unit"), script = work + "/run";
  kelto::testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  for (const std::string& line :
       {"#!/usr/bin/env -S -u " + prog + " bash", "#!/usr/bin/env -u " + prog + " bash",
        "#!/usr/bin/env -u" + prog + " bash", "#!/usr/bin/env -iu " + prog + " bash",
        "#!/usr/bin/env --unset " + prog + " bash", "#!/usr/bin/env -C " + prog + " bash",
        "#!/usr/bin/env -S-u " + prog + " bash", "#!/usr/bin/env A=" + prog + " bash",
        "#!" + prog}) {
    kelto::testing::WriteTestFile(script, line + "\necho hi\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto rules = SandboxRules({.workdir = work}, {script}, 6);
    EXPECT_FALSE(Covered(rules, secret, kLandlockFsReadFile)) << line;
    EXPECT_FALSE(Covered(rules, etc + "/init.d", kLandlockFsReadDir)) << line;
  }
  // The interpreter env finds on PATH still brings its installation.
  kelto::testing::WriteTestFile(script, "#!/usr/bin/env -S -u " + prog + " bash\n");
  EXPECT_TRUE(
      Covered(SandboxRules({.workdir = work}, {script}, 6), "/usr/bin/bash", kLandlockFsExecute));
}

// The confined process's own environment is the command's, which a unit's
// configuration sets: its PATH and TMPDIR decide nothing. kelto's own PATH
// is granted, but never a folder of it, nor a program's folder, inside
// kelto's home or ~/.keltovan; nor a folder that holds the temporary folder.
TEST(SandboxTest, OnlyKeltosOwnPathAndTempFolderDecideGrants) {
  kelto::testing::TempHome tmp;
  std::string home = tmp.Join("home"), ssh = home + "/.ssh", keltovan = home + "/.keltovan",
              kelto_home = tmp.Join("kelto"), temp_holder = tmp.Join("d"),
              temp_root = temp_holder + "/t", tools = tmp.Join("tools");
  for (const std::string& file : {ssh + "/id_rsa", keltovan + "/master.key",
                                  kelto_home + "/master.key", temp_root + "/kelto-secrets-x/token"})
    kelto::testing::WriteTestFile(file, "x");
  for (const std::string& exe : {kelto_home + "/bin/tool", keltovan + "/bin/tool",
                                 kelto_home + "/tool", tools + "/bin/tool"}) {
    kelto::testing::WriteTestFile(exe, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }
  const SandboxPolicy p{.workdir = tmp.Join("unit"),
                        .home = home,
                        .keep_out = {kelto_home},
                        .path = kelto_home + "/bin:" + keltovan + "/bin:" + kelto_home + ":" +
                                temp_holder + ":" + tools + "/bin:/usr/bin",
                        .temp_root = temp_root};
  // What the unit chose for the confined process.
  kelto::testing::ScopedEnv chosen{{"PATH", ssh + ":" + home + "/x:" + keltovan},
                                   {"TMPDIR", tmp.Join("elsewhere")}};
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> closed;
  } cases[] = {
      {{"sh"},
       {ssh + "/id_rsa", keltovan + "/master.key", kelto_home + "/master.key",
        kelto_home + "/bin/tool", keltovan + "/bin/tool", temp_root + "/kelto-secrets-x/token"}},
      {{kelto_home + "/bin/tool"}, {kelto_home + "/master.key", kelto_home + "/bin/tool"}},
      {{keltovan + "/bin/tool"}, {keltovan + "/master.key", keltovan + "/bin/tool"}},
      {{kelto_home + "/tool"}, {kelto_home + "/master.key", kelto_home + "/tool"}},
  };
  for (const Case& c : cases) {
    auto rules = SandboxRules(p, c.argv, 6);
    for (const std::string& path : c.closed)
      EXPECT_FALSE(Covered(rules, path, kLandlockFsReadFile)) << c.argv[0] << ": " << path;
    // kelto's own PATH still counts: its folders and a program's installation.
    EXPECT_EQ(RuleFor(rules, "/usr/bin"), kReadExec) << c.argv[0];
    EXPECT_EQ(RuleFor(rules, tools + "/bin"), kReadExec) << c.argv[0];
  }
  EXPECT_EQ(RuleFor(SandboxRules(p, {tools + "/bin/tool"}, 6), tools), kReadExec);
}

// With storage, a temporary folder inside the home (other runs' secret
// files) stays out of the home's grant, as kelto's home does.
TEST(SandboxTest, StorageLeavesATemporaryFolderInTheHomeOut) {
  kelto::testing::TempHome tmp;
  std::string home = tmp.Join("home"), temp_root = home + "/tmp";
  kelto::testing::WriteTestFile(temp_root + "/kelto-secrets-x/token", "x");
  kelto::testing::WriteTestFile(home + "/notes.txt", "x");
  kelto::testing::ScopedEnv chosen("TMPDIR", tmp.Join("elsewhere"));
  SandboxPolicy p{
      .workdir = tmp.Join("unit"), .home = home, .storage = true, .temp_root = temp_root};
  auto rules = SandboxRules(p, {"sh"}, 6);
  EXPECT_FALSE(Covered(rules, temp_root + "/kelto-secrets-x/token", kLandlockFsReadFile));
  EXPECT_TRUE(Covered(rules, home + "/notes.txt", kLandlockFsReadFile | kLandlockFsWriteFile));
}

// A program after env brings its installation only when env cannot take
// it for an option's value: every word before it a flag that takes none,
// or NAME=VALUE, with nothing env reads in ways of its own. The kernel
// hands env the rest of the line as one word, which only -S splits.
TEST(SandboxTest, EnvGrantsOnlyAProgramItCannotMistake) {
  kelto::testing::TempHome tmp;
  std::string cargo_home = tmp.Join(".cargo"), cargo = cargo_home + "/bin/cargo";
  kelto::testing::WriteTestFile(cargo, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(cargo.c_str(), 0755), 0);
  std::string work = tmp.Join("unit"), script = work + "/run";
  struct Case {
    std::string args;  // after "#!/usr/bin/env "
    bool granted;
  } cases[] = {
      {cargo, true},
      {"-S " + cargo, true},
      {"-i " + cargo, false},
      {"-iS " + cargo, true},
      {"-S-i0v " + cargo, true},
      {"- A=1 " + cargo, false},
      {"-S - A=1 " + cargo, true},
      {"A=1 " + cargo, false},
      {"-S A=1 -v " + cargo + " --u x", true},
      {"-S --u " + cargo + " bash", false},
      {"--u " + cargo + " bash", false},
      {"--ch " + cargo + " bash", false},
      {"--split-string=-u " + cargo + " bash", false},
      {"-S -u\"\" " + cargo + " bash", false},
      {"-S -u'' " + cargo + " bash", false},
      {"-S -vu " + cargo + " bash", false},
      {"-S -C" + cargo + " bash", false},
      {"-S \\_" + cargo, false},
      {"-S ${X}" + cargo, false},
      {"-- " + cargo, false},
  };
  for (const Case& c : cases) {
    kelto::testing::WriteTestFile(script, "#!/usr/bin/env " + c.args + "\necho hi\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto rules = SandboxRules({.workdir = work, .path = "/usr/bin:/bin"}, {script}, 6);
    EXPECT_EQ(Covered(rules, cargo_home + "/bin", kLandlockFsReadDir), c.granted) << c.args;
  }
}

// A path granted for reading is checked where it leads when the rules are
// made, and the rule is for that: nothing inside kelto's home is granted,
// and a link put in the path's way afterwards (by a server already running
// in a folder it may change) does not lead the grant into kelto's home.
TEST(SandboxTest, AGrantIsForWhatWasChecked) {
  LandlockStatus landlock = ProbeLandlock();
  if (!landlock.Available()) GTEST_SKIP() << landlock.reason;
  kelto::testing::TempHome tmp;
  const std::string khome = tmp.Join("kelto"), key = khome + "/master.key";
  const std::string work = tmp.Join("unit"), shared = work + "/shared";
  kelto::testing::WriteTestFile(key, "KEY");
  kelto::testing::WriteTestFile(shared + "/ok.txt", "ok");
  for (const std::string& path : {key, khome + "/../kelto", khome}) {
    const SandboxPolicy policy{.workdir = work, .read = {path}, .keep_out = {khome}};
    EXPECT_FALSE(
        Covered(SandboxRules(policy, {"/bin/true"}, landlock.abi), key, kLandlockFsReadFile))
        << path;
  }
  const SandboxPolicy policy{.workdir = work, .read = {shared}, .keep_out = {khome}};
  auto rules = SandboxRules(policy, {"/bin/true"}, landlock.abi);
  EXPECT_TRUE(Covered(rules, shared + "/ok.txt", kLandlockFsReadFile));

  ASSERT_EQ(::rename(shared.c_str(), (shared + ".old").c_str()), 0);
  ASSERT_EQ(::symlink(khome.c_str(), shared.c_str()), 0);
  // Confined in a child: 0 when the key stays shut and what was checked
  // opens, else which of them failed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LandlockRuleset set{.handled_fs = LandlockFsRights(landlock.abi), .rules = rules};
    if (!LandlockRestrictSelf(set, landlock.abi)) ::_exit(10);
    int leaked = ::open(key.c_str(), O_RDONLY);
    int checked = ::open((shared + ".old/ok.txt").c_str(), O_RDONLY);
    ::_exit((leaked >= 0 ? 1 : 0) | (checked < 0 ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the key was granted, 2: the checked folder was not";
}

// env finds its program on the PATH it runs with, which the line itself
// may change (-i and "-" empty env's environment, PATH= sets it) and which
// an empty PATH makes the working folder: a tool on the command's PATH
// whose installation holds a secret brings nothing when env would run
// another program of that name, the unit's own, in its place.
TEST(SandboxTest, EnvFindsItsProgramWhereEnvWill) {
  kelto::testing::TempHome tmp;
  std::string cargo_home = tmp.Join(".cargo"), other_home = tmp.Join("other");
  for (const std::string& tool : {cargo_home + "/bin/tool", other_home + "/bin/tool"}) {
    kelto::testing::WriteTestFile(tool, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  std::string work = tmp.Join("unit"), script = work + "/run";
  const std::string on_path = "PATH=" + cargo_home + "/bin";
  struct Case {
    std::string args;              // after "#!/usr/bin/env "
    std::vector<std::string> env;  // the command's environment
    std::string granted;           // the installation granted, if any
  } cases[] = {
      {"tool", {on_path}, cargo_home},
      {"-S PATH=" + work + " tool", {on_path}, ""},
      {"-S PATH=" + other_home + "/bin tool", {on_path}, other_home},
      {"-S -i tool", {on_path}, ""},
      {"-S - tool", {on_path}, ""},
      {"-S -v0i tool", {on_path}, ""},
      {"-S -i PATH=" + other_home + "/bin tool", {on_path}, other_home},
      {"tool", {"PATH="}, ""},
      {"tool", {}, ""},
  };
  kelto::testing::ScopedEnv path("PATH", cargo_home + "/bin:/usr/bin:/bin");
  for (const Case& c : cases) {
    kelto::testing::WriteTestFile(script, "#!/usr/bin/env " + c.args + "\necho hi\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto rules = SandboxRules({.workdir = work, .path = "/usr/bin:/bin"}, {script}, 6, c.env);
    for (const std::string& home : {cargo_home, other_home}) {
      EXPECT_EQ(Covered(rules, home + "/bin/tool", kLandlockFsExecute), home == c.granted)
          << c.args << " with " << base::Join(c.env, " ") << ": " << home;
    }
  }
}

// A script's "#!" line is read as the kernel reads it: the interpreter
// ends only at a blank, a tab or the line's end, within the first 256
// bytes; only a regular executable file brings a grant. A name that ends
// in \r, \v or \f (a link to bash beside a link to a folder of secrets
// without it), a folder, a line the kernel finds cut short and an env
// program beyond the 256 bytes bring nothing of the folder of secrets.
TEST(SandboxTest, AShebangLineIsReadAsTheKernelReadsIt) {
  kelto::testing::TempHome tmp;
  const std::string secrets = tmp.Join("secrets"), work = tmp.Join("unit"), script = work + "/run";
  kelto::testing::WriteTestFile(secrets + "/shadow", "x");
  // A program whose installation is the folder of secrets, at a path too
  // long for the kernel's buffer.
  const std::string deep = secrets + "/" + std::string(240, 'd');
  const std::string tool = deep + "/bin/tool";
  kelto::testing::WriteTestFile(tool, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ASSERT_TRUE(base::MakeDirs(work, 0755));
  ASSERT_TRUE(base::Symlink(secrets, work + "/d"));
  for (const char* end : {"\r", "\v", "\f"})
    ASSERT_TRUE(base::Symlink("/bin/bash", work + "/d" + end));
  struct Case {
    std::string head;
    const char* what;
  } cases[] = {
      {"#!" + work + "/d\r\n", "a name ending in \\r"},
      {"#!" + work + "/d\v\n", "a name ending in \\v"},
      {"#!" + work + "/d\f\n", "a name ending in \\f"},
      {"#! \t" + work + "/d\r -x\n", "a name ending in \\r, an argument after it"},
      {"#!" + secrets + "\n", "a folder"},
      {"#!" + work + "/d\n", "a link to a folder"},
      {"#!" + tool + "\n", "a name longer than the kernel reads"},
      {"#!" + tool + " x\n", "a name longer than the kernel reads, and an argument"},
      {"#!/usr/bin/env A=" + std::string(250, 'x') + " " + tool + "\n",
       "env's program past the kernel's buffer"},
      {"#!/usr/bin/env -S A=" + std::string(250, 'x') + " " + tool + "\n",
       "env -S's program past the kernel's buffer"},
  };
  ASSERT_GT(tool.size(), 256u);
  for (const Case& c : cases) {
    kelto::testing::WriteTestFile(script, c.head + "echo hi\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto rules = SandboxRules({.workdir = work, .path = "/usr/bin:/bin"}, {script}, 6);
    for (const std::string& closed : {secrets, secrets + "/shadow", deep, deep + "/bin"})
      EXPECT_FALSE(Covered(rules, closed, kLandlockFsReadFile)) << c.what << ": " << closed;
  }
  // The same program at a path the kernel reads whole brings its
  // installation.
  const std::string near = tmp.Join("near/bin/tool");
  kelto::testing::WriteTestFile(near, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(near.c_str(), 0755), 0);
  kelto::testing::WriteTestFile(script, "#!" + near + "\necho hi\n");
  EXPECT_TRUE(
      Covered(SandboxRules({.workdir = work}, {script}, 6), tmp.Join("near"), kLandlockFsReadFile));
}

// The fixed files of the working folder are read and executed, never
// changed, replaced or removed: a folder that holds one adds and loses no
// entry; everything else stays as the working folder's grant has it, also
// through the storage grant of a home that holds the folder.
TEST(SandboxTest, FixedFilesStayAsTheyAre) {
  kelto::testing::TempHome tmp;
  const std::string home = tmp.Join("home"), work = home + "/units/u";
  for (const std::string& file : {work + "/kelto.yaml", work + "/notes.txt", work + "/bin/run",
                                  work + "/bin/helper", work + "/state/s"})
    kelto::testing::WriteTestFile(file, "x");
  const uint64_t change = kLandlockFsWriteFile | kLandlockFsTruncate;
  const uint64_t entries = kLandlockFsMakeReg | kLandlockFsRemoveFile;
  for (bool storage : {false, true}) {
    SandboxPolicy p{.workdir = work,
                    .home = home,
                    .storage = storage,
                    .fixed = {work + "/kelto.yaml", work + "/bin/run", work + "/absent"}};
    auto rules = SandboxRules(p, {"sh"}, 6);
    const char* grant = storage ? "with storage" : "without storage";
    for (const std::string& fixed : {work + "/kelto.yaml", work + "/bin/run"}) {
      EXPECT_TRUE(Covered(rules, fixed, kLandlockFsReadFile | kLandlockFsExecute)) << fixed;
      EXPECT_FALSE(Covered(rules, fixed, kLandlockFsWriteFile)) << grant << ": " << fixed;
      EXPECT_FALSE(Covered(rules, fixed, kLandlockFsTruncate)) << grant << ": " << fixed;
    }
    for (const std::string& holder : {work, work + "/bin"}) {
      EXPECT_TRUE(Covered(rules, holder, kLandlockFsReadDir)) << holder;
      for (uint64_t right : {kLandlockFsMakeReg, kLandlockFsRemoveFile, kLandlockFsMakeSym,
                             kLandlockFsMakeDir, kLandlockFsRemoveDir, kLandlockFsRefer})
        EXPECT_FALSE(Covered(rules, holder, right)) << grant << ": " << holder << " " << right;
    }
    for (const std::string& open : {work + "/notes.txt", work + "/bin/helper"})
      EXPECT_TRUE(Covered(rules, open, change)) << grant << ": " << open;
    EXPECT_TRUE(Covered(rules, work + "/state", change | entries)) << grant;
  }
  // Without fixed files the folder is granted whole, as before.
  auto whole = SandboxRules({.workdir = work}, {"sh"}, 6);
  EXPECT_EQ(RuleFor(whole, work), LandlockFsRights(6) & kAllButDevices);
}

}  // namespace
}  // namespace kelto::platform
