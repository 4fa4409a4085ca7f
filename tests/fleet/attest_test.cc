// Signed release records checked against statements that openssl signed,
// an Ed25519 signer independent of this program: host keys, fingerprints,
// and every way a report can fail to verify.

#include "fleet/attest.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/state.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::WriteTestFile;

// Turns a result into the one text each case compares: "(verified)" when it holds a value,
// otherwise its error's message, so a success and every failure can be checked with a single
// EXPECT_EQ.
template <typename R>
std::string ProblemOf(const R& r) {
  return r ? "(verified)" : r.error().message();
}

// What a shell command prints (binary safe); fails the test when it exits
// with another status than 0.
std::string Shell(const std::string& command) {
  // popen runs the command through the shell and reads only its standard output; standard error
  // reaches the pipe only when the command redirects it, as key generation does with 2>&1.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  // Reads in chunks and appends with the exact count, so NUL and other raw bytes in a signature
  // survive; the loop stops at end of output or on a read error.
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with status 0; a failure is
  // recorded but the test goes on with whatever output arrived.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// An Ed25519 key made and used by openssl alone.
class OpensslKey {
 public:
  OpensslKey() {
    EXPECT_EQ(std::system("command -v openssl >/dev/null"), 0)
        << "openssl is needed (Debian package openssl)";
    Shell("openssl genpkey -algorithm ed25519 -out " + Pem() + " 2>&1");
    // The DER public key of an Ed25519 key ends with its 32 raw bytes, which tail -c 32 takes;
    // base64 -w0 turns them into one 44-character line with one '=', and TrimSpace drops any
    // whitespace around it.
    public_text_ = base::TrimSpace(
        Shell("openssl pkey -in " + Pem() + " -pubout -outform DER | tail -c 32 | base64 -w0"));
  }
  const std::string& public_text() const { return public_text_; }
  std::string Pem() const { return dir_.Join("key.pem"); }
  // Standard base64 of openssl's signature over exactly `bytes`.
  std::string Sign(std::string_view bytes) const {
    // The message goes through a file so openssl signs exactly these bytes; -rawin makes pkeyutl
    // sign the whole message rather than a digest, and the 64-byte signature it prints is base64
    // encoded here.
    WriteTestFile(dir_.Join("message"), bytes);
    return base::Base64Encode(
        Shell("openssl pkeyutl -sign -rawin -inkey " + Pem() + " -in " + dir_.Join("message")));
  }

 private:
  // Each key gets its own temporary folder, so key.pem and message files of two keys in one test
  // never collide.
  kelto::testing::TempHome dir_;
  std::string public_text_;
};

// The release every good statement agrees with; its repository "support" matches the statement's
// longer repository only as a suffix after a slash.
Release TheRelease() {
  return Release{.id = "0a1b2c3d-1111-4222-8333-444455556666",
                 .repository = "support",
                 .channel = "production",
                 .digest = "sha256:" + std::string(64, 'd'),
                 .runtime_id = "llama.cpp/b4600/linux/amd64/" + std::string(64, 'e'),
                 .status = "active"};
}

Statement TheStatement() {
  Release r = TheRelease();
  // Channel, release id, digest and runtime are copied from TheRelease so the good statement
  // agrees with the release on each of them; status, passed, total and code form the result the
  // record mirrors.
  return Statement{.type = std::string(kStatementType),
                   .host_id = "5e0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
                   .repository = "registry.example.com/acme/support",
                   .channel = r.channel,
                   .release_id = r.id,
                   .digest = r.digest,
                   .runtime_id = r.runtime_id,
                   .status = "passed",
                   .passed = 3,
                   .total = 3,
                   .code = "ok",
                   .time = "2025-03-01T10:04:05Z"};
}

// A report of `statement_bytes` signed by `key`, with the record's own
// result fields taken from the statement.
RecordEntry Signed(const OpensslKey& key, const std::string& statement_bytes) {
  // The record's result fields always come from TheStatement, not from `statement_bytes`, so
  // signing a changed statement leaves record and statement disagreeing, which is how the tampered
  // cases provoke their "disagrees" messages.
  Statement s = TheStatement();
  return RecordEntry{.host_id = s.host_id,
                     .host_name = "edge-lab-01",
                     .public_key = key.public_text(),
                     .status = s.status,
                     .passed = s.passed,
                     .total = s.total,
                     .code = s.code,
                     .updated_at = "2025-03-01T10:04:06Z",
                     .statement = base::Base64Encode(statement_bytes),
                     .signature = key.Sign(statement_bytes)};
}

// The compact JSON encoding of a statement; these are the exact bytes signed, and the tampering
// case relies on it containing "passed":3.
std::string Bytes(const Statement& s) { return base::ToJSON(base::EncodeJson(s), -1); }

TEST(AttestTest, IndependentSignaturesVerify) {
  OpensslKey key;
  RecordEntry report = Signed(key, Bytes(TheStatement()));
  auto s = VerifyEntry(TheRelease(), report);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, TheStatement());

  // The fingerprint is openssl's SHA-256 of the raw key, unpadded base64.
  std::string theirs = Shell("openssl pkey -in " + key.Pem() +
                             " -pubout -outform DER | tail -c 32 | openssl dgst -sha256 -binary |"
                             " base64 | tr -d =");
  // 32 digest bytes give 44 base64 characters ending in one '='; with the padding removed that is
  // 43, plus the 7 characters of "SHA256:" makes 50.
  EXPECT_EQ(Fingerprint(key.public_text()), "SHA256:" + std::string(base::TrimSpace(theirs)));
  EXPECT_EQ(Fingerprint(key.public_text()).size(), 7u + 43u);
}

TEST(AttestTest, TamperedReports) {
  OpensslKey key;
  const Release release = TheRelease();
  // Builds the signed bytes of TheStatement after one change, keeping every other field at its
  // good value.
  auto statement = [](auto change) {
    Statement s = TheStatement();
    change(s);
    return Bytes(s);
  };
  struct Case {
    std::string what;
    RecordEntry report;
    std::string problem;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, RecordEntry r, std::string problem) {
    cases.push_back({std::move(what), std::move(r), std::move(problem)});
  };
  const std::string good = Bytes(TheStatement());
  {
    RecordEntry r = Signed(key, good);
    std::string bytes = good;
    // "\"passed\":" is 9 characters, so the offset lands on the digit 3 and turns it into 2; the
    // signature still covers the old bytes, so it no longer matches.
    bytes[bytes.find("\"passed\":3") + 9] = '2';  // one statement byte changed
    r.statement = base::Base64Encode(bytes);
    add("one statement byte", r, "signature does not match the host's key");
  }
  {
    RecordEntry r = Signed(key, statement([](Statement& s) { s.code = "evaluation"; }));
    add("code", r, "signed statement disagrees with the record: result");
  }
  {
    RecordEntry r = Signed(key, statement([](Statement& s) {
                             s.code = "evaluation";
                             s.channel = "beta";
                           }));
    // The expected message lists the disagreeing fields in a fixed order, channel before result,
    // regardless of how the statement was changed.
    add("channel and code", r, "signed statement disagrees with the record: channel, result");
  }
  // The unary plus turns each captureless lambda into a plain function pointer, so all three share
  // one type and fit one initializer list.
  for (auto change : {+[](Statement& s) { s.status = "failed"; },
                      +[](Statement& s) { s.passed = 2; }, +[](Statement& s) { s.total = 4; }}) {
    add("result field", Signed(key, statement(change)),
        "signed statement disagrees with the record: result");
  }
  add("another type tag",
      Signed(key, statement([](Statement& s) { s.type = "keltovan-spec/fleet-evaluation/v2"; })),
      "signed statement disagrees with the record: type");
  // Expects all eight field names, in the order type, host, release, digest, runtime, channel,
  // repository, result.
  add("everything", Signed(key, statement([](Statement& s) {
                             s.type = "x";
                             s.host_id = "6f1d2b3c-4d5e-4f60-9b0c-1d2e3f4a5b6c";
                             s.release_id = "0a1b2c3d-1111-4222-8333-000000000000";
                             s.digest = "sha256:" + std::string(64, '0');
                             s.runtime_id = "llama.cpp/other/linux/amd64/" + std::string(64, 'e');
                             s.channel = "beta";
                             s.repository = "registry.example.com/acme/upport-x";
                             s.total = 9;
                           })),
      "signed statement disagrees with the record: type, host, release, digest, runtime, "
      "channel, repository, result");
  // Comparison of the result is case-sensitive: "OK" against the record's "ok" fails.
  add("case differs", Signed(key, statement([](Statement& s) { s.code = "OK"; })),
      "signed statement disagrees with the record: result");
  {
    RecordEntry r = Signed(key, good);
    // A recorded key must decode to 32 bytes; 31 is rejected before any signature check. `add`
    // takes its own copy, so `r` can be changed for the next case.
    r.public_key = base::Base64Encode(std::string(31, 'k'));
    add("31-byte key", r, "no valid public key recorded for this host");
    r.public_key = "";
    add("no key", r, "no valid public key recorded for this host");
  }
  {
    RecordEntry r = Signed(key, good);
    r.statement = "%%%%";
    add("statement not base64", r, "statement is not base64");
    r.statement = base::Base64Encode(good);
    while (r.statement.back() == '=') r.statement.pop_back();
    if (r.statement.size() % 4 != 0) add("statement unpadded", r, "statement is not base64");
    r.statement = base::Base64Encode(good);
    r.statement.insert(8, "\n");
    add("statement with a line feed", r, "statement is not base64");
    r.statement = base::Base64Encode(good);
    std::replace(r.statement.begin(), r.statement.end(), '+', '-');
    std::replace(r.statement.begin(), r.statement.end(), '/', '_');
    // Only when the encoding held a '+' or '/' does the URL alphabet differ, so the case is added
    // just then.
    if (r.statement != base::Base64Encode(good))
      add("statement in the URL alphabet", r, "statement is not base64");
  }
  {
    RecordEntry r = Signed(key, good);
    r.signature = "not base64!";
    add("signature not base64", r, "signature does not match the host's key");
    // 63 bytes, one short of an Ed25519 signature.
    r.signature = base::Base64Encode(std::string(63, 's'));
    add("short signature", r, "signature does not match the host's key");
    // An empty signature beside a present statement is a mismatch, unlike an empty statement and
    // signature together, which Verify reports as unsigned.
    r.signature = "";
    add("statement without signature", r, "signature does not match the host's key");
  }
  add("statement not JSON", Signed(key, "this is not JSON"), "signed statement is not valid JSON");
  // Valid JSON of the wrong shape gets the same message as text that is not JSON.
  add("statement of the wrong shape", Signed(key, R"({"passed":"three"})"),
      "signed statement is not valid JSON");
  add("statement that is a list", Signed(key, "[]"), "signed statement is not valid JSON");

  for (const Case& c : cases)
    EXPECT_EQ(ProblemOf(VerifyEntry(release, c.report)), c.problem) << c.what;
}

TEST(AttestTest, RepositoryIsASuffixAfterASlash) {
  OpensslKey key;
  RecordEntry report = Signed(key, Bytes(TheStatement()));  // registry.example.com/acme/support
  for (const char* repo : {"support", "acme/support"}) {
    Release r = TheRelease();
    r.repository = repo;
    EXPECT_TRUE(VerifyEntry(r, report)) << repo;
  }
  // Each is refused: "upport" and "cme/support" are not preceded by a slash, "Support" differs in
  // case, and the full repository itself has no slash before it.
  for (const char* repo :
       {"upport", "Support", "cme/support", "registry.example.com/acme/support"}) {
    Release r = TheRelease();
    r.repository = repo;
    EXPECT_EQ(ProblemOf(VerifyEntry(r, report)),
              "signed statement disagrees with the record: repository")
        << repo;
  }
}

TEST(AttestTest, VerifyChecksEveryReport) {
  OpensslKey key;
  Record record{.release = TheRelease()};
  record.reports.push_back(Signed(key, Bytes(TheStatement())));
  // Clearing both statement and signature makes this report "unsigned report" with is_signed
  // false, while its valid key still yields the same fingerprint.
  RecordEntry unsigned_report = record.reports[0];
  unsigned_report.host_name = "edge-2";
  unsigned_report.statement.clear();
  unsigned_report.signature.clear();
  record.reports.push_back(unsigned_report);
  RecordEntry bad_key = record.reports[0];
  // A key that cannot decode leaves the check with no fingerprint and no statement, yet it still
  // counts as signed because statement and signature are present.
  bad_key.public_key = "short";
  record.reports.push_back(bad_key);

  std::vector<EntryCheck> checks = Verify(record);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_TRUE(checks[0].valid);
  EXPECT_TRUE(checks[0].is_signed);
  EXPECT_EQ(checks[0].fingerprint, Fingerprint(key.public_text()));
  ASSERT_TRUE(checks[0].statement);
  EXPECT_EQ(*checks[0].statement, TheStatement());

  EXPECT_FALSE(checks[1].valid);
  EXPECT_FALSE(checks[1].is_signed);
  EXPECT_EQ(checks[1].problem, "unsigned report");
  EXPECT_EQ(checks[1].host_name, "edge-2");
  EXPECT_EQ(checks[1].fingerprint, checks[0].fingerprint);

  EXPECT_FALSE(checks[2].valid);
  EXPECT_EQ(checks[2].problem, "no valid public key recorded for this host");
  EXPECT_EQ(checks[2].fingerprint, "");
  EXPECT_FALSE(checks[2].statement);
  // The expected JSON shows that the empty fingerprint and absent statement are left out of the
  // encoding entirely.
  EXPECT_EQ(base::ToJSON(base::EncodeJson(checks[2]), -1),
            R"({"hostID":"5e0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b","hostName":"edge-lab-01",)"
            R"("signed":true,"valid":false,)"
            R"("problem":"no valid public key recorded for this host"})");
}

TEST(AttestTest, OwnSignaturesVerifyToo) {
  auto pair = crypto::Ed25519Generate();
  ASSERT_TRUE(pair);
  HostKey key{.seed = pair->seed, .public_key = pair->public_key};
  Statement s = TheStatement();
  // A suite outcome is added so the round trip also covers fields the openssl-signed statements
  // leave empty.
  s.suite = SuiteOutcome{.digest = "sha256:" + std::string(64, 'a'),
                         .cases = {{.name = "greets", .passed = true}}};
  auto att = Sign(key, s);
  ASSERT_TRUE(att) << att.error().message();
  RecordEntry report{.host_id = s.host_id,
                     .public_key = EncodePublicKey(key.public_key),
                     .status = s.status,
                     .passed = s.passed,
                     .total = s.total,
                     .code = s.code,
                     .statement = att->statement,
                     .signature = att->signature};
  auto back = VerifyEntry(TheRelease(), report);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(HostKeyTest, LoadsTheSeed) {
  kelto::testing::TempHome home;
  auto pair = crypto::Ed25519Generate();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(WritePrivateJson(HostKeyPath(home.path()),
                               base::Json{{"seed", base::Base64Encode(pair->seed)}}));
  auto key = LoadHostKey(home.path());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->seed, pair->seed);
  EXPECT_EQ(key->public_key, pair->public_key);
  // 32 key bytes encode to 44 base64 characters.
  EXPECT_EQ(EncodePublicKey(key->public_key).size(), 44u);

  struct Case {
    const char* what;
    std::string seed;
  };
  // Wrong lengths, bad characters, the 43-character unpadded form of a valid seed and an empty
  // seed must all be refused alike.
  const Case cases[] = {
      {"31 bytes", base::Base64Encode(std::string(31, 's'))},
      {"33 bytes", base::Base64Encode(std::string(33, 's'))},
      {"not base64", "this is not base64!!"},
      {"unpadded", base::Base64Encode(std::string(32, 's')).substr(0, 43)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WritePrivateJson(HostKeyPath(home.path()), base::Json{{"seed", c.seed}}));
    auto bad = LoadHostKey(home.path());
    EXPECT_EQ(ProblemOf(bad), "invalid fleet host key") << c.what;
  }
  // The private-file rules hold for host.key.
  ASSERT_EQ(::chmod(HostKeyPath(home.path()).c_str(), 0640), 0);
  EXPECT_EQ(ProblemOf(LoadHostKey(home.path())), "fleet state must be a private regular file");
  ASSERT_EQ(::chmod(HostKeyPath(home.path()).c_str(), 0600), 0);
  // Truncated JSON is a state error, distinct from the message for a seed that decodes wrongly.
  WriteTestFile(HostKeyPath(home.path()), "{\"seed\": ");
  EXPECT_EQ(ProblemOf(LoadHostKey(home.path())), "invalid fleet state");
  (void)base::RemoveAll(HostKeyPath(home.path()));
  // With the file removed, the error carries the not-found code rather than only a message.
  auto missing = LoadHostKey(home.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
}

}  // namespace
}  // namespace kelto::fleet
