// fleet: releases of units to enrolled hosts through the fleet control
// service, and their signed records.

#include "cmd/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "unit/remote.h"

namespace kelto::cmd {
namespace {

// The largest record file `fleet verify` reads.
constexpr uint64_t kMaxRecordFile = 256 << 20;

// Text from a record as it may reach a terminal: unchanged when every
// character prints, else quoted with escapes.
std::string Shown(std::string_view text) {
  std::string quoted = base::Quote(text);
  if (quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0)
    return std::string(text);
  return quoted;
}

// The 20-character first column of the record's lines.
std::string Column(std::string_view text) { return base::PadRight(text, 20); }

base::Status Record(Invocation& inv) {
  KELTO_TRY_ASSIGN(fleet::Client client, FleetOrgClient(inv.arg(0)));
  fleet::Record record;
  KELTO_TRY(client.Admin(inv.ctx(), "GET", "releases/" + fleet::PathSegment(inv.arg(1)) + "/record",
                         nullptr, fleet::DecodeInto(&record)));
  if (const std::string& path = inv.String("output"); !path.empty())
    KELTO_TRY(base::WriteFileAtomic(path, base::ToJSON(base::EncodeJson(record), 2) + "\n", 0600));
  return PrintRecord(inv.out(), record);
}

base::Status Verify(Invocation& inv) {
  KELTO_TRY_ASSIGN(std::string text, base::ReadFileLimited(inv.arg(0), kMaxRecordFile));
  fleet::Record record;
  auto doc = base::ParseJSON(text);
  // A record names its release; any other JSON is not one.
  if (!doc || !doc->is_object() || !doc->contains("release") || !(*doc)["release"].is_object() ||
      !base::DecodeJson(*doc, &record))
    return base::Fail("not a fleet release record", base::Code::kInvalid);
  return PrintRecord(inv.out(), record);
}

const Flag kRecordFlags[] = {
    {"-o,--output", FlagKind::kString, "also save the record to this file, for kelto fleet verify"},
};

const Command kFleetChildren[] = {
    {
        .use = "record <registry/org> <release-id>",
        .short_help = "Fetch a release's signed host reports and verify them",
        .args = Args::Exact(2),
        .flags = kRecordFlags,
        .run = Record,
        .signals = Signals::kCancel,
    },
    {
        .use = "verify <record.json>",
        .short_help = "Verify a saved release record without any network access",
        .args = Args::Exact(1),
        .run = Verify,
    },
};

}  // namespace

base::Result<fleet::Client> FleetAdmin(std::string_view reference) {
  KELTO_TRY_ASSIGN(fleet::Client client, fleet::NewClient(reference, ""));
  std::string_view host = reference.substr(0, reference.find('/'));
  client.token = unit::RegistryToken(host);
  if (client.token.empty())
    return base::Fail("sign in with kelto login before managing the fleet",
                      base::Code::kPermission);
  return client;
}

base::Result<fleet::Client> FleetOrgClient(std::string_view text) {
  if (std::count(text.begin(), text.end(), '/') != 1)
    return base::Fail("organization must be registry/organization", base::Code::kInvalid);
  return FleetAdmin(std::string(text) + "/fleet");
}

base::Status PrintSelection(base::Sink& out, const fleet::Selection& s) {
  std::string text =
      fmt::format("  {} model {} ({})\n", Column(""),
                  s.model.empty() ? "none selected" : Shown(s.model), Shown(s.strategy));
  for (const fleet::CandidateResult& c : s.candidates) {
    std::string score = c.total == 0 ? "" : fmt::format("{}/{}", c.passed, c.total);
    std::string speed = c.tok_per_sec == 0 ? "" : fmt::format("{:.1f} tok/s", c.tok_per_sec);
    std::string status = Shown(c.status);
    if (!c.reason.empty()) status += ": " + Shown(c.reason);
    text += fmt::format("  {}   {} {:>7} MB  {}  {}  {}\n", Column(""),
                        base::PadRight(Shown(c.source), 32), c.size_mb, base::PadLeft(score, 5),
                        base::PadLeft(speed, 11), status);
  }
  return out.Write(text);
}

base::Status PrintRecord(base::Sink& out, const fleet::Record& record) {
  const fleet::Release& r = record.release;
  KELTO_TRY(out.Write(fmt::format("Release {}\n  {} {}\n  artifact {}\n  runtime  {}\n\n",
                                  Shown(r.id), Shown(r.repository), Shown(r.channel),
                                  Shown(r.digest), Shown(r.runtime_id))));
  size_t failed = 0;
  for (const fleet::EntryCheck& c : fleet::Verify(record)) {
    std::string text = fmt::format("  {} {}\n", Column(Shown(c.host_name)),
                                   c.valid ? "verified" : "NOT VERIFIED: " + Shown(c.problem));
    if (!c.valid) ++failed;
    if (const auto& s = c.statement) {
      if (s->code == "hardware") {
        text += fmt::format(
            "  {} skipped \u00b7 no candidate model fits this host's memory "
            "\u00b7 signed {}\n",
            Column(""), Shown(s->time));
      } else {
        text += fmt::format("  {} {} \u00b7 {}/{} tests \u00b7 signed {}\n", Column(""),
                            Shown(s->status), s->passed, s->total, Shown(s->time));
      }
      if (s->suite) {
        size_t passed = std::count_if(s->suite->cases.begin(), s->suite->cases.end(),
                                      [](const fleet::CaseOutcome& k) { return k.passed; });
        text += fmt::format("  {} suite {} ({}/{} cases)\n", Column(""), Shown(s->suite->digest),
                            passed, s->suite->cases.size());
      }
    }
    KELTO_TRY(out.Write(text));
    if (c.statement && c.statement->selection)
      KELTO_TRY(PrintSelection(out, *c.statement->selection));
    if (!c.fingerprint.empty())
      KELTO_TRY(out.Write(fmt::format("  {} key {}\n", Column(""), c.fingerprint)));
  }
  if (record.reports.empty()) KELTO_TRY(out.Write("  no host has reported on this release\n"));
  KELTO_TRY(out.Write(
      "\nCompare each key with `kelto fleet status` on that host to confirm it is the host's "
      "own.\n"));
  if (failed > 0)
    return base::Errorf("{} of {} report(s) could not be verified", failed, record.reports.size());
  return base::Ok();
}

extern const Command kFleetCmd{
    .use = "fleet",
    .short_help = "Enroll hosts and manage test-gated agent releases",
    .children = kFleetChildren,
};

}  // namespace kelto::cmd
