// The logs command, run as the real binary against a temporary home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/process.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto::store {
namespace {

using kelto::testing::At;
using kelto::testing::RunKelto;
using kelto::testing::TempHome;
using kelto::testing::WriteTestFile;

// Each test runs the real kelto binary against its own temporary home.
class LogsCmdTest : public ::testing::Test {
 protected:
  // Only KELTOVAN_HOME is passed, pointing the binary at this test's home.
  std::map<std::string, std::string> Env() const { return {{"KELTOVAN_HOME", home_}}; }
  // OpenRoot is dereferenced, so it must succeed; tests use it to create the home and write
  // records.
  Store OpenHome() const { return *OpenRoot(home_); }

  TempHome tmp_;
  // home_ is declared after tmp_ so that tmp_ is built first and its path can be used here.
  std::string home_ = tmp_.Join("home");
};

// Running logs in a new home creates it (root 0700, logs 0755) and prints a friendly message.
TEST_F(LogsCmdTest, NewHomeHasNoRuns) {
  auto r = RunKelto({"logs"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No runs yet.\n");
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  r = RunKelto({"logs", "--json"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  // With no runs, --json prints null instead of an empty array.
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(LogsCmdTest, EmptyKeltovanHomeMeansTheUsersHome) {
  // RunKelto drops empty variables, so build the environment by hand.
  platform::SpawnOptions opts;
  opts.argv = {kelto::testing::KeltoBin(), "logs"};
  // An empty KELTOVAN_HOME falls back to HOME/.keltovan; PATH is passed along because the spawned
  // process gets only this environment.
  opts.env = std::vector<std::string>{"KELTOVAN_HOME=", "HOME=" + tmp_.path(),
                                      "PATH=" + base::Getenv("PATH")};
  auto r = kelto::testing::RunCaptured(opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_EQ(r->out, "No runs yet.\n");
  EXPECT_TRUE(base::IsDir(tmp_.Join(".keltovan/logs")));
}

TEST_F(LogsCmdTest, ListsNewestFirstWithFailures) {
  Store st = OpenHome();
  RunRecord ok{"20260301T101500Z-chat",
               "chat:1.0.0",
               At("2026-03-01T11:15:00+01:00"),
               At("2026-03-01T11:15:04+01:00"),
               "gpu",
               "llama.cpp",
               0,
               120,
               31.25,
               ""};
  RunRecord failed{"20260302T080000Z-summarizer",
                   "summarizer:0.2.0",
                   At("2026-03-02T09:00:00+01:00"),
                   {},
                   "cpu",
                   "ollama",
                   1,
                   0,
                   0,
                   "generate: connection refused"};
  RunRecord wide{"20260228T000000Z-a",
                 "a-unit-with-a-long-name:10.20.30",
                 {},
                 {},
                 "npu",
                 "onnxruntime/openvino",
                 0,
                 5,
                 7.06,
                 ""};
  // Saved in an order different from the one expected, so the listing has to sort.
  for (const auto& r : {ok, failed, wide}) ASSERT_TRUE(st.SaveRun(r));

  auto r = RunKelto({"logs"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  // Columns have fixed widths and a longer value pushes the rest along after one space; speeds
  // show one decimal (31.25 as 31.2, 7.06 as 7.1), and the run with exit code 1 and an error is
  // marked (failed).
  EXPECT_EQ(
      r.out,
      "RUN                                UNIT                   DEV    BACKEND         TOK/S\n"
      "20260302T080000Z-summarizer        summarizer:0.2.0       CPU    ollama            0.0  "
      "(failed)\n"
      "20260301T101500Z-chat              chat:1.0.0             GPU    llama.cpp        31.2\n"
      "20260228T000000Z-a                 a-unit-with-a-long-name:10.20.30 NPU    "
      "onnxruntime/openvino      7.1\n");

  r = RunKelto({"logs", "--json"}, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 3u);
  EXPECT_EQ((*doc)[0]["id"], "20260302T080000Z-summarizer");
  // A run with no end time shows the zero time in JSON.
  EXPECT_EQ((*doc)[0]["ended"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*doc)[0]["error"], "generate: connection refused");
  // A zero token count is omitted from the JSON, and the start time keeps its +01:00 offset.
  EXPECT_FALSE((*doc)[0].contains("tokens_out"));
  EXPECT_EQ((*doc)[1]["started"], "2026-03-01T11:15:00+01:00");
  // The array is indented by two spaces per level and ends with a newline.
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"id\": "));
  EXPECT_TRUE(r.out.ends_with("}\n]\n"));
}

TEST_F(LogsCmdTest, ShowsOneRunsOutputExactly) {
  Store st = OpenHome();
  auto id = st.NewRunID("chat");
  ASSERT_TRUE(id);
  // The text contains characters JSON would escape, blank lines, and no final newline.
  const std::string answer = "Hello <world> & \"friends\"\n\nno trailing line end";
  WriteTestFile(st.LogPath(*id), answer);
  // The log is printed byte for byte with or without --json, with nothing added.
  for (auto args : {std::vector<std::string>{"logs", *id}, {"logs", *id, "--json"}}) {
    auto r = RunKelto(args, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, answer);
  }
}

TEST_F(LogsCmdTest, UnknownRunFailsWithOneLine) {
  OpenHome();
  auto r = RunKelto({"logs", "20260101T000000Z-nope"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // An unknown run exits with 1, prints nothing on stdout, and reports the failed open with the
  // log path on a single error line.
  EXPECT_EQ(r.err, "kelto: open " + home_ +
                       "/logs/20260101T000000Z-nope.log: no such file or directory\n");

  r = RunKelto({"logs", "a", "b"}, Env());
  EXPECT_EQ(r.status, 1);
  // More than one argument is refused with the same exit code.
  EXPECT_EQ(r.err, "kelto: accepts at most 1 arg(s), received 2\n");
}

TEST_F(LogsCmdTest, HomeThatCannotBeOpenedFails) {
  // A plain file where the home should be makes the mkdir fail with "not a directory".
  WriteTestFile(home_, "a file, not a folder");
  auto r = RunKelto({"logs"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: mkdir " + home_ + ": not a directory\n");
}

}  // namespace
}  // namespace kelto::store
