#pragma once

// Signed release records. Every enrolled host holds an Ed25519 key
// (<home>/fleet/host.key: {"seed": standard base64 of the 32-byte seed}).
// When it reports on a release it signs a Statement of exactly what it
// tested; the control service keeps each host's report, with the public
// key the host enrolled with, in the release's Record. Verify checks every
// report offline: the signature over the statement's exact bytes (never a
// re-encoding) under the public key recorded beside it, then the statement
// against the record field by field.
//
// Verification proves only that a report matches the key recorded beside
// it in the same record; whether that key is the host's own is for the
// operator to compare (`kelto fleet status` on the host shows it).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "fleet/records.h"

namespace kelto::fleet {

// The type tag of a statement.
inline constexpr std::string_view kStatementType = "keltovan-spec/fleet-evaluation/v1";

// What a host signs.
struct Statement {
  std::string type;        // kStatementType
  std::string host_id;     // the signing host
  std::string repository;  // its enrolled fleet reference registry/organization/repository
  std::string channel;     // the release's channel
  std::string release_id;
  std::string digest;      // the artifact digest tested
  std::string runtime_id;  // the pinned runtime used
  std::string status;      // the host's status for the release
  int64_t passed = 0;
  int64_t total = 0;
  std::string code;  // the outcome code
  std::optional<SuiteOutcome> suite;
  std::optional<Selection> selection;
  std::string time;  // when the host signed (RFC 3339, UTC)

  template <typename V>
  void Fields(V& v) {
    v("type", type);
    v("hostID", host_id);
    v("repository", repository);
    v("channel", channel);
    v("releaseID", release_id);
    v("digest", digest);
    v("runtimeID", runtime_id);
    v("status", status);
    v("passed", passed);
    v("total", total);
    v("code", code);
    v("suite", suite, base::kOmitEmpty);
    v("selection", selection, base::kOmitEmpty);
    v("time", time);
  }
  bool operator==(const Statement&) const = default;
};

// One host's report as the service keeps it.
struct RecordEntry {
  std::string host_id;
  std::string host_name;
  std::string public_key;  // the host's public-key text as enrolled
  std::string status;
  int64_t passed = 0;
  int64_t total = 0;
  std::string code;
  std::string updated_at;  // when the service last updated the report
  std::string statement;   // the signed statement's JSON bytes, standard base64
  std::string signature;   // the 64-byte signature, standard base64

  template <typename V>
  void Fields(V& v) {
    v("hostID", host_id);
    v("hostName", host_name);
    v("publicKey", public_key, base::kOmitEmpty);
    v("status", status);
    v("passed", passed);
    v("total", total);
    v("code", code);
    v("updatedAt", updated_at);
    v("statement", statement, base::kOmitEmpty);
    v("signature", signature, base::kOmitEmpty);
  }
  bool operator==(const RecordEntry&) const = default;
};

// A release and its host reports.
struct Record {
  Release release;
  base::List<RecordEntry> reports;

  template <typename V>
  void Fields(V& v) {
    v("release", release);
    v("reports", reports);
  }
  bool operator==(const Record&) const = default;
};

// The verdict on one report.
struct EntryCheck {
  std::string host_id;
  std::string host_name;
  std::string fingerprint;             // of the recorded public key; empty when it is not valid
  bool is_signed = false;              // the report carries a statement or a signature
  bool valid = false;                  // the signature verified and the statement agrees
  std::string problem;                 // why it is not valid
  std::optional<Statement> statement;  // the verified statement, only when valid

  template <typename V>
  void Fields(V& v) {
    v("hostID", host_id);
    v("hostName", host_name);
    v("fingerprint", fingerprint, base::kOmitEmpty);
    v("signed", is_signed);
    v("valid", valid);
    v("problem", problem, base::kOmitEmpty);
    v("statement", statement, base::kOmitEmpty);
  }
  bool operator==(const EntryCheck&) const = default;
};

// A host's signing key: the seed it was derived from and its public half.
struct HostKey {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
};

// <home>/fleet/host.key, read as a private fleet file (its errors as
// ReadPrivate gives them); a seed that is not standard base64 of exactly 32
// bytes gives "invalid fleet host key".
base::Result<HostKey> LoadHostKey(std::string_view home);

// The public-key text: standard base64 with padding of the 32 key bytes.
std::string EncodePublicKey(std::string_view public_key);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key that
// the public-key text holds; "" when the text is not standard base64 of
// exactly 32 bytes.
std::string Fingerprint(std::string_view public_key_text);

// Signs the statement's compact JSON bytes; gives the statement and the
// signature as a report carries them.
base::Result<Attestation> Sign(const HostKey& key, const Statement& statement);

// Checks one report against its release; the first failure ends it:
//   "no valid public key recorded for this host"
//   "statement is not base64"
//   "signature does not match the host's key" (not base64, or not verifying)
//   "signed statement is not valid JSON"
//   "signed statement disagrees with the record: <names>", the names of
//     every disagreement in this order: type, host, release, digest,
//     runtime, channel, repository (the statement's reference must end with
//     "/" and the release's repository), result (status, passed, total or
//     code). Every comparison is exact.
// Gives the statement when everything agrees.
base::Result<Statement> VerifyEntry(const Release& release, const RecordEntry& report);

// The problem of a report that verifies but whose host ID an earlier
// verified report of the record carries (under any name): one host counts
// once.
inline constexpr std::string_view kErrSecondReport =
    "a second report of the same host ID; only its first report counts";

// One check per report, in report order. A report with neither statement
// nor signature is "unsigned report"; one that verifies but whose host ID
// an earlier verified report carries is kErrSecondReport.
std::vector<EntryCheck> Verify(const Record& record);

}  // namespace kelto::fleet
