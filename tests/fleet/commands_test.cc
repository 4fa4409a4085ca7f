// `kelto fleet record` against the fleet service stand-in, and `kelto fleet
// verify` of saved records: the printed report, the closing count, and
// files that are not records.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/attest.h"
#include "fleet/client.h"
#include "fleet_testing.h"
#include "testing/output_targets.h"
#include "testing/registry_peer.h"
#include "testing/testing.h"

namespace kelto::fleet {
namespace {

using kelto::testing::ReadTestFile;
using kelto::testing::RunKelto;
using kelto::testing::WriteTestFile;
using testing::kOperatorPassword;
using testing::ModeOf;

// Tests the fleet verify and fleet record commands by running the kelto command line and checking
// its stdout, stderr and exit status. The verify tests load the sample record from the test data,
// edit it as JSON, write it into a temporary home and verify it offline. FleetRecordTest starts a
// registry and a fleet service, then enrolls a host with a fresh Ed25519 key and publishes a
// release. The host checks in to receive that release and reports on it with a signed statement,
// and record then fetches the release's record from the service. TestData joins the build's
// KELTO_TEST_DATA root with the testdata directory.
std::string TestData(const std::string& name) {
  return std::string(KELTO_TEST_DATA) + "/testdata/" + name;
}

// A parse failure fails the test but still returns an empty Json, so the caller can go on.
base::Json OkRecord() {
  auto doc = base::ParseJSON(ReadTestFile(TestData("record-ok.json")));
  EXPECT_TRUE(doc);
  return doc ? *doc : base::Json();
}

kelto::testing::CmdResult Verify(const std::string& path) {
  return RunKelto({"fleet", "verify", path});
}

TEST(FleetVerifyTest, PrintsTheRecord) {
  // The output must equal the golden file exactly, with nothing on stderr and status 0.
  auto r = Verify(TestData("record-ok.json"));
  EXPECT_EQ(r.out, ReadTestFile(TestData("record-ok.golden")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(FleetVerifyTest, UnverifiedReportsAreCountedAfterTheReport) {
  kelto::testing::TempHome tmp;
  base::Json doc = OkRecord();
  // With both statement and signature gone, the second report is unsigned but still shows its key
  // line. The failure count goes to stderr after the full report, and the status is 1.
  doc["reports"][1].erase("statement");
  doc["reports"][1].erase("signature");
  WriteTestFile(tmp.Join("r.json"), base::ToJSON(doc, 2));
  auto r = Verify(tmp.Join("r.json"));
  EXPECT_NE(r.out.find("  edge-lab-01          verified\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  edge-kiosk-07        NOT VERIFIED: unsigned report\n"
                       "                       key SHA256:"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("to confirm it is the host's own.\n")) << r.out;
  EXPECT_EQ(r.err, "kelto: 1 of 2 report(s) could not be verified\n");
  EXPECT_EQ(r.status, 1);
}

TEST(FleetVerifyTest, OneHostCountsOnce) {
  kelto::testing::TempHome tmp;
  base::Json doc = OkRecord();
  // The first host's signed report again, under another name.
  base::Json copy = doc["reports"][0];
  // Only the name changes; the host ID, key and signature stay those of the first report. The copy
  // is therefore a second report of one host, and with three reports and one rejected the count
  // reads 1 of 3.
  copy["hostName"] = "edge-lab-02";
  doc["reports"].push_back(copy);
  WriteTestFile(tmp.Join("r.json"), base::ToJSON(doc, 2));
  auto r = Verify(tmp.Join("r.json"));
  EXPECT_NE(r.out.find("  edge-lab-01          verified\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  edge-lab-02          NOT VERIFIED: a second report of the same host "
                       "ID; only its first report counts\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "kelto: 1 of 3 report(s) could not be verified\n");
  EXPECT_EQ(r.status, 1);
}

TEST(FleetVerifyTest, NoReports) {
  kelto::testing::TempHome tmp;
  base::Json doc = OkRecord();
  // A null reports field reads as no reports. The output holds the release header, a line saying
  // no host has reported, and the closing hint, with status 0 since nothing failed.
  doc["reports"] = nullptr;
  WriteTestFile(tmp.Join("r.json"), base::ToJSON(doc, 2));
  auto r = Verify(tmp.Join("r.json"));
  EXPECT_EQ(r.out,
            "Release 0a1b2c3d-1111-4222-8333-444455556666\n"
            "  support production\n"
            "  artifact sha256:4f1c9d2b7e6a5038c1d2e3f405162738495a6b7c8d9e0f1a2b3c4d5e6f708192\n"
            "  runtime  llama.cpp/b4600-cpu/linux/amd64/"
            "9a8b7c6d5e4f30211f2e3d4c5b6a79881726354453627180a9b8c7d6e5f40312\n"
            "\n"
            "  no host has reported on this release\n"
            "\n"
            "Compare each key with `kelto fleet status` on that host to confirm it is the host's "
            "own.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(FleetVerifyTest, FilesThatAreNotRecords) {
  kelto::testing::TempHome tmp;
  // Each text fails in the same way: not JSON, not an object, a missing or non-object release,
  // reports that are not an array, a report field of the wrong type, or a release ID that is
  // missing, not a string or empty. Nothing reaches stdout.
  const char* texts[] = {
      "not json",
      "",
      "[]",
      "\"release\"",
      R"({"a": 1})",
      R"({"release": "x"})",
      R"({"release": {}, "reports": "x"})",
      R"({"release": {}, "reports": [{"passed": "three"}]})",
      R"({"release": {"id": 7}})",
      // A release without its ID names nothing.
      R"({"release": {}})",
      R"({"release": {"id": ""}, "reports": []})",
  };
  for (const char* text : texts) {
    WriteTestFile(tmp.Join("r.json"), text);
    auto r = Verify(tmp.Join("r.json"));
    EXPECT_EQ(r.err, "kelto: not a fleet release record\n") << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_EQ(r.status, 1) << text;
  }
  // A missing file reports the open error together with its path.
  auto missing = Verify(tmp.Join("missing.json"));
  EXPECT_EQ(missing.err,
            "kelto: open " + tmp.Join("missing.json") + ": no such file or directory\n");
  // Without the path argument, the command fails on its argument count before reading anything.
  auto count = RunKelto({"fleet", "verify"});
  EXPECT_EQ(count.status, 1);
  EXPECT_NE(count.err.find("accepts 1 arg(s), received 0"), std::string::npos) << count.err;
}

TEST(FleetVerifyTest, HundredThousandJunkReports) {
  kelto::testing::TempHome tmp;
  base::Json doc = OkRecord();
  base::Json reports = base::Json::array();
  // The junk values mix control characters, bytes that are not valid UTF-8, an empty string, a
  // newline and a string of 300 slashes.
  const std::string junk[] = {"\x1b[2K\rfake verified", "A===",   "\xff\xfe", "", "a\nb",
                              std::string(300, '/'),    "\u202e", "SGVsbG8="};
  for (int i = 0; i < 100000; ++i) {
    // j(k) rotates through the eight values, so the fields of one report get different values, and
    // over all reports each value lands in every field; passed counts up while total goes
    // negative.
    auto j = [&](int k) { return junk[(i + k) % 8]; };
    reports.push_back({{"hostID", j(0)},
                       {"hostName", j(1)},
                       {"publicKey", j(2)},
                       {"status", j(3)},
                       {"passed", i},
                       {"total", -i},
                       {"code", j(4)},
                       {"updatedAt", j(5)},
                       {"statement", j(6)},
                       {"signature", j(7)}});
  }
  doc["reports"] = reports;
  WriteTestFile(tmp.Join("r.json"), base::ToJSON(doc, -1));
  auto r = Verify(tmp.Join("r.json"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelto: 100000 of 100000 report(s) could not be verified\n");
  // No escape byte may reach the output, and the control-laden name must not start a line that
  // looks verified; it is printed quoted, with its escapes spelled out.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "control characters reach the terminal";
  EXPECT_EQ(r.out.find("\n  fake verified"), std::string::npos);
  EXPECT_NE(r.out.find("  \"\\x1b[2K\\rfake verified\" NOT VERIFIED: "), std::string::npos);
  // The header, one line a report (no key is valid), the closing text.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5 + 100000 + 2);
}

// A stand-in service with a release of acme/support and one host that
// reported on it with a statement signed by its own key.
class FleetRecordTest : public ::testing::Test {
 protected:
  // The release must be published before the host's first checkin so that this checkin hands it
  // out. The host then signs a statement binding its ID, the service reference, the channel and
  // the release's ID, digest and runtime. It sends that statement with a matching evaluation in a
  // second checkin.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    ASSERT_TRUE(service_.ok());
    auto pair = crypto::Ed25519Generate();
    ASSERT_TRUE(pair);
    key_ = HostKey{.seed = pair->seed, .public_key = pair->public_key};
    base::Json enroll = {{"org", "acme"},
                         {"name", "edge-lab-01"},
                         {"channel", "production"},
                         {"repository", "support"},
                         {"publicKey", EncodePublicKey(key_.public_key)}};
    auto enrolled = base::ParseJSON(service_.Control("hosts", base::ToJSON(enroll, -1)));
    ASSERT_TRUE(enrolled);
    const std::string reference = service_.Host() + "/acme/support";
    auto op = NewClient(reference, kOperatorPassword);
    ASSERT_TRUE(op);
    base::Json publish = {{"canaryCount", 1},
                          {"channel", "production"},
                          {"digest", "sha256:" + std::string(64, 'd')},
                          {"repository", "support"},
                          {"runtimeID", "llama.cpp/b4600/linux/amd64/" + std::string(64, 'e')}};
    ASSERT_TRUE(op->Admin(*ctx_, "POST", "releases", &publish, {}));

    auto host = NewClient(reference, (*enrolled)["token"].get<std::string>());
    ASSERT_TRUE(host);
    Desired desired;
    ASSERT_TRUE(host->Checkin(*ctx_, Checkin{}, &desired));
    ASSERT_TRUE(desired.release);
    release_ = *desired.release;
    Statement s{.type = std::string(kStatementType),
                .host_id = (*enrolled)["hostID"].get<std::string>(),
                .repository = reference,
                .channel = release_.channel,
                .release_id = release_.id,
                .digest = release_.digest,
                .runtime_id = release_.runtime_id,
                .status = "passed",
                .passed = 2,
                .total = 2,
                .code = "ok",
                .time = "2025-03-01T10:04:05Z"};
    auto att = Sign(key_, s);
    ASSERT_TRUE(att);
    Checkin report{.current_release_id = release_.id,
                   .report = Evaluation{.release_id = release_.id,
                                        .status = "passed",
                                        .passed = 2,
                                        .total = 2,
                                        .code = "ok"},
                   .attestation = *att};
    ASSERT_TRUE(host->Checkin(*ctx_, report, &desired));
  }

  // Runs record against the service's loopback address for org acme, with the home inside the temp
  // directory. The password variable is set only when non-empty, so an empty password runs as a
  // user who is not signed in.
  kelto::testing::CmdResult Record(const std::vector<std::string>& extra,
                                   const std::string& password = kOperatorPassword) {
    std::vector<std::string> args = {"fleet", "record",
                                     "127.0.0.1:" + std::to_string(service_.port()) + "/acme"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"KELTOVAN_HOME", tmp_.Join("home")}};
    if (!password.empty()) env["KELTOVAN_REGISTRY_PASSWORD"] = password;
    return RunKelto(args, kelto::testing::WithoutRegistryEnv(env));
  }

  // registry_ must stay above service_, because service_ is built from registry_.Host() and
  // members are constructed in declaration order.
  base::ContextPtr ctx_ = base::Context::Background();
  kelto::testing::TempHome tmp_;
  kelto::testing::DockerRegistry registry_;
  kelto::testing::FleetService service_{registry_.Host(), kOperatorPassword};
  HostKey key_;
  Release release_;
};

TEST_F(FleetRecordTest, FetchesSavesAndVerifiesOffline) {
  const std::string saved = tmp_.Join("r.json");
  // The report line shows the status, the test counts and the statement time, followed by the
  // fingerprint of the host's own key.
  auto r = Record({release_.id, "-o", saved});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Release " + release_.id + "\n  support production\n")) << r.out;
  EXPECT_NE(r.out.find("  edge-lab-01          verified\n"
                       "                       passed \u00b7 2/2 tests \u00b7 signed "
                       "2025-03-01T10:04:05Z\n"
                       "                       key " +
                       Fingerprint(EncodePublicKey(key_.public_key)) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ModeOf(saved), 0600u);

  // An existing file is replaced, private.
  WriteTestFile(tmp_.Join("old.json"), "old contents that are longer than a record could be");
  // The old file is readable by others and longer than a record. Afterwards it holds exactly the
  // record, with nothing of the old text left, and its mode is 0600.
  ASSERT_EQ(::chmod(tmp_.Join("old.json").c_str(), 0644), 0);
  auto again = Record({release_.id, "--output", tmp_.Join("old.json")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadTestFile(tmp_.Join("old.json")), ReadTestFile(saved));
  EXPECT_EQ(ModeOf(tmp_.Join("old.json")), 0600u);

  // With the service stopped, the saved file verifies on its own and prints the same report as the
  // online run.
  service_.Stop();
  auto offline = Verify(saved);
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, r.out);
}

// -o naming a device, a FIFO someone reads or a link: written through,
// never replaced.
TEST_F(FleetRecordTest, SavesIntoDevicesPipesAndLinks) {
  // n gives each target its own path in the temp directory.
  int n = 0;
  for (auto target : kelto::testing::kOutputTargets) {
    // Making a character device needs mknod as root, so that target is skipped otherwise.
    if (target == kelto::testing::OutputTarget::kCharDevice && !kelto::testing::CanMakeDevices()) {
      std::cout << "[  SKIPPED ] record -o into a character device: mknod needs root\n";
      continue;
    }
    EXPECT_TRUE(kelto::testing::WritesInto(
        target, tmp_.Join("case" + std::to_string(n++)),
        [&](const std::string& out) {
          return Record({release_.id, "-o", out});
        },
        [](std::string_view b) { return b.starts_with("{\n  \"release\": {"); }))
        << kelto::testing::Name(target);
  }
}

TEST_F(FleetRecordTest, RecordOfAnotherReleaseIsRefused) {
  // The service answers with a well-signed record, of another release.
  base::Json record = {{"release", base::EncodeJson(release_)}, {"reports", base::Json::array()}};
  // Only the ID differs from the requested release. The refusal keys on it, and the refused record
  // is not written to the output path.
  record["release"]["id"] = "0a1b2c3d-0000-4000-8000-00000000000b";
  service_.Control("fault", base::ToJSON(base::Json{{"body", base::ToJSON(record, -1)}}, -1));
  const std::string saved = tmp_.Join("r.json");
  auto r = Record({release_.id, "-o", saved});
  EXPECT_EQ(r.err,
            "kelto: the fleet service answered with the record of release "
            "0a1b2c3d-0000-4000-8000-00000000000b, not of " +
                release_.id + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(base::Exists(saved));
}

TEST_F(FleetRecordTest, RefusalsBeforeAnyRequest) {
  // The later Log call may add only the line for this GET of the log, so neither refusal may send
  // any request.
  const std::string before = service_.Log();
  auto no_login = Record({release_.id}, "");
  EXPECT_EQ(no_login.err, "kelto: sign in with kelto login before managing the fleet\n");
  EXPECT_EQ(no_login.status, 1);
  // These run without the helper's home and password, yet the organization shape is refused: a
  // bare host or a reference that also names a repository.
  for (const char* org : {"127.0.0.1", "127.0.0.1/acme/support"}) {
    auto bad = RunKelto({"fleet", "record", org, release_.id});
    EXPECT_EQ(bad.err, "kelto: organization must be registry/organization\n") << org;
  }
  EXPECT_EQ(service_.Log(), before + "GET /_test/log -\n");
}

TEST_F(FleetRecordTest, UnknownReleaseAndHostileIDs) {
  // An ID the service does not know gives 404.
  auto unknown = Record({"0a1b2c3d-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.err, "kelto: fleet request failed (HTTP 404)\n");
  // The hostile ID is percent-encoded into one segment, so it reaches the record route as
  // ..%2F..%2Fstatus rather than the status endpoint.
  auto hostile = Record({"../../status"});
  EXPECT_EQ(hostile.err, "kelto: fleet request failed (HTTP 404)\n");
  EXPECT_NE(service_.Log().find("GET /v1/fleet/acme/releases/..%2F..%2Fstatus/record basic:fleet"),
            std::string::npos)
      << service_.Log();
}

}  // namespace
}  // namespace kelto::fleet
