/*
 * Turns a manifest's MCP source text into a Source record, decides where that source's copy lives
 * under the store's MCP folder, and fetches npm and github sources with the npm or git found on
 * the path. ParseSource must run first, because every other method reads the fields it fills,
 * chosen by kind. Install fetches into a hidden sibling folder and renames it into place together
 * with a JSON record of the source text and a tree digest. Verify later rereads that record and
 * recomputes the digest over the same folder. CollectCached lists the folders those installs left
 * behind.
 */
#include "mcp/source.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "crypto/tree.h"
#include "platform/process.h"

namespace kelto::mcp {
namespace {

// ParseSource tests these prefixes in this order; a text matching none of them falls to the OCI
// test or to an error.
constexpr std::string_view kGithub = "github:";
constexpr std::string_view kFile = "file://";
constexpr std::string_view kNpm = "npm:";
constexpr std::string_view kExec = "exec:";

// Each pattern is compiled once, on first use, and applied through Match with FullMatch, so the
// whole field must fit. An organization starts with a letter or digit and has at most 39
// characters: "acme" passes and "-acme" fails.
const RE2& OrgPattern() {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9-]{0,38}");
  return re;
}
// "." and ".." fit this pattern, so ParseSource rejects them separately.
const RE2& RepoPattern() {
  static const RE2 re("[A-Za-z0-9._-]{1,100}");
  return re;
}
const RE2& RefPattern() {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._+-]{0,127}");
  return re;
}
// An optional "@scope/", a lower-case name, then an optional "@version" of any shape; Pinned
// decides later whether that version is exact.
const RE2& NpmPattern() {
  static const RE2 re(
      "(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*(@[A-Za-z0-9][A-Za-z0-9._+-]*)?");
  return re;
}
// An exact version: MAJOR.MINOR.PATCH with an optional pre-release and
// build part. Ranges ("2", "^1.2.0") and dist-tags ("latest") float.
const RE2& ExactVersionPattern() {
  // For example "1.2.3-rc.1+build.5" matches, while "01.2.3" fails on the leading zero and "1.2"
  // lacks a part.
  static const RE2 re(
      R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((-(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?)"
      R"((\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?)");
  return re;
}

bool Match(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// Forty hex digits in either case. Anything else, including a short hash such as "abc1234", is
// handled as a branch or tag.
bool IsCommitID(std::string_view ref) {
  if (ref.size() != 40) return false;
  for (char c : ref)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A null log drops the line.
void Log(const LogFn& log, std::string line) {
  if (log) log(line);
}

// The last bytes of a file of child output (the lines quoted into errors).
std::string OutputTail(const std::string& path) {
  // Keeps the last 64 KiB: for a 100 KiB log, the first 36 KiB are skipped. A file that cannot be
  // opened gives an empty tail rather than an error.
  constexpr uint64_t kKeep = 64 << 10;
  auto in = base::FileSource::Open(path);
  if (!in) return "";
  if (auto size = in->Size(); size && *size > kKeep) (void)in->Skip(*size - kKeep);
  base::StringSink out;
  (void)base::Copy(*in, out);
  return std::move(out.data());
}

// Runs a fetching child with our environment and working folder, its
// standard output and error captured together. Gives the child's failure
// as "<what>: <why>\n  <last `lines` lines of output>".
base::Status RunFetch(const base::Context& ctx, std::vector<std::string> argv,
                      std::string_view what, size_t lines) {
  // Standard output and standard error share one file, so the tail shows them in the order the
  // child wrote them.
  KELTO_TRY_ASSIGN(base::TempFile output, base::TempFile::Make("kelto-fetch-", ".log"));
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.out_file = output.path();
  opts.err_file = output.path();
  auto run = platform::Run(ctx, opts);
  std::string why;
  if (!run)
    why = run.error().message();
  else if (!run->Success())
    why = run->Text();
  else
    return {};
  // Reached both when the child could not be started and when it exited with a failure; the output
  // tail is cut to its last `lines` lines.
  return base::Errorf("{}: {}\n  {}", what, why, TailLines(OutputTail(output.path()), lines));
}

// The digest of an install folder, its record left out.
base::Result<std::string> InstallDigest(const std::string& dir) {
  // The record is left out because Install writes it into the same folder after taking this
  // digest, and the record holds the digest. Verify hashes with the same options, so the two
  // agree.
  return crypto::TreeDigest(dir, {.links = true, .modes = true, .skip = {kInstallRecord}});
}

}  // namespace

// Any other character becomes a single "-". For a multi-byte UTF-8 character, DecodeRune's whole
// length is stepped over; a zero length advances one byte, so the loop always ends. For example,
// "@s/n@1" gives "-s-n-1".
std::string SanitizeName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t rune;
    size_t n = base::DecodeRune(text, i, &rune);
    out.push_back('-');
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Empty pieces pass, so "a//b" is accepted, while "/a", "a/../b" and "a\b" are refused.
bool ValidSubpath(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  for (const std::string& piece : base::Split(path, "/")) {
    if (piece == "..") return false;
    if (piece.find('\\') != std::string::npos || piece.find('\0') != std::string::npos)
      return false;
  }
  return true;
}

base::Result<Source> ParseSource(std::string_view text) {
  Source s;
  s.raw = std::string(text);
  // For example, "github:acme/tool#v1.2/sub/dir" gives org "acme", repo "tool", ref "v1.2" and
  // subpath "sub/dir". Only the first "#", and the first "/" after it, split the text.
  if (text.starts_with(kGithub)) {
    std::string_view rest = text.substr(kGithub.size());
    std::string_view loc = rest, refpart;
    bool has_ref = false;
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      loc = rest.substr(0, hash);
      refpart = rest.substr(hash + 1);
      has_ref = true;
    }
    size_t slash = loc.find('/');
    // The slash needs text on both sides. A second slash stays in the repo, which then fails
    // RepoPattern.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == loc.size())
      return base::Errorf("github source must be github:<org>/<repo>[#<ref>/<path>], got {}",
                          base::Quote(text));
    s.kind = "github";
    s.org = std::string(loc.substr(0, slash));
    s.repo = std::string(loc.substr(slash + 1));
    // Kept when there is no "#" or nothing follows it, as in "github:acme/tool#".
    s.ref = "main";
    if (has_ref && !refpart.empty()) {
      size_t ref_slash = refpart.find('/');
      s.ref = std::string(refpart.substr(0, ref_slash));
      if (ref_slash != std::string_view::npos)
        s.subpath = std::string(refpart.substr(ref_slash + 1));
    }
    if (!Match(OrgPattern(), s.org) || !Match(RepoPattern(), s.repo) || s.repo == "." ||
        s.repo == ".." || !Match(RefPattern(), s.ref) || !ValidSubpath(s.subpath))
      return base::Errorf("github source {} has an invalid organization, repository, ref or path",
                          base::Quote(text));
    return s;
  }
  if (text.starts_with(kFile)) {
    s.kind = "file";
    s.path = std::string(text.substr(kFile.size()));
    if (!base::IsAbsPath(s.path))
      return base::Errorf("file source must be an absolute path, got {}", base::Quote(text));
    return s;
  }
  if (text.starts_with(kNpm)) {
    s.kind = "npm";
    s.package = std::string(text.substr(kNpm.size()));
    if (s.package.empty())
      return base::Errorf("npm source needs a package name, got {}", base::Quote(text));
    if (!Match(NpmPattern(), s.package))
      return base::Errorf("npm source {} must be a registry package name with an optional @version",
                          base::Quote(text));
    return s;
  }
  if (text.starts_with(kExec)) {
    s.kind = "exec";
    s.path = std::string(base::TrimSpace(text.substr(kExec.size())));
    if (s.path.empty())
      return base::Errorf("exec source needs a command, got {}", base::Quote(text));
    return s;
  }
  // Any other text with a "/" and either a ":" or a "." is taken as an OCI reference, e.g.
  // "ghcr.io/acme/tool:1". Only kind and raw are filled.
  if (base::Contains(text, "/") && (base::Contains(text, ":") || base::Contains(text, "."))) {
    s.kind = "oci";
    return s;
  }
  return base::Errorf(
      "unrecognised MCP source {} \u2014 use github:org/repo#ref/path, file:///abs/path, "
      "npm:package, exec:command, or an OCI reference",
      base::Quote(text));
}

bool Source::Pinned() const {
  if (kind == "github") return IsCommitID(ref);
  if (kind == "npm") {
    std::string_view name = package;
    if (name.starts_with("@")) name.remove_prefix(1);
    size_t at = name.find('@');
    return at != std::string_view::npos && Match(ExactVersionPattern(), name.substr(at + 1));
  }
  if (kind == "oci") return base::Contains(raw, "@sha256:");
  return kind == "file" || kind == "exec";
}

base::Result<std::string> Source::InstallDir(const store::Store& st) const {
  if (kind == "file") return path;
  // Made safe, a readable name may be another's ("@s/n@1" and "@s/n-1"
  // both read "-s-n-1"): the digest of the whole text tells them apart.
  KELTO_TRY_ASSIGN(std::string sum, crypto::Sha256Raw(raw));
  // 8 raw bytes give 16 hex digits. For example, "npm:@s/n@1" lands in mcp/npm/-s-n-1-<16 hex>.
  const std::string hex = base::HexEncode(std::string_view(sum).substr(0, 8));
  std::string mcp = st.MCPDir();
  if (kind == "github")
    return base::JoinPath(base::JoinPath(mcp, "github", org), repo, SanitizeName(ref) + "-" + hex);
  if (kind == "npm") return base::JoinPath(mcp, "npm", SanitizeName(package) + "-" + hex);
  // exec and oci sources are named by the hash alone.
  return base::JoinPath(mcp, kind, hex);
}

bool Source::Installed(const store::Store& st) const {
  if (kind == "exec") return true;
  if (kind == "file") return base::IsDir(path);
  // A failure to compute the folder counts as not installed.
  auto dir = InstallDir(st);
  return dir && base::IsDir(*dir);
}

base::Status Source::Install(const base::Context& ctx, const store::Store& st, Force force,
                             const LogFn& log) const {
  if (kind == "exec") return {};
  if (kind == "file") {
    if (Installed(st)) return {};
    return base::Errorf("local MCP server not found at {}", path);
  }
  KELTO_TRY_ASSIGN(std::string dir, InstallDir(st));
  // With Force::kNo, an existing folder is kept as it is, without a Verify.
  if (force == Force::kNo && Installed(st)) {
    Log(log, fmt::format("{} already installed at {}", raw, dir));
    return {};
  }
  // The removal's result is not checked.
  if (force == Force::kYes) (void)base::RemoveAll(dir);
  std::string parent = base::DirPath(dir);
  // The temporary folder is made inside this parent, so the parent must exist before the fetch
  // starts.
  KELTO_TRY(base::MakeDirs(parent, 0755));

  // Everything is fetched into a hidden sibling, renamed into place once
  // complete: a failed or interrupted fetch never looks installed.
  auto fetch_into = [&](auto fetch) -> base::Status {
    // Named ".<final name>.fetch-…" beside the target, so the rename stays within one folder, and
    // CollectCached, which passes over hidden names, never lists it.
    KELTO_TRY_ASSIGN(base::TempDir tmp,
                     base::TempDir::Make("." + base::BasePath(dir) + ".fetch-", parent));
    KELTO_TRY(fetch(tmp.path()));
    // The digest is taken before the record exists, matching InstallDigest's exclusion of the
    // record.
    KELTO_TRY_ASSIGN(std::string digest, InstallDigest(tmp.path()));
    base::Json record = base::Json::object();
    record["source"] = raw;
    record["digest"] = digest;
    KELTO_TRY(base::WriteFile(base::JoinPath(tmp.path(), kInstallRecord),
                              base::ToJSON(record, 2) + "\n", 0644));
    std::error_code ec;
    // The permissions call and rename share `ec`, and rename resets it, so only a rename failure
    // is reported.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755), ec);
    std::filesystem::rename(tmp.path(), dir, ec);
    if (ec) return base::Errorf("rename {} {}: {}", tmp.path(), dir, ec.message());
    // Released only after the rename succeeded; every earlier return leaves `tmp` holding the
    // unfinished folder.
    tmp.Release();
    return {};
  };

  if (kind == "npm") {
    auto npm = platform::LookPath("npm");
    if (!npm)
      return base::Errorf(
          "npm is required to install {}, and KeltoVan does not bundle a JavaScript runtime "
          "\u2014 install Node, or use a compiled MCP server: {}",
          raw, npm.error().message());
    return fetch_into([&](const std::string& into) -> base::Status {
      Log(log, fmt::format("installing {} with npm", package));
      // --ignore-scripts stops npm from running package lifecycle scripts, --prefix puts the
      // install in the fetch folder, and "--" keeps the package text from being read as an option.
      return RunFetch(ctx,
                      {*npm, "install", "--no-fund", "--no-audit", "--ignore-scripts", "--prefix",
                       into, "--", package},
                      "npm install " + package, 8);
    });
  }
  // OCI sources parse and can count as pinned, but Install refuses them.
  if (kind == "oci")
    return base::Errorf(
        "OCI-packaged MCP servers are not supported; use github:, npm:, file:// or exec: for {}",
        raw);
  if (kind == "github") {
    auto git = platform::LookPath("git");
    if (!git) return base::Errorf("git is required to fetch {}: {}", raw, git.error().message());
    std::string url = fmt::format("https://github.com/{}/{}.git", org, repo);
    Log(log, fmt::format("cloning {} at {}", url, ref));
    std::string what = "clone " + url;
    return fetch_into([&](const std::string& into) -> base::Status {
      // Branches and tags take a shallow clone of that one ref.
      if (!IsCommitID(ref))
        return RunFetch(ctx, {*git, "clone", "--depth", "1", "--branch", ref, "--", url, into},
                        what, 5);
      // A commit id: exactly that commit, fetched alone when the server
      // allows it and from the whole history otherwise.
      KELTO_TRY(RunFetch(ctx, {*git, "init", "--quiet", "--", into}, what, 5));
      // A failed shallow fetch of the commit is not yet an error. The fallback fetches every
      // branch and tag, and only that fallback's failure ends the install.
      if (!RunFetch(ctx, {*git, "-C", into, "fetch", "--quiet", "--depth", "1", "--", url, ref},
                    what, 5)) {
        KELTO_TRY(RunFetch(ctx,
                           {*git, "-C", into, "fetch", "--quiet", "--", url,
                            "+refs/heads/*:refs/remotes/origin/*", "+refs/tags/*:refs/tags/*"},
                           what, 5));
      }
      // The id is lower-cased because IsCommitID also accepts upper-case hex.
      return RunFetch(ctx,
                      {*git, "-C", into, "-c", "advice.detachedHead=false", "checkout", "--quiet",
                       "--detach", base::ToLower(ref)},
                      what, 5);
    });
  }
  return base::Errorf("cannot install source kind {}", base::Quote(kind));
}

base::Status Source::Verify(const store::Store& st) const {
  // Sources that are neither npm nor github have no record to check and always pass.
  if (!SharedInstall()) return {};
  KELTO_TRY_ASSIGN(std::string dir, InstallDir(st));
  // The record is read with a 64 KiB limit. An unreadable, unparsable or non-object record, or one
  // missing either string field, all fail with the same message.
  auto text = base::ReadFileLimited(base::JoinPath(dir, kInstallRecord), 64 << 10);
  std::optional<base::Json> record;
  if (text)
    if (auto parsed = base::ParseJSON(*text); parsed && parsed->is_object()) record = *parsed;
  if (!record || !record->contains("source") || !(*record)["source"].is_string() ||
      !record->contains("digest") || !(*record)["digest"].is_string())
    return base::Errorf("the installed copy at {} has no record of what was installed", dir);
  const std::string& source = (*record)["source"].get_ref<const std::string&>();
  // Checked before the digest, so a folder holding another source's fetch is reported as such
  // rather than as changed.
  if (source != raw)
    return base::Errorf("the installed copy at {} was fetched for {}, not for {}", dir,
                        base::Quote(source), base::Quote(raw));
  KELTO_TRY_ASSIGN(std::string digest, InstallDigest(dir));
  if ((*record)["digest"].get_ref<const std::string&>() != digest)
    return base::Errorf("the installed copy at {} has changed since it was installed", dir);
  return {};
}

base::Result<std::vector<std::string>> CollectCached(const std::string& mcp_dir) {
  std::vector<std::string> out;
  // Only a read error on the top folder is returned; a kind folder that cannot be read is skipped.
  KELTO_TRY_ASSIGN(std::vector<std::string> kinds, base::ReadDirNamesIfAny(mcp_dir));
  for (const std::string& kind : kinds) {
    std::string kind_dir = base::JoinPath(mcp_dir, kind);
    if (kind.starts_with(".") || !base::IsDir(kind_dir)) continue;
    auto names = base::ReadDirNames(kind_dir);
    if (!names) continue;
    for (const std::string& name : *names)
      if (!name.starts_with(".") && base::IsDir(base::JoinPath(kind_dir, name)))
        out.push_back(kind + "/" + name);
  }
  return out;
}

}  // namespace kelto::mcp
