/*
 * Loads a host's Ed25519 key, signs release statements with it, and checks the signed reports
 * gathered in a record. Sign serialises a Statement to JSON, signs those exact bytes, and stores
 * both statement and signature as base64. VerifyEntry reverses this: it decodes the recorded
 * public key, statement and signature, checks the signature over the decoded bytes, then decodes
 * the JSON and compares its fields with the release and the record entry. Verify applies
 * VerifyEntry to every report of a record and lets each host ID count once.
 */
#include "fleet/attest.h"

#include <set>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fleet/state.h"

namespace kelto::fleet {
namespace {

struct HostKeyFile {
  std::string seed;

  template <typename V>
  void Fields(V& v) {
    v("seed", seed);
  }
};

// The key bytes of a public-key text, when it holds exactly 32.
std::optional<std::string> PublicKeyBytes(std::string_view text) {
  // Both a text that is not base64 and a key of another length give nullopt.
  auto raw = base::Base64Decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

base::UnexpectedError Problem(std::string_view text) {
  return base::Fail(std::string(text), base::Code::kInvalid);
}

}  // namespace

base::Result<HostKey> LoadHostKey(std::string_view home) {
  HostKeyFile file;
  KELTO_TRY(ReadPrivate(HostKeyPath(home), &file));
  auto seed = base::Base64Decode(file.seed);
  // Only a 32-byte seed is accepted; the public key is derived from it, not stored.
  if (!seed || seed->size() != 32) return Problem("invalid fleet host key");
  KELTO_TRY_ASSIGN(std::string pub, crypto::Ed25519PublicFromSeed(*seed));
  return HostKey{.seed = std::move(*seed), .public_key = std::move(pub)};
}

std::string EncodePublicKey(std::string_view public_key) { return base::Base64Encode(public_key); }

// An invalid key gives "". A 32-byte digest encodes to 44 base64 characters ending in one "=",
// which is stripped, so the result is "SHA256:" and 43 characters.
std::string Fingerprint(std::string_view public_key_text) {
  auto key = PublicKeyBytes(public_key_text);
  if (!key) return "";
  auto sum = crypto::Sha256Raw(*key);
  if (!sum) return "";
  std::string text = base::Base64Encode(*sum);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

base::Result<Attestation> Sign(const HostKey& key, const Statement& statement) {
  // The signature covers these exact bytes, and VerifyEntry checks it against the decoded stored
  // bytes, never a re-encoding, so JSON formatting cannot break verification.
  const std::string bytes = base::ToJSON(base::EncodeJson(statement), -1);
  KELTO_TRY_ASSIGN(std::string sig, crypto::Ed25519Sign(key.seed, bytes));
  return Attestation{.statement = base::Base64Encode(bytes), .signature = base::Base64Encode(sig)};
}

base::Result<Statement> VerifyEntry(const Release& release, const RecordEntry& report) {
  auto key = PublicKeyBytes(report.public_key);
  if (!key) return Problem("no valid public key recorded for this host");
  auto bytes = base::Base64Decode(report.statement);
  if (!bytes) return Problem("statement is not base64");
  auto sig = base::Base64Decode(report.signature);
  if (!sig) return Problem("signature does not match the host's key");
  KELTO_TRY_ASSIGN(bool verified, crypto::Ed25519Verify(*key, *bytes, *sig));
  if (!verified) return Problem("signature does not match the host's key");

  Statement s;
  auto doc = base::ParseJSON(*bytes);
  // The JSON is parsed only after the signature holds, so only signed content is ever decoded.
  if (!doc || !base::DecodeJson(*doc, &s)) return Problem("signed statement is not valid JSON");

  std::vector<std::string> differ;
  if (s.type != kStatementType) differ.push_back("type");
  if (s.host_id != report.host_id) differ.push_back("host");
  if (s.release_id != release.id) differ.push_back("release");
  if (s.digest != release.digest) differ.push_back("digest");
  if (s.runtime_id != release.runtime_id) differ.push_back("runtime");
  if (s.channel != release.channel) differ.push_back("channel");
  // A suffix match on "/" plus the release's repository: "registry/team/app" fits "team/app", but
  // "registry/steam/app" does not.
  if (!s.repository.ends_with("/" + release.repository)) differ.push_back("repository");
  if (s.status != report.status || s.passed != report.passed || s.total != report.total ||
      s.code != report.code)
    differ.push_back("result");
  if (!differ.empty())
    return Problem("signed statement disagrees with the record: " + base::Join(differ, ", "));
  return s;
}

std::vector<EntryCheck> Verify(const Record& record) {
  std::vector<EntryCheck> checks;
  checks.reserve(record.reports.size());
  std::set<std::string> verified;  // the host IDs of the reports verified so far
  for (const RecordEntry& r : record.reports) {
    EntryCheck c{
        .host_id = r.host_id, .host_name = r.host_name, .fingerprint = Fingerprint(r.public_key)};
    // Either field present marks the report signed; one without the other then fails in
    // VerifyEntry.
    c.is_signed = !r.statement.empty() || !r.signature.empty();
    if (!c.is_signed) {
      c.problem = "unsigned report";
    } else if (auto s = VerifyEntry(record.release, r); !s) {
      c.problem = s.error().message();
    } else if (!verified.insert(r.host_id).second) {
      // One host counts once, whatever name its report comes under.
      c.problem = std::string(kErrSecondReport);
    } else {
      c.valid = true;
      c.statement = std::move(*s);
    }
    checks.push_back(std::move(c));
  }
  return checks;
}

}  // namespace kelto::fleet
