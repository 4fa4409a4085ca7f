/*
 * Validates and queries a hub catalog. Parse caps the size, strictly decodes one JSON value,
 * rejects trailing non-space data, then runs Catalog::Validate. Validate gathers every problem
 * from App::Problems, Release::Problems and the schema-dependent rules into a single error. The
 * lookups work on a parsed catalog, and CompareVersions orders semantic versions so that Latest
 * can pick the highest published release. CheckURL accepts ordinary https links, and mailto when
 * allowed. CheckDownloadURL also demands a plain https URL on an official host. The fixed patterns
 * come from one shared Patterns object built on first use.
 */
#include "hub/catalog.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/json_fields.h"
#include "base/strings.h"
#include "hub/json_value.h"
#include "hub/url.h"
#include "kelto/hub_settings.h"

namespace kelto::hub {
namespace {

// The fixed patterns, each matched against a whole text. Built once, on
// first use; RE2 objects are safe to share between threads.
struct Patterns {
  // "ollama:", then a name of one or more slash-separated segments, then ":" and a tag of at most
  // 128 characters; for example "ollama:library/llama3:8b" matches.
  RE2 ollama_source{
      "ollama:[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)*"
      ":[A-Za-z0-9][A-Za-z0-9._-]{0,127}"};
  // "hf:" with org and repo of at most 96 characters each, "@" and a 40-hex commit, then any
  // number of folders and a file name ending ".gguf".
  RE2 hf_source{
      "hf:[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}@[0-9a-f]{40}"
      "/([A-Za-z0-9][A-Za-z0-9._-]{0,127}/)*[A-Za-z0-9][A-Za-z0-9._-]{0,127}\\.gguf"};
  // Publisher of 1-39 characters, "/", and a slug of 1-63 characters; each starts with a lowercase
  // letter or digit.
  RE2 app_id{"[a-z0-9][a-z0-9-]{0,38}/[a-z0-9][a-z0-9-]{0,62}"};
  // Two to 24 characters, so a one-letter category fails.
  RE2 category{"[a-z0-9][a-z0-9-]{1,23}"};
  RE2 license{"[A-Za-z0-9.+-]+( (AND|OR|WITH) [A-Za-z0-9.+-]+)*"};
  // major.minor.patch with no leading zeros and an optional "-" pre-release; a "+" build suffix
  // never matches.
  RE2 version{"(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?"};
  RE2 digest{"sha256:[0-9a-f]{64}"};
  RE2 date{"[0-9]{4}-[0-9]{2}-[0-9]{2}"};
  RE2 secret_name{"[A-Z][A-Z0-9_]{0,63}"};
  RE2 unit_ref{"[a-z0-9][a-z0-9._-]{0,62}:[A-Za-z0-9][A-Za-z0-9.+-]{0,63}"};
};

const Patterns& P() {
  // Allocated once and never deleted, so the reference stays valid for the whole program; the
  // function-local static is initialised once even when several threads call this at the same
  // time.
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// FullMatch anchors both ends, so a pattern found only inside the text does not count.
bool Full(std::string_view text, const RE2& re) { return RE2::FullMatch(text, re); }

constexpr std::string_view kKnownCapabilities[] = {"network", "storage", "documents"};
constexpr int64_t kMinSchema = 2;
constexpr int64_t kMaxSchema = 4;

// Compares text content, not pointers, against each host in the list.
bool Contains(std::span<const char* const> list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return s == x; });
}

// The numbers and pre-release of a semantic version.
struct Semver {
  std::string_view major, minor, patch, pre;  // pre includes its "-"
};

// Gives nullopt for anything that is not semantic. The pattern guarantees two dots before the
// first dash, and the number parts contain no dash. So "1.10.0-rc.1" splits into "1", "10", "0"
// and "-rc.1", even though the pre-release has dots of its own.
std::optional<Semver> SplitSemver(std::string_view v) {
  if (!Full(v, P().version)) return std::nullopt;
  Semver s;
  size_t dash = v.find('-');
  s.pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash);
  std::string_view core = v.substr(0, dash);
  size_t d1 = core.find('.');
  size_t d2 = core.find('.', d1 + 1);
  s.major = core.substr(0, d1);
  s.minor = core.substr(d1 + 1, d2 - d1 - 1);
  s.patch = core.substr(d2 + 1);
  return s;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Decimal numbers without leading zeros, of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros, the longer digit string is the larger number, and strings of equal
  // length compare as text. So "9" < "10" by length, and "12" < "19" by character; there is no
  // integer overflow for long numbers.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

// ---------------------------------------------------------------- model

bool Model::IsOllama() const { return source.starts_with("ollama:"); }

// A source that is not Ollama is returned unchanged.
std::string Model::OllamaRef() const {
  return IsOllama() ? source.substr(std::string_view("ollama:").size()) : source;
}

std::string Model::PullCommand() const { return "ollama pull " + OllamaRef(); }

std::string Model::Origin() const { return IsOllama() ? "Ollama" : "Hugging Face"; }

// ---------------------------------------------------------------- rules

bool Release::Installable() const { return status == "published" || status == "deprecated"; }

// Collects every problem instead of stopping at the first; an empty result means the release
// passes. Drafts are excused from the required published date, unitRef, source, model and positive
// RAM, but any field they do give is still checked.
std::vector<std::string> Release::Problems() const {
  std::vector<std::string> out;
  bool draft = status == "draft";
  if (status != "draft" && status != "published" && status != "deprecated" && status != "revoked")
    out.push_back(fmt::format("status {} must be draft, published, deprecated or revoked",
                              base::Quote(status)));
  if (!published.empty() && !Full(published, P().date))
    out.emplace_back("published must be YYYY-MM-DD");
  if (!draft && published.empty()) out.emplace_back("published date is required");
  if (changelog.size() > 2000) out.emplace_back("changelog is longer than 2000 characters");
  // given() tells an absent list from one that is present but empty; only absence is refused.
  if (!capabilities.given() || !secrets.given())
    out.emplace_back("capabilities and secrets must be listed, even when empty");
  for (const auto& c : capabilities) {
    if (std::find(std::begin(kKnownCapabilities), std::end(kKnownCapabilities), c) ==
        std::end(kKnownCapabilities))
      out.push_back(
          fmt::format("capability {} is not one of network, storage, documents", base::Quote(c)));
  }
  for (const auto& s : secrets) {
    if (!Full(s, P().secret_name))
      out.push_back(
          fmt::format("secret {} must be an UPPER_SNAKE name, never a value", base::Quote(s)));
  }
  if (!unit_ref.empty() && !Full(unit_ref, P().unit_ref))
    out.emplace_back("unitRef must be name:version");
  if (!draft && unit_ref.empty()) out.emplace_back("unitRef is required");
  if (source) {
    if (auto st = CheckDownloadURL(source->url); !st)
      out.push_back("source url: " + st.error().message());
    if (!Full(source->digest, P().digest))
      out.emplace_back("source digest must be sha256:<64 hex>");
    if (source->bytes < 1 || source->bytes > kMaxSourceBytes)
      out.push_back(fmt::format("source bytes must be between 1 and {}", kMaxSourceBytes));
  }
  if (!draft && !source) out.emplace_back("source is required");
  // Negative sizes are always refused; zero passes only for a draft.
  if (recommended_ram_bytes < 0 || (recommended_ram_bytes == 0 && !draft))
    out.emplace_back("recommendedRamBytes must be a measured, positive size");
  if (model) {
    if (model->name.empty() || !Full(model->license, P().license))
      out.emplace_back("model needs a name and an SPDX license");
    if (!Full(model->digest, P().digest)) out.emplace_back("model digest must be sha256:<64 hex>");
    // The Hugging Face form is tried only when the Ollama form fails, and a source matching
    // neither gets a single message.
    bool ollama = Full(model->source, P().ollama_source);
    bool hf = !ollama && Full(model->source, P().hf_source);
    if (!ollama && !hf)
      out.emplace_back(
          "model source must be ollama:<name>:<tag> or hf:<org>/<repo>@<40-hex commit>/<file>.gguf;"
          " Hub apps never carry model weights");
    // Only a Hugging Face model must state a positive size; an Ollama model may give 0.
    if (hf && model->bytes < 1) out.emplace_back("a Hugging Face model needs its size in bytes");
    if (model->bytes < 0) out.emplace_back("model bytes must not be negative");
  }
  if (!draft && !model) out.emplace_back("model is required");
  if (sample && (sample->command.empty() || sample->output.empty() ||
                 sample->command.size() + sample->input.size() + sample->output.size() > 8000))
    out.emplace_back("sample needs a command and output, together under 8000 characters");
  if (evaluation) {
    const Evaluation& e = *evaluation;
    // For example, total 10 with passed 7 passes, while total 0, or passed 11 of 10, is refused.
    if (e.suite.empty() || e.total < 1 || e.passed < 0 || e.passed > e.total || e.backend.empty() ||
        e.device.empty())
      out.emplace_back("evaluation needs suite, backend, device and 0 <= passed <= total > 0");
    if (e.min_passed < 0 || e.min_passed > e.total)
      out.emplace_back("evaluation minPassed must be between 0 and total");
    // A failed list that is given must have exactly total - passed entries: 7 of 10 passed needs
    // 3.
    if (e.failed.given() && static_cast<int64_t>(e.failed.size()) != e.total - e.passed)
      out.push_back(fmt::format("evaluation lists {} failed cases, but {} of {} passed",
                                e.failed.size(), e.passed, e.total));
  }
  return out;
}

std::vector<std::string> App::Problems() const {
  std::vector<std::string> out;
  // The publisher is compared with the id prefix only when the id matches, because only then is
  // there exactly one "/" to split at.
  if (!Full(id, P().app_id)) {
    out.push_back(fmt::format(
        "id {} must be publisher/slug in lowercase letters, digits and hyphens", base::Quote(id)));
  } else {
    std::string prefix = id.substr(0, id.find('/'));
    if (publisher != prefix)
      out.push_back(fmt::format("publisher {} must match the id prefix {}", base::Quote(publisher),
                                base::Quote(prefix)));
  }
  // Lengths are the trimmed size in bytes, so surrounding spaces alone do not make a name valid.
  size_t name_len = base::TrimSpace(name).size();
  if (name_len < 1 || name_len > 60) out.emplace_back("name must be 1-60 characters");
  size_t summary_len = base::TrimSpace(summary).size();
  if (summary_len < 1 || summary_len > 200) out.emplace_back("summary must be 1-200 characters");
  if (description.size() > 4000) out.emplace_back("description is longer than 4000 characters");
  if (categories.empty() || categories.size() > 5) out.emplace_back("1-5 categories are required");
  for (const auto& c : categories) {
    if (!Full(c, P().category))
      out.push_back(fmt::format("category {} is not a lowercase slug", base::Quote(c)));
  }
  if (!Full(license, P().license))
    out.push_back(fmt::format("license {} is not an SPDX expression", base::Quote(license)));
  if (auto st = CheckURL(source_url, Mail::kRefused); !st)
    out.push_back("sourceUrl: " + st.error().message());
  if (!support_url.empty()) {
    if (auto st = CheckURL(support_url, Mail::kAllowed); !st)
      out.push_back("supportUrl: " + st.error().message());
  }
  if (releases.empty()) out.emplace_back("at least one release is required");
  // Holds views into the releases' own version strings, which outlive this const call.
  std::set<std::string_view> seen;
  for (const auto& r : releases) {
    std::string label = "release " + r.version;
    if (!Full(r.version, P().version)) out.push_back(label + ": version must be semantic (1.2.3)");
    // A duplicate is reported, but that release's own problems are still checked and listed.
    if (!seen.insert(r.version).second) out.push_back(label + ": duplicate version");
    for (const auto& problem : r.Problems()) out.push_back(label + ": " + problem);
  }
  return out;
}

base::Status Catalog::Validate() const {
  std::vector<std::string> lines;
  // Only schema 2 through 4 is read. Below 3, only Ollama models are allowed and there are no
  // evaluation gates; below 4, there is no documents capability. Drafts are refused at every
  // schema.
  if (schema_version < kMinSchema || schema_version > kMaxSchema)
    lines.push_back(fmt::format(
        "schemaVersion {} is not supported (this client reads {} to {}); update KeltoVan",
        schema_version, kMinSchema, kMaxSchema));
  if (sequence <= 0) lines.emplace_back("sequence must be positive");
  std::set<std::string_view> ids;
  for (const auto& app : apps) {
    // A duplicate id is reported, but that app is still checked in full.
    if (!ids.insert(app.id).second) lines.push_back("duplicate app id " + app.id);
    for (const auto& problem : app.Problems()) lines.push_back(app.id + ": " + problem);
    auto release_line = [&](const Release& r, std::string_view text) {
      lines.push_back(fmt::format("{}@{}{}", app.id, r.version, text));
    };
    for (const auto& r : app.releases) {
      if (schema_version < 3 && r.model && !r.model->IsOllama())
        release_line(r, ": a schema 2 catalog lists only Ollama models");
      if (schema_version < 3 && r.evaluation &&
          (r.evaluation->min_passed != 0 || r.evaluation->required.given() ||
           r.evaluation->failed.given()))
        release_line(r, ": evaluation gates need schema 3");
    }
    for (const auto& r : app.releases) {
      if (schema_version < 4 && std::find(r.capabilities.begin(), r.capabilities.end(),
                                          "documents") != r.capabilities.end())
        release_line(r, ": the documents capability needs schema 4");
    }
    for (const auto& r : app.releases) {
      if (r.status == "draft")
        release_line(r, ": draft releases do not belong in a published catalog");
    }
  }
  // Returns success when nothing was found; otherwise one kInvalid error lists each line after "\n
  // - ".
  if (lines.empty()) return {};
  return base::Fail("invalid catalog:\n  - " + base::Join(lines, "\n  - "), base::Code::kInvalid);
}

base::Result<Catalog> Parse(std::string_view data) {
  // The size limit is checked before any decoding is done.
  if (data.size() > kMaxCatalogBytes)
    return base::Errorf(base::Code::kInvalid, "catalog is larger than {} bytes", kMaxCatalogBytes);
  Catalog c;
  // Gives the offset just past the first JSON value; anything other than whitespace after it is
  // refused.
  auto end = internal::DecodeFirstStrict(data, &c);
  if (!end) return base::Wrap(end.error(), "parse catalog");
  if (!internal::OnlySpace(data.substr(*end)))
    return base::Fail("parse catalog: trailing data", base::Code::kInvalid);
  // Validation runs last, so only a catalog that decodes and validates is returned.
  KELTO_TRY(c.Validate());
  return c;
}

// ---------------------------------------------------------------- lookups

base::Result<const App*> Catalog::Find(std::string_view id) const {
  // Returns the first app with this id; Validate refuses duplicate ids.
  for (const auto& app : apps)
    if (app.id == id) return &app;
  return base::Errorf(base::Code::kNotFound, "no app {} in the catalog; try `kelto hub search`",
                      base::Quote(id));
}

// The category must match exactly, and apps with no published release are left out. The query is
// trimmed and case-folded, then searched as a substring of the id, name, summary and categories
// joined with spaces. An empty query matches every app. Results are sorted by id.
std::vector<const App*> Catalog::Search(std::string_view query, std::string_view category) const {
  std::string q = base::FoldCase(base::TrimSpace(query));
  std::vector<const App*> out;
  for (const auto& app : apps) {
    if (!category.empty() &&
        std::find(app.categories.begin(), app.categories.end(), category) == app.categories.end())
      continue;
    if (app.Latest() == nullptr) continue;
    if (!q.empty()) {
      std::string text = base::FoldCase(app.id + " " + app.name + " " + app.summary + " " +
                                        base::Join(app.categories, " "));
      if (text.find(q) == std::string::npos) continue;
    }
    out.push_back(&app);
  }
  std::sort(out.begin(), out.end(), [](const App* a, const App* b) { return a->id < b->id; });
  return out;
}

const Release* App::Latest() const {
  const hub::Release* best = nullptr;
  for (const auto& r : releases) {
    // Only "published" counts, so a deprecated release is never chosen here even though it is
    // installable.
    if (r.status != "published") continue;
    // Only a strictly greater version replaces best, so among equal versions the first listed
    // wins; gives nullptr when nothing is published.
    if (best == nullptr || CompareVersions(r.version, best->version) > 0) best = &r;
  }
  return best;
}

base::Result<const Release*> App::Release(std::string_view version) const {
  // An empty version or "latest" means the highest published release; any other text must equal a
  // listed version exactly, whatever its status.
  if (version.empty() || version == "latest") {
    if (const hub::Release* r = Latest()) return r;
    return base::Errorf(base::Code::kNotFound, "{} has no published release", id);
  }
  for (const auto& r : releases)
    if (r.version == version) return &r;
  return base::Errorf(base::Code::kNotFound, "{} has no release {}", id, version);
}

bool IsAppID(std::string_view id) { return Full(id, P().app_id); }

std::pair<std::string, std::string> SplitRef(std::string_view ref) {
  size_t at = ref.rfind('@');
  if (at == std::string_view::npos || at == 0) return {std::string(ref), ""};
  return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto sa = SplitSemver(a);
  auto sb = SplitSemver(b);
  // If either side is not semantic, the two are compared as plain text.
  if (!sa || !sb) return Sign(a.compare(b));
  for (auto part : {&Semver::major, &Semver::minor, &Semver::patch}) {
    if (int c = CompareNumbers(*sa.*part, *sb.*part); c != 0) return c;
  }
  // A release without a pre-release ranks above one with it ("1.0.0" > "1.0.0-rc.1"). Two
  // pre-releases compare as text, so "-rc.10" sorts before "-rc.2".
  if (sa->pre == sb->pre) return 0;
  if (sa->pre.empty()) return 1;
  if (sb->pre.empty()) return -1;
  return Sign(sa->pre.compare(sb->pre));
}

// ---------------------------------------------------------------- addresses

base::Status CheckURL(std::string_view text, Mail mail) {
  KELTO_TRY_ASSIGN(URL u, SplitURL(text));
  // An ordinary link must be https with a host and no user part; mailto needs a non-empty address
  // and is taken only when allowed.
  if (u.scheme == "https" && !u.host.empty() && !u.has_user) return {};
  if (mail == Mail::kAllowed && u.scheme == "mailto" && !u.opaque.empty()) return {};
  return base::Errorf(base::Code::kInvalid, "{} must be an https URL", base::Quote(text));
}

base::Status CheckDownloadURL(std::string_view text) {
  KELTO_TRY_ASSIGN(URL u, SplitURL(text));
  // Download URLs are stricter, with no user part, query, fragment or opaque part. The host must
  // then equal one of the official hosts exactly.
  if (u.scheme != "https" || u.has_user || u.has_query || u.has_fragment || !u.opaque.empty())
    return base::Errorf(base::Code::kInvalid, "{} must be a plain https URL", base::Quote(text));
  if (!Contains(OfficialDownloadHosts(), u.host))
    return base::Errorf(base::Code::kInvalid, "host {} is not an official download host",
                        base::Quote(u.host));
  return {};
}

// Both lists come from the settings header and are returned as they stand.
std::span<const char* const> OfficialDownloadHosts() { return settings::kDownloadHosts; }
std::span<const char* const> RedirectOnlyHosts() { return settings::kRedirectHosts; }

}  // namespace kelto::hub
