/*
 * Runs the `docs` commands as children of the studio's executable and turns their JSON output into
 * collections, added rows and answers, and reads the request of a document upload. Command is the
 * one path to a child: each run gets its own temporary working folder, the studio's home in its
 * environment, a 180 s deadline, a capped output buffer and a tail of standard error. The upload
 * side scans the body by hand so that the base64 data stays a view into it, sizes the data without
 * decoding it, then applies Checked. WriteTo decodes that text to a file, or renames the file it
 * was already decoded into.
 */
#include "studio/docs_bridge.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/owned_temp.h"
#include "studio/bridge.h"

namespace kelto::studio {

DocsBridge::Output DocsBridge::Command(const base::Context& ctx,
                                       std::optional<std::string_view> input,
                                       std::vector<std::string> args) const {
  Output result;
  // Its own deadline, so that the check below can tell a timeout apart from the caller going away.
  auto limited = ctx.WithTimeout(kDocsTimeLimit);
  auto dir = platform::MakeOwnedTempDir(platform::OwnedTemp::kStudioDocs);
  if (!dir) {
    result.error = dir.error();
    return result;
  }
  // Prepended so that callers pass only the subcommand and its flags.
  args.insert(args.begin(), "docs");
  studio::Command cmd(exe, dir->path(), std::move(args));
  // The child works on the studio's own home directory, whatever ours says.
  cmd.spawn.env = EnvWithHome(home);
  // A pipe for standard input is asked for only when there is input to write.
  if (input) cmd.spawn.in = platform::Stdio::kPipe;

  LimitedBuffer out(kDocsOutputLimit);
  TailWriter err;
  auto ended = cmd.Run(*limited, {.input = input.value_or(""), .out = &out, .err = &err});
  // Only this deadline having passed counts as a timeout; when the caller's context ended, the
  // result falls through to the child's own error.
  if (!ctx.Done() && limited->Done()) {
    result.error = base::Error("this took too long and was stopped");
    return result;
  }
  if (ended && ended->Success()) {
    result.out = std::move(out.data());
    return result;
  }
  // The end of standard error explains a failure best; failing that, how the child ended, or why
  // it could not run at all.
  std::string message = err.Tail();
  if (message.empty()) message = ended ? ended->Text() : ended.error().message();
  result.error = base::Error(message);
  // Output is kept only when the child ran to an end; when Run itself failed it is dropped.
  if (ended) result.out = std::move(out.data());
  return result;
}

base::Result<std::vector<CollectionView>> DocsBridge::List(const base::Context& ctx) const {
  Output r = Command(ctx, std::nullopt, {"list", "--json"});
  if (r.error) return base::Unexpected(*r.error);
  auto doc = base::ParseJSON(r.out);
  std::vector<CollectionView> list;
  // A printed null is an empty list, not an error.
  if (doc && doc->is_null()) return list;
  if (!doc || !doc->is_array()) return base::Fail("the collection list could not be read");
  for (const auto& item : *doc) {
    CollectionView c;
    // One row that does not decode fails the whole list.
    if (!base::DecodeJson(item, &c)) return base::Fail("the collection list could not be read");
    list.push_back(std::move(c));
  }
  return list;
}

base::Result<CollectionView> DocsBridge::Create(const base::Context& ctx,
                                                const std::string& name) const {
  Output r = Command(ctx, std::nullopt, {"create", name, "--json"});
  if (r.error) return base::Unexpected(*r.error);
  auto doc = base::ParseJSON(r.out);
  CollectionView c;
  // An ID of the wrong shape is refused here, so callers never get one.
  if (!doc || !doc->is_object() || !base::DecodeJson(*doc, &c) || !ValidCollectionID(c.id))
    return base::Fail("the new collection could not be read");
  return c;
}

base::Json AddedView(const docs::AddResult& row) {
  base::Json encoded = base::EncodeJson(row);
  base::Json out = base::Json::object();
  for (auto& [key, value] : encoded.items()) {
    // For example, a row encoded as {"code": …, "documentId": "d", …} becomes {"document": "d",
    // …}; the other keys pass through unchanged.
    if (key == "code") continue;
    out[key == "documentId" ? "document" : key] = std::move(value);
  }
  return out;
}

base::Result<std::vector<docs::AddResult>> DocsBridge::AddFiles(
    const base::Context& ctx, const std::string& id, const std::vector<std::string>& paths) const {
  // "--" ends the options, so a path that begins with "-" is still read as a path.
  std::vector<std::string> args = {"add", id, "--json", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  Output r = Command(ctx, std::nullopt, std::move(args));
  // Some files may have failed: the rows still tell each file's outcome.
  std::vector<docs::AddResult> results;
  // Parsed even when the command failed, since a partial failure still prints rows.
  if (auto doc = base::ParseJSON(r.out); doc && doc->is_array()) {
    for (const base::Json& item : *doc) {
      docs::AddResult row;
      if (!base::DecodeJson(item, &row)) {
        // A row that does not decode clears all of them, so the command's error or the generic
        // failure is returned instead.
        results.clear();
        break;
      }
      results.push_back(std::move(row));
    }
  }
  if (!results.empty()) return results;
  if (r.error) return base::Unexpected(*r.error);
  return base::Fail("the result could not be read");
}

base::Result<base::Json> DocsBridge::Ask(const base::Context& ctx, const std::string& app,
                                         const std::string& id, const std::string& question) const {
  // The question travels on standard input, never in the arguments.
  Output r = Command(ctx, question, {"ask", id, "-", "--app", app, "--json"});
  if (r.error) return base::Unexpected(*r.error);
  auto doc = base::ParseJSON(r.out);
  if (!doc || !doc->is_object()) return base::Fail("the app ran but its answer could not be read");
  return std::move(*doc);
}

// ---------------------------------------------------------------- names

bool ValidCollectionID(std::string_view id) {
  // 4 bytes of prefix plus 16 digits; only lower-case hex passes, so "col_" followed by
  // "ABCDEF0123456789" is refused.
  if (id.size() != 20 || !id.starts_with("col_")) return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidCollectionName(std::string_view name) {
  if (name.empty() || name.starts_with('-')) return false;
  size_t count = 0;
  // count counts characters, not bytes: "é" is 2 bytes and 1 character.
  for (size_t i = 0; i < name.size(); ++count) {
    char32_t rune = 0xFFFD;
    size_t n = base::DecodeRune(name, i, &rune);
    // An undecodable byte counts as one character and as U+FFFD, which passes the checks below.
    if (n == 0) {
      n = 1;
      rune = 0xFFFD;
    }
    if (rune < 0x20 || rune == 0x7f || rune == '<' || rune == '>') return false;
    i += n;
  }
  return count <= 80;
}

std::string DocumentName(std::string_view file_name) {
  // Backslashes become slashes first, so "C:\docs\a.pdf" keeps only "a.pdf".
  std::string name = base::BasePath(base::ReplaceAll(file_name, "\\", "/"));
  std::string kept;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are kept, so UTF-8 names survive.
    if (u < 0x20 || u == 0x7f || c == '/' || c == ':') continue;
    kept += c;
  }
  // For example, " ..-a.pdf" becomes "a.pdf".
  std::string out(base::TrimLeft(base::TrimUnicodeSpace(kept), ".-"));
  constexpr size_t kMaxBytes = 120;
  // The extension runs from the last dot: "a.tar.gz" keeps ".gz" whole while its stem is
  // shortened.
  const size_t dot = out.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : out.substr(dot);
  std::string stem = out.substr(0, out.size() - ext.size());
  // Each pass drops one character of the stem. An extension that alone exceeds 120 bytes empties
  // the stem and ends the loop, over the limit.
  while (stem.size() + ext.size() > kMaxBytes && !stem.empty()) {
    // Drop the last whole character: back over continuation bytes to the
    // byte that starts it, when it is well-formed.
    size_t start = stem.size() - 1;
    // At most 3 steps back, the longest UTF-8 sequence being 4 bytes.
    while (start > 0 && stem.size() - start < 4 &&
           (static_cast<unsigned char>(stem[start]) & 0xC0) == 0x80)
      --start;
    char32_t rune;
    // When the bytes from `start` are not exactly one well-formed character, only the last byte is
    // dropped.
    if (base::DecodeRune(stem, start, &rune) != stem.size() - start) start = stem.size() - 1;
    stem.resize(start);
  }
  return stem + ext;
}

bool AcceptedDocumentName(std::string_view name) {
  // Case-insensitive: "Notes.PDF" is accepted.
  const std::string lower = base::ToLower(name);
  for (std::string_view ext : {".pdf", ".md", ".markdown", ".txt"}) {
    if (std::string_view(lower).ends_with(ext)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- uploads

namespace {

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\n' || s[*i] == '\r')) ++*i;
}

// The JSON string token at s[*i] (its quotes included), or an error; *i
// moves past it. Raw control characters are refused, as in any JSON.
base::Result<std::string_view> StringToken(std::string_view s, size_t* i, bool* escaped) {
  if (*i >= s.size() || s[*i] != '"') return base::Fail("expected a string");
  size_t j = *i + 1;
  *escaped = false;
  // A backslash skips the byte after it, so an escaped quote does not end the token; `escaped`
  // tells Unquote whether a full parse is needed.
  while (j < s.size() && s[j] != '"') {
    if (static_cast<unsigned char>(s[j]) < 0x20) return base::Fail("invalid character in string");
    if (s[j] == '\\') {
      *escaped = true;
      ++j;
    }
    ++j;
  }
  if (j >= s.size()) return base::Fail("unexpected end of JSON input");
  std::string_view token = s.substr(*i, j + 1 - *i);
  *i = j + 1;
  return token;
}

// The text of a JSON string token.
base::Result<std::string> Unquote(std::string_view token, bool escaped) {
  // Without escapes the text between the quotes is the value, and no parse is needed.
  if (!escaped) return std::string(token.substr(1, token.size() - 2));
  KELTO_TRY_ASSIGN(base::Json v, base::ParseJSON(token));
  return v.get<std::string>();
}

// The decoded size of standard base64 text (padding only at the end), or
// nothing when it is not base64.
std::optional<uint64_t> Base64Size(std::string_view text) {
  // "AAAA" gives 3 and "AA==" gives 1; a length that is not a multiple of 4 is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Padding is skipped only at the end; an "=" anywhere else fails the check.
  for (size_t i = 0; i + pad < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return std::nullopt;
  }
  // For example, 8 characters ending in one "=" give 8 / 4 * 3 - 1 = 5 bytes.
  return text.size() / 4 * 3 - pad;
}

// Reads {"collection", "fileName", "data"}: only these keys (in any letter
// case), each a string or null. The data, the bulk of the body, stays where
// it is.
// A data string that begins at `stand_in_at` stands in for data decoded
// already: it sets `*data_spliced` instead.
base::Status ParseUpload(std::string_view body, std::string* collection, std::string* name,
                         std::string_view* data, std::string* data_owned,
                         size_t stand_in_at = std::string_view::npos,
                         bool* data_spliced = nullptr) {
  size_t i = 0;
  SkipSpace(body, &i);
  if (i >= body.size() || body[i] != '{') return base::Fail("expected an object");
  ++i;
  SkipSpace(body, &i);
  bool first = true;
  while (true) {
    // "}" is taken here only for an empty object; after a comma it fails as "expected a string",
    // so a trailing comma is refused.
    if (i < body.size() && body[i] == '}' && first) {
      ++i;
      break;
    }
    bool escaped = false;
    KELTO_TRY_ASSIGN(std::string_view key_token, StringToken(body, &i, &escaped));
    KELTO_TRY_ASSIGN(std::string key, Unquote(key_token, escaped));
    SkipSpace(body, &i);
    if (i >= body.size() || body[i] != ':') return base::Fail("expected a colon after a key");
    ++i;
    SkipSpace(body, &i);
    std::string* target = nullptr;
    // A key given twice keeps its last value.
    if (base::fields::SameKeyIgnoringCase(key, "collection")) {
      target = collection;
    } else if (base::fields::SameKeyIgnoringCase(key, "fileName")) {
      target = name;
    } else if (!base::fields::SameKeyIgnoringCase(key, "data")) {
      return base::Fail("unknown key " + base::Quote(key));
    }
    // null leaves the field as it was; text such as "nullx" then fails at the comma-or-brace
    // check.
    if (body.substr(i, 4) == "null") {
      i += 4;
    } else {
      const size_t at = i;
      KELTO_TRY_ASSIGN(std::string_view token, StringToken(body, &i, &escaped));
      if (target == nullptr && data_spliced != nullptr) *data_spliced = at == stand_in_at;
      if (target == nullptr && at == stand_in_at) {
        *data = {};
        data_owned->clear();
      } else if (target != nullptr) {
        KELTO_TRY_ASSIGN(*target, Unquote(token, escaped));
      } else if (escaped) {
        // Escaped base64 is decoded into owned_, which Base64() prefers over the view.
        KELTO_TRY_ASSIGN(*data_owned, Unquote(token, escaped));
        *data = {};
      } else {
        *data = token.substr(1, token.size() - 2);
        data_owned->clear();
      }
    }
    first = false;
    SkipSpace(body, &i);
    if (i < body.size() && body[i] == ',') {
      ++i;
      SkipSpace(body, &i);
      continue;
    }
    if (i < body.size() && body[i] == '}') {
      ++i;
      break;
    }
    return base::Fail(i >= body.size() ? "unexpected end of JSON input"
                                       : "expected a comma or the end of the object");
  }
  SkipSpace(body, &i);
  // Anything after the object, other than white space, is refused.
  if (i != body.size()) return base::Fail("invalid character after the object");
  return base::Ok();
}

}  // namespace

// Declared ahead so that both readers can end in the same checks.
Answer<Upload> Checked(Upload u);

Answer<Upload> ReadUpload(std::string_view body) {
  Upload u;
  if (auto st = ParseUpload(body, &u.collection, &u.name, &u.view_, &u.owned_); !st)
    return Refuse(400, "invalid request: " + st.error().message());
  // Sized from the text alone, so an over-large file is refused before anything is decoded.
  auto size = Base64Size(u.Base64());
  if (!size) return Refuse(400, "invalid request: data: illegal base64 data");
  u.size_ = *size;
  return Checked(std::move(u));
}

// The checks after the data's: the collection, the name and the size.
Answer<Upload> Checked(Upload u) {
  // Checked in the route's order: collection, name, size; the first failure is the answer.
  if (!ValidCollectionID(u.collection)) return Refuse(400, "not a collection ID");
  u.name = DocumentName(u.name);
  if (!AcceptedDocumentName(u.name))
    return Refuse(400, "Quillory reads PDF, Markdown and text files (.pdf, .md, .markdown, .txt)");
  // The message shows kMaxDocumentBytes >> 20, that is 50 MB.
  if (u.size_ == 0 || u.size_ > kMaxDocumentBytes)
    return Refuse(400,
                  "a file must be 1 byte to " + std::to_string(kMaxDocumentBytes >> 20) + " MB");
  return u;
}

std::optional<Answer<Upload>> ReadSplicedUpload(std::string_view rest, size_t stand_in_at,
                                                const std::string& decoded, uint64_t size) {
  Upload u;
  bool spliced = false;
  // None sends the caller back to reading the whole body.
  if (!ParseUpload(rest, &u.collection, &u.name, &u.view_, &u.owned_, stand_in_at, &spliced) ||
      !spliced)
    return std::nullopt;
  // The size comes from the bytes already decoded, since the base64 text was never kept.
  u.size_ = size;
  u.decoded_ = decoded;
  return Checked(std::move(u));
}

base::Status Upload::WriteTo(const std::string& path) const {
  // Already decoded: moving the file avoids a second decode.
  if (!decoded_.empty()) return base::Rename(decoded_, path);
  KELTO_TRY_ASSIGN(base::FileSink out, base::FileSink::Open(path, 0600));
  std::string_view text = Base64();
  // Pieces of a multiple of 4 characters decode on their own; only the last can hold padding.
  constexpr size_t kPiece = 64 * 1024;  // a multiple of 4
  std::string bytes;
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    bytes.clear();
    if (!base::Base64DecodeAppend(piece, &bytes)) return base::Fail("illegal base64 data");
    KELTO_TRY(out.Write(bytes));
  }
  // The result of Close is returned, so a failure to finish the file is reported too.
  return out.Close();
}

}  // namespace kelto::studio
