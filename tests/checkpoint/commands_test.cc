// The session and checkpoint commands, run through the real kelto binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process.h"
#include "session/session.h"
#include "store/store.h"
#include "testing/testing.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RunKelto;

struct Home {
  testing::TempHome dir;
  // Environment for the binary: the home path, a KELTO_STATE_KEY entry and TZ=UTC, so times in
  // listings, show headers and checkpoint file names come out in UTC and the regexes below match
  // on any machine.
  std::map<std::string, std::string> env() const {
    return {{"KELTOVAN_HOME", dir.path()}, {"KELTO_STATE_KEY", ""}, {"TZ", "UTC"}};
  }
  // Same environment with KELTO_STATE_KEY replaced by the given key, for the encrypted save and
  // inspect runs.
  std::map<std::string, std::string> env(const std::string& key) const {
    auto e = env();
    e["KELTO_STATE_KEY"] = key;
    return e;
  }
  // Writes a session straight through the session library with four messages: a user prompt, an
  // assistant tool call c1 to get_time, its result "09:00" and the final answer. The listings and
  // summaries below expect exactly 2 turns and 4 messages from it, and kTranscript renders these
  // same messages. An empty model leaves the session naming only the unit agent:1.0.
  void AddSession(const std::string& name, const std::string& model = "") {
    session::Session s = session::New(name, "agent:1.0");
    s.model = model;
    s.AddUser("what time is it?");
    s.AddAssistant("", {{.id = "c1", .name = "get_time", .arguments = "{}"}});
    s.AddToolResult("c1", "get_time", "09:00");
    s.AddAssistant("It is nine.", {});
    // An ASSERT inside this void helper only returns from AddSession; the calling test keeps
    // running but is marked failed.
    ASSERT_TRUE(s.Save(store::Store{dir.path()}).has_value());
  }
};

// Expected rendering of the messages AddSession writes, one ruled heading per message with a blank
// line after each body. Both session show and checkpoint inspect --transcript must end with it
// byte for byte.
const char kTranscript[] =
    "\u2500\u2500 you \u2500\u2500\nwhat time is it?\n\n"
    "\u2500\u2500 agent \u2500\u2500\n  \u2192 calls get_time({})\n\n"
    "\u2500\u2500 get_time returned \u2500\u2500\n09:00\n\n"
    "\u2500\u2500 agent \u2500\u2500\nIt is nine.\n\n";

// With nothing saved, the table listings print a hint with status 0, while --json prints null
// rather than an empty array. Both ls and list spellings are exercised, for sessions and for
// checkpoints.
TEST(SessionCommands, EmptyListings) {
  Home h;
  auto r = RunKelto({"session", "ls"}, h.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No sessions yet. Start one:\n  kelto run <unit> -s <name> -p \"\u2026\"\n");
  r = RunKelto({"session", "list", "--json"}, h.env());
  EXPECT_EQ(r.out, "null\n");
  r = RunKelto({"checkpoint", "ls"}, h.env());
  EXPECT_EQ(r.out, "No checkpoints. Save one:\n  kelto checkpoint save <session>\n");
  r = RunKelto({"checkpoint", "list", "--json"}, h.env());
  EXPECT_EQ(r.out, "null\n");
}

TEST(SessionCommands, ListShowRemove) {
  Home h;
  h.AddSession("work");
  auto r = RunKelto({"session", "ls"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // One header row and one session row: name, unit, 2 turns, 4 messages, the update time to the
  // minute, and the first user prompt. The time is matched only by shape because it is the moment
  // AddSession saved.
  EXPECT_THAT(r.out, MatchesRegex("  NAME  UNIT        TURNS  MESSAGES  UPDATED             LAST "
                                  "PROMPT\n"
                                  "  work  agent:1.0       2         4  [0-9-]{10} [0-9:]{5}    "
                                  "what time is it\\?\n"));
  r = RunKelto({"session", "ls", "--json"}, h.env());
  EXPECT_THAT(r.out,
              ::testing::StartsWith("[\n  {\n    \"version\": \"keltovan-spec/session/v1\","));

  r = RunKelto({"session", "show", "work"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The show header carries the full ISO time with seconds and a Z suffix, then a blank line and
  // the transcript checked on the next line.
  EXPECT_THAT(r.out, MatchesRegex("Session:  work\nUnit:     agent:1.0\nTurns:    2 over 4 "
                                  "message\\(s\\)\nUpdated:  [0-9-]{10}T[0-9:]{8}Z\n\n.*"));
  EXPECT_TRUE(r.out.ends_with(kTranscript)) << r.out;

  // Each case must exit 1 with exactly this error text, all against a home that holds only the
  // session "work". The --seal case fails because no unit agent:1.0 was built in this home, so the
  // model it needs cannot be resolved.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"session", "show", "nope"}, "kelto: no session named \"nope\"\n"},
      {{"session", "show", "a b"},
       "kelto: session name \"a b\" must be 1\u201364 characters of letters, digits, dot, dash or "
       "underscore \u2014 it is also a filename\n"},
      {{"session", "show"}, "kelto: accepts 1 arg(s), received 0\n"},
      {{"checkpoint", "save", "nope"},
       "kelto: no session named \"nope\" \u2014 `kelto session ls` shows what exists\n"},
      {{"checkpoint", "save", "work", "--encrypt"},
       "kelto: --encrypt needs KELTO_STATE_KEY to be set\n"},
      {{"checkpoint", "save", "work", "--seal"},
       "kelto: --seal needs the model, and agent:1.0 could not be resolved: unit \"agent:1.0\" "
       "not found locally: agent:1.0: not found\n"},
      {{"checkpoint", "ls", "a", "b"}, "kelto: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    r = RunKelto(c.args, h.env());
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // A failed save leaves nothing behind.
  EXPECT_FALSE(base::Exists(h.dir.Join("checkpoints")) &&
               !base::ReadDirNames(h.dir.Join("checkpoints"))->empty());

  // rm prints the same success line for a name with no session file, as the call with "x" shows.
  r = RunKelto({"session", "rm", "work"}, h.env());
  EXPECT_EQ(r.out, "Removed session work.\n");
  EXPECT_FALSE(base::Exists(h.dir.Join("sessions/work.json")));
  r = RunKelto({"session", "remove", "x"}, h.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Removed session x.\n");
}

// The whole checkpoint life cycle for one session: save into checkpoints/, read the archive with
// the system tar, save again, list filtered by session, inspect as text and as JSON, and remove by
// bare name.
TEST(CheckpointCommands, SaveListInspectRemove) {
  Home h;
  h.AddSession("work");
  auto r = RunKelto({"checkpoint", "save", "work"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto files = *base::ReadDirNames(h.dir.Join("checkpoints"));
  ASSERT_EQ(files.size(), 1u);
  // The stored name is the session name, a UTC timestamp in basic form ending in Z, and the
  // .state.klv extension.
  EXPECT_THAT(files[0], MatchesRegex("work-[0-9]{8}T[0-9]{6}Z\\.state\\.klv"));
  std::string path = h.dir.Join("checkpoints/" + files[0]);
  // The save report, with the size on disk and the restore command line, goes to standard error;
  // standard output stays empty.
  EXPECT_THAT(r.err, MatchesRegex("Wrote " + path +
                                  " \\([0-9]+ B on disk\\)\n  4 message\\(s\\), 2 turn\\(s\\)\n"
                                  "  restore: kelto run <unit> --restore " +
                                  path + "\n"));
  EXPECT_EQ(r.out, "");

  // The system's tar reads the archive: entries, modes and owners.
  std::string listing_path = h.dir.Join("listing");
  // Lists the archive with numeric owners so the check does not depend on user names on the test
  // machine; a nonzero exit means tar could not read the file as a gzip-compressed tar.
  ASSERT_EQ(std::system(("tar --numeric-owner -tvzf " + path + " > " + listing_path).c_str()), 0);
  std::string listing = testing::ReadTestFile(listing_path);
  auto lines = base::Split(listing, "\n");
  // Split leaves an empty last piece after the final newline, so 5 pieces means exactly four
  // entries.
  ASSERT_EQ(lines.size(), 5u) << listing;
  const char* names[] = {"manifest.json", "conversation.jsonl", "memory.json", "context.json"};
  for (int i = 0; i < 4; ++i) {
    // Each entry must be mode 0600 and owned by uid and gid 0, in the order manifest,
    // conversation, memory, context.
    EXPECT_THAT(lines[i], ::testing::StartsWith("-rw------- 0/0 "));
    EXPECT_THAT(lines[i], ::testing::EndsWith(std::string(" ") + names[i]));
  }

  // A second save in the same second gets its own name.
  r = RunKelto({"checkpoint", "save", "work"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // Two files means the second save did not overwrite the first.
  EXPECT_EQ(base::ReadDirNames(h.dir.Join("checkpoints"))->size(), 2u);

  // ls with a session argument shows only that session's checkpoints; "other" has none, so the
  // empty-listing hint is printed instead.
  r = RunKelto({"checkpoint", "ls", "work"}, h.env());
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith(
                         "FILE                                     SESSION              MESSAGES "
                         "      SIZE  SAVED\n"));
  EXPECT_THAT(r.out, HasSubstr(files[0]));
  r = RunKelto({"checkpoint", "ls", "other"}, h.env());
  EXPECT_EQ(r.out, "No checkpoints. Save one:\n  kelto checkpoint save <session>\n");

  r = RunKelto({"checkpoint", "inspect", path, "--transcript"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The text inspect output opens with the spec version, the unit and the session's turn and
  // message counts.
  EXPECT_THAT(r.out, ::testing::StartsWith("Checkpoint  keltovan-spec/state/v1\nUnit:       "
                                           "agent:1.0\nSession:    work (2 turns, 4 messages)\n"));
  EXPECT_TRUE(r.out.ends_with("\n\n" + std::string(kTranscript))) << r.out;
  r = RunKelto({"checkpoint", "inspect", path, "--json"}, h.env());
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"manifest\": {\n"));
  // The JSON form starts with the manifest and carries no "messages" array.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"messages\": [")));

  // Dropping the last 10 characters, the ".state.klv" suffix, gives the bare checkpoint name; rm
  // resolves it under checkpoints/ and reports the full path. The second rm with the full file
  // name then fails, because that file is gone, and its error names the same path.
  r = RunKelto({"checkpoint", "rm", files[0].substr(0, files[0].size() - 10)}, h.env());
  EXPECT_EQ(r.out, "Removed " + path + "\n");
  r = RunKelto({"checkpoint", "rm", files[0]}, h.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: remove " + path + ": no such file or directory\n");
}

// The session names a unit but no model of its own, so --seal must find the weights through the
// unit stored by build, whose yaml points its model source at a local file.
TEST(CheckpointCommands, SealTakesTheModelOfTheSessionsStoredUnit) {
  Home h;
  std::string weights = h.dir.Join("weights/m.gguf");
  // 3 << 20 is 3,145,728 bytes, which the save reports as "3.0 MB".
  testing::WriteTestFile(weights, std::string(3 << 20, 'w'));
  testing::WriteTestFile(h.dir.Join("unit/kelto.yaml"),
                         "apiVersion: keltovan-spec/v1\nname: agent\nversion: \"1.0\"\n"
                         "models:\n  - source: " +
                             weights + "\n");
  // build stores agent:1.0 in this home so the session's unit resolves.
  auto r = RunKelto({"build", h.dir.Join("unit")}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  h.AddSession("work");  // names agent:1.0 and no model of its own
  std::string out = h.dir.Join("work.state.klv");
  r = RunKelto({"checkpoint", "save", "work", "-o", out, "--seal"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err,
              ::testing::StartsWith("sealing " + weights + " (3.0 MB) into the checkpoint\n"));
}

TEST(CheckpointCommands, EncryptedAndSealed) {
  Home h;
  std::string weights = h.dir.Join("weights/m.gguf");
  testing::WriteTestFile(weights, std::string(3 << 20, 'w'));
  // This session's model is the weights path itself, so sealing needs no unit.
  h.AddSession("work", weights);
  std::string out = h.dir.Join("work.state.klv");
  auto r = RunKelto({"checkpoint", "save", "work", "-o", out, "--encrypt", "--seal"},
                    h.env("right key"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::StartsWith("sealing " + weights +
                                           " (3.0 MB) into the checkpoint\nWrote " + out));
  // The summary line names both options after the counts.
  EXPECT_THAT(r.err, HasSubstr("  4 message(s), 2 turn(s), encrypted, weights embedded\n"));

  // Inspecting an encrypted checkpoint without the key, with a wrong key and with the right one
  // gives a distinct result for each.
  r = RunKelto({"checkpoint", "inspect", out}, h.env());
  EXPECT_EQ(r.err,
            "kelto: this checkpoint is encrypted, but KELTO_STATE_KEY is not set \u2014 export "
            "the key it was written with\n");
  r = RunKelto({"checkpoint", "inspect", out}, h.env("wrong key"));
  EXPECT_EQ(r.err,
            "kelto: not a KeltoVan checkpoint: decrypt failed \u2014 KELTO_STATE_KEY does not "
            "match the key this checkpoint was written with\n");
  r = RunKelto({"checkpoint", "inspect", out}, h.env("right key"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Encryption: aes256-gcm\n"));
  EXPECT_THAT(r.out, HasSubstr("  sealed:   model/m.gguf (3.0 MB) \u2014 this checkpoint is "
                               "self-contained\n"));
  // With sealed weights, --transcript warns on standard error and skips extraction, because no
  // directory to extract into was given.
  r = RunKelto({"checkpoint", "inspect", out, "--transcript"}, h.env("right key"));
  EXPECT_EQ(r.err,
            "checkpoint carries sealed weights, but no directory was given to extract them into; "
            "skipping\n");

  // "-o -" writes only the checkpoint's bytes.
  r = RunKelto({"checkpoint", "save", "work", "-o", "-"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The bytes on standard output start with the gzip signature.
  EXPECT_EQ(r.out.substr(0, 2), "\x1f\x8b");
  // The piped bytes, saved to a file, inspect cleanly; this save was not encrypted, so no key is
  // needed.
  testing::WriteTestFile(h.dir.Join("piped.klv"), r.out);
  r = RunKelto({"checkpoint", "inspect", h.dir.Join("piped.klv")}, h.env());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CheckpointCommands, StoreNameComesFromTheCheckedArgument) {
  Home h;
  // The name inside a session file is not checked against the rule; it must
  // not steer where the checkpoint is written.
  testing::WriteTestFile(h.dir.Join("sessions/work.json"),
                         R"({"version": "keltovan-spec/session/v1", "name": "../../escape",
                             "unit": "agent:1.0", "messages": null, "turns": 0})");
  // checkpoints/../../escape would resolve to an entry named escape in the folder that holds the
  // home, so that folder's entries are recorded before and after the save.
  std::string beside_home = base::DirPath(h.dir.path());
  auto before = base::ReadDirNames(beside_home);
  ASSERT_TRUE(before.has_value());
  auto r = RunKelto({"checkpoint", "save", "work"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto files = *base::ReadDirNames(h.dir.Join("checkpoints"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], MatchesRegex("work-[0-9]{8}T[0-9]{6}Z\\.state\\.klv"));
  auto after = base::ReadDirNames(beside_home);
  ASSERT_TRUE(after.has_value());
  // Every entry starting with "escape" after the save must have existed before it, so the save
  // created nothing beside the home; entries already present are tolerated.
  for (const auto& name : *after) {
    if (name.starts_with("escape")) {
      EXPECT_NE(std::find(before->begin(), before->end(), name), before->end()) << name;
    }
  }
}

// For a device or a symbolic link given to -o, the checkpoint must be written through the existing
// path rather than by putting a new file in its place.
TEST(CheckpointCommands, OutputsThatARenameCannotReplace) {
  Home h;
  h.AddSession("work");
  // A device or pipe given to -o is written in place.
  auto r = RunKelto({"checkpoint", "save", "work", "-o", "/dev/stdout"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "\x1f\x8b");
  // The report still goes to standard error while the bytes reach standard output through
  // /dev/stdout.
  EXPECT_THAT(r.err, ::testing::StartsWith("Wrote /dev/stdout ("));

  // A symbolic link keeps pointing at the file, which now holds the checkpoint.
  std::string target = h.dir.Join("kept/target.klv");
  testing::WriteTestFile(target, "old");
  std::string link = h.dir.Join("link.klv");
  std::filesystem::create_symlink(target, link);
  r = RunKelto({"checkpoint", "save", "work", "-o", link}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::ReadTestFile(target).substr(0, 2), "\x1f\x8b");
  // kept/ still holds only target.klv, so nothing was left beside the link's target.
  EXPECT_EQ(*base::ReadDirNames(h.dir.Join("kept")), std::vector<std::string>{"target.klv"});
  // inspect reads the checkpoint through the link.
  r = RunKelto({"checkpoint", "inspect", link}, h.env());
  EXPECT_EQ(r.status, 0) << r.err;
}

// libcurl and libcrypto are loaded when first needed; when they cannot be,
// the command fails with the loader's reason like any other error.
TEST(CheckpointCommands, LibrariesThatDoNotLoadAreErrors) {
  Home h;
  testing::TempHome libs;
  // Empty files under these names are found first through LD_LIBRARY_PATH, so each load fails with
  // the loader's own message.
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcrypto.so.3"})
    testing::WriteTestFile(libs.Join(name), "");  // "file too short" to the loader
  auto env = h.env("key");
  env["LD_LIBRARY_PATH"] = libs.path();
  std::string weights = h.dir.Join("weights/m.gguf");
  testing::WriteTestFile(weights, "weights");
  h.AddSession("local", weights);
  // The remote session's model is a URL, so sealing it goes through libcurl; the local one needs
  // only libcrypto.
  h.AddSession("remote", "http://127.0.0.1:9/m.gguf");

  // Remote sealing fails before any sealing line is printed. Local sealing prints its sealing
  // line, 7 B for the file holding "weights", then fails loading libcrypto. --encrypt alone fails
  // on libcrypto as well.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"checkpoint", "save", "remote", "--seal"},
       "kelto: --seal: Get \"http://127.0.0.1:9/m.gguf\": load libcurl.so.4: " +
           libs.Join("libcurl.so.4") + ": file too short\n"},
      {{"checkpoint", "save", "local", "--seal"},
       "sealing " + weights +
           " (7 B) into the checkpoint\nkelto: seal model: load libcrypto.so.3: " +
           libs.Join("libcrypto.so.3") + ": file too short\n"},
      {{"checkpoint", "save", "local", "--encrypt"},
       "kelto: load libcrypto.so.3: " + libs.Join("libcrypto.so.3") + ": file too short\n"},
  };
  for (const auto& c : cases) {
    auto r = RunKelto(c.args, env);
    // args[2] is the session name, to tell the cases apart.
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }
  // None of the three failures leaves a checkpoint; a checkpoints/ that does not exist counts as
  // empty through value_or.
  EXPECT_TRUE(
      base::ReadDirNames(h.dir.Join("checkpoints")).value_or(std::vector<std::string>{}).empty());
}

// An interrupt or a termination while gigabytes of weights are sealed ends
// the save at once: exit 1, one error line, and no file in checkpoints/, at
// the -o path or beside either.
TEST(CheckpointCommands, SignalsDuringASealedSaveLeaveNothing) {
  // Both signals crossed with both destinations make four runs, each in a fresh Home.
  for (int sig : {SIGTERM, SIGINT}) {
    for (bool to_store : {true, false}) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                   (to_store ? " into the store" : " to -o"));
      Home h;
      std::string weights = h.dir.Join("weights/big.gguf");
      testing::WriteTestFile(weights, "");
      ASSERT_EQ(::truncate(weights.c_str(), 8ll << 30), 0);  // sparse: costs no disk
      h.AddSession("work", weights);
      // out/ is created beforehand so it can be checked for emptiness afterwards.
      ASSERT_TRUE(base::MakeDirs(h.dir.Join("out"), 0755));
      ASSERT_TRUE(store::OpenRoot(h.dir.path()));  // the folders every command creates
      // The snapshot is taken after OpenRoot, so folders that any command creates do not show up
      // as new.
      auto before = *base::ReadDirNames(h.dir.path());

      std::vector<std::string> args = {"checkpoint", "save", "work", "--seal"};
      if (!to_store) args.insert(args.end(), {"-o", h.dir.Join("out/work.state.klv")});
      testing::TempHome logs;
      std::string err_path = logs.Join("err");
      // Starts kelto in the background with its output and errors sent to files, so the test can
      // read err_path while the save runs.
      auto child = testing::StartKelto(args, h.env(), logs.Join("out"), err_path);
      ASSERT_TRUE(child) << child.error().message();
      // Signal once the weights are being read.
      std::string err;
      // Polls every 5 ms, at most 4000 times (about 20 s), until the sealing line appears; the
      // ASSERT below fails if it never does.
      for (int i = 0; i < 4000 && !base::Contains(err, "into the checkpoint\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        err = base::ReadFileLimited(err_path, 1 << 20).value_or("");
      }
      // 8ll << 30 is 8,589,934,592 bytes, reported as "8.0 GB".
      ASSERT_THAT(err, HasSubstr("sealing " + weights + " (8.0 GB) into the checkpoint\n"));
      ASSERT_TRUE(platform::SignalProcess(child->pid(), sig));
      auto status = child->Wait();
      ASSERT_TRUE(status);
      // Signal 0 with code 1 means kelto exited on its own after catching the signal, rather than
      // being killed by it.
      EXPECT_EQ(status->signal, 0) << status->Text();
      EXPECT_EQ(status->code, 1);

      err = testing::ReadTestFile(err_path);
      auto lines = base::Split(base::TrimRight(err, "\n"), "\n");
      // Exactly two lines: the sealing line and the cancel error.
      ASSERT_EQ(lines.size(), 2u) << err;
      EXPECT_EQ(lines[1], "kelto: context canceled");
      EXPECT_EQ(testing::ReadTestFile(logs.Join("out")), "");
      // Nothing new in the home, in checkpoints/ or in the -o folder.
      auto after = *base::ReadDirNames(h.dir.path());
      // checkpoints/ is left out of this comparison and checked for emptiness on its own below.
      std::erase(after, "checkpoints");
      EXPECT_EQ(after, before);
      EXPECT_TRUE(base::ReadDirNames(h.dir.Join("checkpoints"))
                      .value_or(std::vector<std::string>{})
                      .empty());
      EXPECT_TRUE(base::ReadDirNames(h.dir.Join("out"))->empty());
    }
  }
}

// Runs kelto like RunKelto, but gives up after 10 seconds (status -1), so a
// command that blocks fails the test instead of hanging it.
testing::CmdResult RunWithin10s(const std::vector<std::string>& args, const Home& h) {
  // The environment holds only the home, the timezone and a fixed PATH, with no KELTO_STATE_KEY.
  // The context's 10 s timeout bounds the run, and any failure from RunCaptured becomes status -1
  // with its message as err.
  platform::SpawnOptions o;
  o.argv = {testing::KeltoBin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{"KELTOVAN_HOME=" + h.dir.path(), "TZ=UTC", "PATH=/usr/bin:/bin"};
  auto r = kelto::testing::RunCaptured(
      *base::Context::Background()->WithTimeout(std::chrono::seconds(10)), o);
  if (!r) return {"", r.error().message(), -1};
  return {r->out, r->err, r->status.code};
}

// Session files that are not plain files are passed over by the listing and
// refused by show, at once: a pipe nobody writes to must not hang them, a
// link to an endless device must not fill the memory.
TEST(SessionCommands, FilesThatAreNotPlain) {
  Home h;
  h.AddSession("work");
  std::string fifo = h.dir.Join("sessions/fifo.json");
  // A FIFO with no writer: opening it for reading would block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = h.dir.Join("sessions/zero.json");
  // A link to /dev/zero: reading it never reaches an end.
  std::filesystem::create_symlink("/dev/zero", zero);
  auto r = RunWithin10s({"session", "list"}, h);
  EXPECT_EQ(r.status, 0) << r.err;
  // The plain session is still listed.
  EXPECT_THAT(r.out, HasSubstr("\n  work "));
  EXPECT_EQ(r.out.find("fifo"), std::string::npos);
  // show and checkpoint save must each refuse both names with the same "not a regular file" error
  // naming the session path.
  for (const auto& [name, path] : {std::pair{"fifo", fifo}, {"zero", zero}}) {
    r = RunWithin10s({"session", "show", name}, h);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "kelto: read " + path + ": not a regular file\n");
    r = RunWithin10s({"checkpoint", "save", name}, h);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "kelto: read " + path + ": not a regular file\n");
  }
}

// A plain file where the folder belongs is an error, not an empty listing.
TEST(SessionCommands, AFileInPlaceOfTheFolder) {
  Home h;
  // For each folder, an empty plain file takes its place. The listing must exit 1 with nothing on
  // standard output and a "not a directory" error; the third case reuses the file the second
  // wrote.
  for (const auto& [folder, args] :
       {std::pair{"sessions", std::vector<std::string>{"session", "list"}},
        {"checkpoints", {"checkpoint", "list"}},
        {"checkpoints", {"checkpoint", "list", "--json"}}}) {
    std::string path = h.dir.Join(folder);
    testing::WriteTestFile(path, "");
    auto r = RunKelto(args, h.env());
    EXPECT_EQ(r.status, 1) << folder;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelto: open " + path + ": not a directory\n");
  }
}

// Dates in listings keep four-digit years.
TEST(SessionCommands, EarlyYearsInTheListing) {
  Home h;
  h.AddSession("old");
  std::string path = h.dir.Join("sessions/old.json");
  std::string text = testing::ReadTestFile(path);
  // The 12 characters of "updated": " are skipped, so at + 12 is the value's first character and
  // end is its closing quote.
  size_t at = text.find("\"updated\": \"");
  ASSERT_NE(at, std::string::npos);
  size_t end = text.find('"', at + 12);
  text.replace(at + 12, end - (at + 12), "0099-06-01T12:30:00Z");
  testing::WriteTestFile(path, text);
  auto r = RunKelto({"session", "list"}, h.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The year 99 is printed as four digits, 0099.
  EXPECT_THAT(r.out, HasSubstr("  0099-06-01 12:30  "));
}

}  // namespace
}  // namespace kelto
