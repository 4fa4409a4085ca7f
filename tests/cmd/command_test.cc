#include "cmd/command.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kelto::cmd {
namespace {

using kelto::testing::RunKelto;

struct Outcome {
  int status;
  std::string out, err;
};

// A small tree with each argument rule, run in-process.
Outcome RunTree(const std::vector<std::string>& args, std::vector<std::string>* got = nullptr) {
  Spec root_spec;
  root_spec.use = "kelto";
  root_spec.short_help = "root";
  auto root = NewRoot(root_spec, "v9 (abcdef1)");
  auto record = [got](const std::vector<std::string>& a) -> base::Status {
    if (got) *got = a;
    return {};
  };
  AddCommand(root.get(), {"list", {"ls"}, "List things"}, record);
  AddCommand(root.get(), {"inspect <ref>", {}, "Inspect", "", Args::Exact(1)}, record);
  AddCommand(root.get(), {"logout [registry]", {}, "Logout", "", Args::Max(1)}, record);
  AddCommand(root.get(), {"docs-extract-pdf", {}, "internal", "", Args::None(), true}, record);
  auto* fail = AddCommand(
      root.get(), {"fail", {}, "Fails"},
      [](const std::vector<std::string>&) -> base::Status { return base::Fail("tool x: broken"); });
  static bool json = false;
  fail->add_flag("--json", json, "Print JSON");
  auto* group = AddCommand(root.get(), {"session", {}, "Sessions"});
  AddCommand(group, {"list", {"ls"}, "List sessions"}, record);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = Execute(*root, args);
  Outcome o{status, ::testing::internal::GetCapturedStdout(),
            ::testing::internal::GetCapturedStderr()};
  return o;
}

TEST(Command, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"inspect"}, 1, "kelto: accepts 1 arg(s), received 0\n"},
      {{"inspect", "a", "b"}, 1, "kelto: accepts 1 arg(s), received 2\n"},
      {{"inspect", "a"}, 0, ""},
      {{"logout", "a", "b"}, 1, "kelto: accepts at most 1 arg(s), received 2\n"},
      {{"logout"}, 0, ""},
      {{"list", "extra", "words"}, 0, ""},
      {{"ls"}, 0, ""},
      {{"docs-extract-pdf", "x"},
       1,
       "kelto: unknown command \"x\" for \"kelto docs-extract-pdf\"\n"},
      {{"bogus"}, 1, "kelto: unknown command \"bogus\" for \"kelto\"\n"},
      {{"session", "bogus"}, 1, "kelto: unknown command \"bogus\" for \"kelto session\"\n"},
      {{"list", "--nope"}, 1, "kelto: unknown flag: --nope\n"},
      {{"list", "-z"}, 1, "kelto: unknown shorthand flag: 'z' in -z\n"},
      {{"--nope", "list"}, 1, "kelto: unknown flag: --nope\n"},
      {{"session", "-z", "list"}, 1, "kelto: unknown shorthand flag: 'z' in -z\n"},
      {{"fail"}, 1, "kelto: tool x: broken\n"},
      {{"fail", "--json"}, 1, "kelto: tool x: broken\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunTree(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
    if (c.status != 0) {
      EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
    }
  }
}

TEST(Command, PositionalsReachTheHandler) {
  std::vector<std::string> got;
  Outcome o = RunTree({"session", "ls", "a", "--", "-b"}, &got);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(got, (std::vector<std::string>{"a", "-b"}));
}

TEST(Command, HelpAndVersion) {
  Outcome bare = RunTree({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("Available Commands:"), std::string::npos);
  EXPECT_EQ(bare.out.find("docs-extract-pdf"), std::string::npos);  // hidden
  Outcome group = RunTree({"session"});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("List sessions"), std::string::npos);
  Outcome help = RunTree({"inspect", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("kelto inspect <ref>"), std::string::npos);
  Outcome helpcmd = RunTree({"help", "session", "list"});
  EXPECT_EQ(helpcmd.status, 0);
  EXPECT_NE(helpcmd.out.find("kelto session list"), std::string::npos);
  Outcome v = RunTree({"--version"});
  EXPECT_EQ(v.out, "kelto version v9 (abcdef1)\n");
}

TEST(Binary, Basics) {
  auto bare = RunKelto({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("KeltoVan packages an AI agent"), std::string::npos);
  EXPECT_EQ(bare.err, "");
  for (const char* flag : {"--version", "-v"}) {
    auto v = RunKelto({flag});
    EXPECT_EQ(v.status, 0);
    EXPECT_THAT(v.out, ::testing::MatchesRegex(
                           "kelto version v[0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9a-f]{7}\\)\n"));
  }
  auto flag = RunKelto({"--bogus"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err, "kelto: unknown flag: --bogus\n");
  auto cmd = RunKelto({"no-such-command"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(cmd.err, "kelto: unknown command \"no-such-command\" for \"kelto\"\n");
}

// Each command line builds only the commands it can reach; what it prints
// must not show that.
TEST(Binary, EveryLineSeesTheWholeTree) {
  std::string root_help = RunKelto({}).out;
  for (const char* name : {"doctor", "models", "logs", "secret", "session", "checkpoint"}) {
    EXPECT_NE(root_help.find(fmt::format("\n  {} ", name)), std::string::npos) << name;
  }
  for (std::vector<std::string> line : {std::vector<std::string>{"help"}, {"-h"}, {"--help"}}) {
    auto r = RunKelto(line);
    EXPECT_EQ(r.status, 0) << line[0];
    EXPECT_EQ(r.out, root_help) << line[0];
  }
  auto help_cmd = RunKelto({"help", "session", "list"});
  auto help_flag = RunKelto({"session", "list", "--help"});
  EXPECT_EQ(help_cmd.status, 0);
  EXPECT_EQ(help_cmd.out, help_flag.out);
  auto before = RunKelto({"--json", "logs"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "kelto: unknown flag: --json\n");
  auto after = RunKelto({"help", "nope"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err, "kelto: unknown command \"nope\" for \"kelto\"\n");
}

}  // namespace
}  // namespace kelto::cmd
