#include "strictyaml/strictyaml.h"

#include <fmt/format.h>
#include <yaml-cpp/emitter.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/strings.h"

namespace kelto::strictyaml {

enum class Kind : uint8_t { kScalar, kSequence, kMapping };

struct TreeNode {
  Kind kind = Kind::kScalar;
  bool plain = false;
  int32_t line = 0;
  std::string scalar;
  // Sequence items, or mapping keys and values in turn.
  std::vector<int32_t> children;
};

struct Tree {
  std::vector<TreeNode> nodes;
};

namespace {

// Free-form values may use aliases; a document that expands beyond these is
// refused rather than walked (aliases can even point back at themselves).
constexpr int kMaxDepth = 256;
constexpr int64_t kMaxNodes = 200000;
// How deep collections may nest in a document at all.
constexpr size_t kMaxNesting = 2000;

const std::string kNoText;

}  // namespace

// ---------------------------------------------------------------- nodes

bool Node::IsScalar() const { return tree_ && tree_->nodes[index_].kind == Kind::kScalar; }
bool Node::IsSequence() const { return tree_ && tree_->nodes[index_].kind == Kind::kSequence; }
bool Node::IsMap() const { return tree_ && tree_->nodes[index_].kind == Kind::kMapping; }
int Node::Line() const { return tree_ ? tree_->nodes[index_].line : 0; }

const std::string& Node::Scalar() const {
  return IsScalar() ? tree_->nodes[index_].scalar : kNoText;
}

bool Node::IsPlain() const { return IsScalar() && tree_->nodes[index_].plain; }

size_t Node::size() const {
  if (!tree_) return 0;
  const TreeNode& n = tree_->nodes[index_];
  if (n.kind == Kind::kSequence) return n.children.size();
  if (n.kind == Kind::kMapping) return n.children.size() / 2;
  return 0;
}

Node Node::Item(size_t i) const {
  if (!IsSequence() || i >= size()) return Node();
  return Node(tree_, tree_->nodes[index_].children[i]);
}

Node Node::Key(size_t i) const {
  if (!IsMap() || i >= size()) return Node();
  return Node(tree_, tree_->nodes[index_].children[2 * i]);
}

Node Node::Value(size_t i) const {
  if (!IsMap() || i >= size()) return Node();
  return Node(tree_, tree_->nodes[index_].children[2 * i + 1]);
}

Node Node::operator[](std::string_view key) const {
  for (size_t i = 0; i < size(); ++i) {
    Node k = Key(i);
    if (k.IsScalar() && k.Scalar() == key) return Value(i);
  }
  return Node();
}

base::Status Decoder::Problem(int line, std::string_view message) {
  std::string text = fmt::format("line {}: {}", line, message);
  if (mode_ == Mode::kFirstProblem) return base::Fail(std::move(text), base::Code::kInvalid);
  problems_.emplace_back(line, std::move(text));
  return base::Ok();
}

base::Problems Decoder::problems() const {
  auto sorted = problems_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Problems out;
  for (auto& [line, text] : sorted) out.Add(std::move(text));
  return out;
}

Decoder::Scope::Scope(Decoder& d, std::string_view key) : d_(d), size_(d.path_.size()) {
  if (!d.path_.empty()) d.path_ += '.';
  d.path_ += key;
}

Decoder::Scope::Scope(Decoder& d, size_t index) : d_(d), size_(d.path_.size()) {
  d.path_ += fmt::format("[{}]", index);
}

namespace {

std::string KindOf(const Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a list";
  return "text";
}

// YAML's printable set: tab, line breaks and printable Unicode.
bool IsPrintable(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7e) || cp == 0x85 ||
         (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) || cp >= 0x10000;
}

// The first line holding bytes that are not UTF-8 or a character outside
// YAML's printable set, with the message for it; 0 when there is none.
int FirstBadLine(std::string_view text, std::string_view* problem) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = base::DecodeRune(text, i, &cp);
    if (len == 0) {
      *problem = "invalid UTF-8";
      return line;
    }
    if (!IsPrintable(cp)) {
      *problem = "control characters are not allowed";
      return line;
    }
    // Readers disagree on whether these end a line (YAML 1.1 says they do,
    // 1.2 that only CR LF, LF and a lone CR do, and not every reader takes
    // a lone CR), so a document holding them raw could mean two things.
    if (cp == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) {
      *problem = "a carriage return must be followed by a line feed";
      return line;
    }
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      *problem = "NEL, LS and PS must be written as escapes (\\N, \\L, \\P)";
      return line;
    }
    if (cp == '\n') ++line;
    i += len;
  }
  return 0;
}

// Whether a plain or double-quoted scalar written by yaml-cpp would carry a
// character raw that the reader refuses or takes for a line break: yaml-cpp
// escapes C0 and C1 controls, but writes DEL, U+FFFE and U+FFFF as they are,
// and NEL, LS and PS too, which the reader (YAML 1.1) counts as line breaks.
bool HasNonPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    if (len == 0) return false;  // not UTF-8: nothing an escape could mend
    if (!IsPrintable(cp) || cp == 0x85 || cp == 0x2028 || cp == 0x2029) return true;
    i += len;
  }
  return false;
}

// What is wrong with a scalar's text, if anything: the noncharacters U+FFFE
// and U+FFFF, which only an escape can spell, are refused because the
// writer cannot give them back.
std::optional<std::string> TextProblem(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp == 0xfffe || cp == 0xffff)
      return fmt::format("U+{:04X} is not a character", static_cast<uint32_t>(cp));
    i += len;
  }
  return std::nullopt;
}

// A scalar's text, exactly as written.
base::Status ScalarText(Decoder& d, const Node& n, std::string* out) {
  if (auto problem = TextProblem(n.Scalar())) return d.Problem(n, *problem);
  *out = n.Scalar();
  return base::Ok();
}

// Walks a value as decoders will, aliases expanded, spending one unit of
// `budget` per node; true once the budget is spent. Nothing is decoded below
// kMaxDepth (decoders refuse such depths), so the walk stops descending
// there; an alias that points back at its own ancestor is thereby cut off.
bool Overspends(const Node& n, int depth, int64_t* budget) {
  if (--*budget < 0) return true;
  if (depth >= kMaxDepth) return false;
  if (n.IsMap()) {
    for (size_t i = 0; i < n.size(); ++i) {
      if (Overspends(n.Key(i), depth + 1, budget) || Overspends(n.Value(i), depth + 1, budget))
        return true;
    }
  } else if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i) {
      if (Overspends(n.Item(i), depth + 1, budget)) return true;
    }
  }
  return false;
}

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// A plain integer: [-+]?digits, [-+]?0x hex, [-+]?0o octal. nullopt when the
// text is not one; `overflow` is set when it is one but does not fit.
std::optional<int64_t> ParsePlainInt(std::string_view s, bool* overflow) {
  *overflow = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (!IsDigits(s, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    *overflow = true;
    return std::nullopt;
  }
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) {
      *overflow = true;
      return std::nullopt;
    }
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
    *overflow = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool IsInfOrNaNWord(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN";
}

std::optional<bool> ParseFlag(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

enum class Number { kNone, kOk, kOutOfRange, kNotFinite };

Number ParsePlainNumber(std::string_view s, double* out) {
  if (IsInfOrNaNWord(s)) return Number::kNotFinite;
  bool overflow = false;
  if (auto i = ParsePlainInt(s, &overflow)) {
    *out = static_cast<double>(*i);
    return Number::kOk;
  }
  if (!LooksDecimal(s)) return Number::kNone;
  if (s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow to zero is harmless; overflow is not a finite number.
    std::string copy(s);
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) return Number::kNotFinite;
    *out = approx;
    return Number::kOk;
  }
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return Number::kNone;
  *out = v;
  return Number::kOk;
}

// Scalar text with its quoting checked: only plain scalars resolve.
base::Status ExpectScalar(Decoder& d, const Node& n, std::string_view want) {
  if (!n.IsScalar()) return d.Problem(n, fmt::format("expected {}, got {}", want, KindOf(n)));
  return base::Ok();
}

// A scalar's text as a JSON string.
base::Status Text(Decoder& d, const Node& n, nlohmann::json* out) {
  std::string text;
  KELTO_TRY(ScalarText(d, n, &text));
  *out = std::move(text);
  return base::Ok();
}

base::Status ToJson(Decoder& d, const Node& n, nlohmann::json* out, int depth, int64_t* budget) {
  if (++*budget > kMaxNodes) return d.Problem(n, "value is too large (aliases expand too far)");
  if (depth > kMaxDepth) return d.Problem(n, "value is nested too deeply");
  if (IsNullValue(n)) {
    *out = nullptr;
    return base::Ok();
  }
  if (n.IsMap()) {
    KELTO_TRY_ASSIGN(auto r, Record::OpenFree(d, n));
    *out = nlohmann::json::object();
    for (const auto& [key, value] : r.entries()) {
      nlohmann::json child;
      KELTO_TRY(ToJson(d, value, &child, depth + 1, budget));
      (*out)[key] = std::move(child);
    }
    return base::Ok();
  }
  if (n.IsSequence()) {
    *out = nlohmann::json::array();
    for (size_t i = 0; i < n.size(); ++i) {
      nlohmann::json child;
      KELTO_TRY(ToJson(d, n.Item(i), &child, depth + 1, budget));
      out->push_back(std::move(child));
    }
    return base::Ok();
  }
  if (!IsPlain(n)) return Text(d, n, out);
  const std::string& s = n.Scalar();
  if (auto flag = ParseFlag(s)) {
    *out = *flag;
    return base::Ok();
  }
  bool overflow = false;
  if (auto i = ParsePlainInt(s, &overflow)) {
    *out = *i;
    return base::Ok();
  }
  double v = 0;
  switch (ParsePlainNumber(s, &v)) {
    case Number::kOk:
      *out = v;
      return base::Ok();
    case Number::kNotFinite:
      return d.Problem(n, fmt::format("{} is not a finite number", base::Quote(s)));
    default:
      break;
  }
  return Text(d, n, out);
}

// Text that a plain scalar would not read back as the same text.
bool NeedsQuotes(const std::string& s) {
  // yaml-cpp writes a carriage return plain, where reading drops it as part
  // of a line break; in double quotes it is escaped.
  if (s.find('\r') != std::string::npos) return true;
  if (IsNullWord(s) || ParseFlag(s) || IsInfOrNaNWord(s)) return true;
  bool overflow = false;
  if (ParsePlainInt(s, &overflow) || overflow) return true;
  return LooksDecimal(s);
}

// What a key reads as, for finding keys given twice: null, a flag, a number
// or text (quoted scalars are always text).
std::string CanonicalKey(const TreeNode& key) {
  const std::string& s = key.scalar;
  if (!key.plain) return "s" + s;
  if (IsNullWord(s)) return "n";
  if (auto flag = ParseFlag(s)) return *flag ? "t" : "f";
  double v = 0;
  if (ParsePlainNumber(s, &v) == Number::kOk) return fmt::format("d{:a}", v == 0 ? 0.0 : v);
  return "s" + s;
}

}  // namespace

// ---------------------------------------------------------------- reading

// Builds the tree of the first document from libyaml's events, refusing
// what libyaml lets through but a conforming parser does not: a key given
// twice in one mapping, and lines of a multi-line quoted scalar or flow
// collection that are not indented past the block collection holding it
// (how an unclosed quote swallows the keys after it).
class Builder {
 public:
  Builder(Decoder& d, std::string_view text) : d_(d), text_(text) {
    // Lines as libyaml counts them: CR LF, CR, LF, NEL, LS and PS each end
    // one.
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      size_t next = 0;
      if (text[i] == '\r') {
        next = i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
      } else if (text[i] == '\n') {
        next = i + 1;
      } else if (text.substr(i, 2) == "\xc2\x85") {
        next = i + 2;
      } else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
        next = i + 3;
      }
      if (next > 0) {
        line_starts_.push_back(next);
        i = next - 1;
      }
    }
    tree_ = std::make_shared<Tree>();
  }

  base::Result<Node> Run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return base::Fail("out of memory", base::Code::kInvalid);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    auto result = Events(parser);
    yaml_parser_delete(&parser);
    return result;
  }

 private:
  // An open collection.
  struct Open {
    int32_t index = 0;
    bool flow = false;
    // The column of the block collection this one is or sits in; -1 at the
    // top level.
    int indent = -1;
    size_t start_line = 0;  // 0-based
    // Mappings: where the next node goes, and the keys seen.
    bool expect_key = true;
    bool skip_value = false;
    int32_t key = -1;  // the key whose value comes next
    std::unordered_map<std::string, int> texts;
    std::unordered_map<std::string, std::pair<int, std::string>> values;
  };

  struct Event {
    yaml_event_t e;
    ~Event() { yaml_event_delete(&e); }
  };

  base::Result<Node> Events(yaml_parser_t& parser) {
    bool in_document = false;
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser, &ev.e)) return ParserError(parser);
      const yaml_event_t& e = ev.e;
      switch (e.type) {
        case YAML_DOCUMENT_START_EVENT:
          in_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          if (!e.data.document_end.implicit) KELTO_TRY(CheckAfterEndMarker(e.end_mark));
          // What follows must still begin a document or end the stream
          // (a stray "]" after the root node shows only here).
          KELTO_TRY(NextEventParses(parser));
          [[fallthrough]];
        case YAML_STREAM_END_EVENT:
          if (!in_document || root_ < 0)
            return base::Fail(std::string(kNoDocument), base::Code::kInvalid);
          return Node(tree_, root_);
        case YAML_ALIAS_EVENT: {
          std::string anchor(reinterpret_cast<const char*>(e.data.alias.anchor));
          auto it = anchors_.find(anchor);
          if (it == anchors_.end())
            return base::Errorf(base::Code::kInvalid, "line {}: unknown anchor {}",
                                e.start_mark.line + 1, base::Quote(anchor));
          KELTO_TRY(Attach(it->second));
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = e.data.scalar;
          int32_t index = NewNode(Kind::kScalar, e.start_mark);
          TreeNode& n = tree_->nodes[index];
          n.scalar.assign(reinterpret_cast<const char*>(s.value), s.length);
          n.plain = s.style == YAML_PLAIN_SCALAR_STYLE && s.tag == nullptr;
          bool quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
                        s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
          KELTO_TRY(Ended(index, e.end_mark, quoted));
          KELTO_TRY(CheckScalarStart(s.style, s.length, e.start_mark));
          Anchor(s.anchor, index);
          if ((s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
               s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) &&
              e.end_mark.line > e.start_mark.line) {
            KELTO_TRY(CheckIndent(e.start_mark.line, e.end_mark.line, Indent(), false,
                                  "the quoted text", "a closing quote"));
          }
          KELTO_TRY(Attach(index));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool map = e.type == YAML_MAPPING_START_EVENT;
          bool flow = map ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                          : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
          int32_t index = NewNode(map ? Kind::kMapping : Kind::kSequence, e.start_mark);
          Anchor(map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor, index);
          KELTO_TRY(Attach(index));
          if (stack_.size() >= kMaxNesting)
            return base::Errorf(base::Code::kInvalid, "line {}: nesting is too deep",
                                e.start_mark.line + 1);
          Open open;
          open.index = index;
          open.flow = flow;
          open.indent = flow ? Indent() : static_cast<int>(e.start_mark.column);
          open.start_line = e.start_mark.line;
          stack_.push_back(std::move(open));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Open open = std::move(stack_.back());
          stack_.pop_back();
          KELTO_TRY(Ended(open.index, e.end_mark, open.flow));
          if (open.flow && e.end_mark.line > open.start_line) {
            bool map = e.type == YAML_MAPPING_END_EVENT;
            KELTO_TRY(CheckIndent(open.start_line, e.end_mark.line, open.indent, true,
                                  map ? "the mapping" : "the list",
                                  map ? "a closing }" : "a closing ]"));
          }
          break;
        }
        default:
          break;
      }
    }
  }

  base::UnexpectedError ParserError(const yaml_parser_t& p) {
    if (p.error == YAML_MEMORY_ERROR) return base::Fail("out of memory", base::Code::kInvalid);
    std::string problem = p.problem ? p.problem : "invalid YAML";
    size_t line = p.problem_mark.line + 1;
    if (p.error == YAML_READER_ERROR) {
      size_t offset = std::min(p.problem_offset, text_.size());
      line =
          static_cast<size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) -
                              line_starts_.begin());
    }
    if (p.context) {
      return base::Errorf(base::Code::kInvalid, "line {}: {} ({} on line {})", line, problem,
                          p.context, p.context_mark.line + 1);
    }
    return base::Errorf(base::Code::kInvalid, "line {}: {}", line, problem);
  }

  // The byte offset of a mark: libyaml counts its index and column in
  // characters, not bytes.
  size_t Offset(const yaml_mark_t& mark) const {
    if (mark.line >= line_starts_.size()) return text_.size();
    size_t i = line_starts_[mark.line];
    for (size_t column = 0; column < mark.column && i < text_.size(); ++column) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xc0) == 0x80) ++i;
    }
    return i;
  }

  int32_t NewNode(Kind kind, const yaml_mark_t& mark) {
    TreeNode n;
    n.kind = kind;
    n.line = static_cast<int32_t>(mark.line + 1);
    tree_->nodes.push_back(std::move(n));
    ends_.push_back(std::string_view::npos);
    return static_cast<int32_t>(tree_->nodes.size() - 1);
  }

  // Records where a quoted scalar or a flow collection ends: as a key in
  // block context its ":" must be followed by white space.
  // Also refuses a comment that touches it: "#" must follow white space.
  base::Status Ended(int32_t index, const yaml_mark_t& end, bool flow_style) {
    if (!flow_style) return base::Ok();
    size_t at = Offset(end);
    ends_[index] = at;
    if (at < text_.size() && text_[at] == '#')
      return base::Errorf(base::Code::kInvalid, "line {}: expected white space before a comment",
                          end.line + 1);
    return base::Ok();
  }

  // What libyaml lets through at the start of a scalar: a block scalar
  // header touching a comment ("|#"), and a plain scalar that is only an
  // indicator ("-", "?" or ":" with nothing after it, as in "[-]").
  base::Status CheckScalarStart(yaml_scalar_style_t style, size_t length,
                                const yaml_mark_t& start) {
    size_t i = Offset(start);
    auto at = [&](size_t k) { return k < text_.size() ? text_[k] : '\n'; };
    if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) {
      ++i;
      while (std::strchr("0123456789+-", at(i)) && at(i) != '\0') ++i;
      if (at(i) == '#')
        return base::Errorf(base::Code::kInvalid, "line {}: expected white space before a comment",
                            start.line + 1);
    } else if (style == YAML_PLAIN_SCALAR_STYLE && length > 0 && std::strchr("-?:", at(i)) &&
               at(i) != '\0') {
      // In flow context the flow indicators end a scalar too.
      bool flow = !stack_.empty() && stack_.back().flow;
      char next = at(i + 1);
      if (next == '\0' || std::strchr(flow ? " \t\r\n,[]{}" : " \t\r\n", next))
        return base::Errorf(base::Code::kInvalid, "line {}: {} cannot stand alone as a value",
                            start.line + 1, base::Quote(std::string(1, at(i))));
    }
    return base::Ok();
  }

  // After an explicit "..." only a comment may stand on the line.
  base::Status CheckAfterEndMarker(const yaml_mark_t& end) {
    for (size_t i = Offset(end); i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '\n' || c == '\r' || c == '#') break;
      if (c != ' ' && c != '\t')
        return base::Errorf(base::Code::kInvalid, "line {}: content after the document end marker",
                            end.line + 1);
    }
    return base::Ok();
  }

  base::Status NextEventParses(yaml_parser_t& parser) {
    Event next;
    if (!yaml_parser_parse(&parser, &next.e)) return ParserError(parser);
    return base::Ok();
  }

  // In block context a quoted or flow key's ":" needs white space after it
  // ("a":b is one scalar's worth of trouble, not a key and a value).
  base::Status CheckValueIndicator(int32_t key) {
    size_t i = ends_[key];
    if (i == std::string_view::npos) return base::Ok();
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    if (i >= text_.size() || text_[i] != ':') return base::Ok();
    ++i;
    if (i >= text_.size() || text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' ||
        text_[i] == '\r')
      return base::Ok();
    return base::Errorf(base::Code::kInvalid, "line {}: expected white space after \":\"",
                        tree_->nodes[key].line);
  }

  void Anchor(const yaml_char_t* anchor, int32_t index) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = index;
  }

  // The column that continuation lines must pass.
  int Indent() const { return stack_.empty() ? -1 : stack_.back().indent; }

  // Puts a finished (or just opened) node into its parent.
  base::Status Attach(int32_t index) {
    if (stack_.empty()) {
      root_ = index;
      return base::Ok();
    }
    Open& parent = stack_.back();
    std::vector<int32_t>& children = tree_->nodes[parent.index].children;
    if (tree_->nodes[parent.index].kind == Kind::kSequence) {
      children.push_back(index);
      return base::Ok();
    }
    if (!parent.expect_key) {
      parent.expect_key = true;
      if (!parent.flow) KELTO_TRY(CheckValueIndicator(parent.key));
      if (parent.skip_value) {
        parent.skip_value = false;
      } else {
        children.push_back(index);
      }
      return base::Ok();
    }
    parent.expect_key = false;
    parent.key = index;
    const TreeNode& key = tree_->nodes[index];
    if (key.kind == Kind::kScalar) {
      if (auto repeat = Repeated(parent, key)) {
        parent.skip_value = true;
        return d_.Problem(key.line, *repeat);
      }
    }
    children.push_back(index);
    return base::Ok();
  }

  // The problem of a key given before in the same mapping: the same text,
  // or text that reads as the same value (1 and 01, null and ~).
  std::optional<std::string> Repeated(Open& parent, const TreeNode& key) {
    auto [text_it, fresh_text] = parent.texts.emplace(key.scalar, key.line);
    if (!fresh_text) {
      return fmt::format("key {} is repeated (first on line {})", base::Quote(key.scalar),
                         text_it->second);
    }
    auto [value_it, fresh_value] =
        parent.values.emplace(CanonicalKey(key), std::make_pair(key.line, key.scalar));
    if (!fresh_value) {
      return fmt::format("key {} is repeated (first on line {} as {})", base::Quote(key.scalar),
                         value_it->second.first, base::Quote(value_it->second.second));
    }
    return std::nullopt;
  }

  // Lines first+1 .. last (0-based) continue a quoted scalar or a flow
  // collection: each must be indented past `indent`, except blank lines
  // (and, in flow collections, comment lines).
  base::Status CheckIndent(size_t first, size_t last, int indent, bool comments, const char* what,
                           const char* missing) {
    if (indent < 0) return base::Ok();
    for (size_t line = first + 1; line <= last && line < line_starts_.size(); ++line) {
      size_t begin = line_starts_[line];
      size_t end = line + 1 < line_starts_.size() ? line_starts_[line + 1] : text_.size();
      std::string_view s = text_.substr(begin, end - begin);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
      size_t spaces = 0;
      while (spaces < s.size() && s[spaces] == ' ') ++spaces;
      if (spaces == s.size()) continue;
      if (comments) {
        // Comment lines, and the closing bracket on a line of its own.
        size_t first_char = s.find_first_not_of(" \t");
        if (first_char != std::string_view::npos && s[first_char] == '#') continue;
        if (line == last && first_char != std::string_view::npos &&
            (s[first_char] == ']' || s[first_char] == '}'))
          continue;
      }
      if (static_cast<int>(spaces) <= indent) {
        return base::Errorf(base::Code::kInvalid,
                            "line {}: not indented enough to continue {} from line {} ({} may be "
                            "missing)",
                            line + 1, what, first + 1, missing);
      }
    }
    return base::Ok();
  }

  Decoder& d_;
  std::string_view text_;
  std::vector<size_t> line_starts_;
  std::shared_ptr<Tree> tree_;
  std::vector<Open> stack_;
  // Where each quoted scalar and flow collection ends (byte offset).
  std::vector<size_t> ends_;
  std::unordered_map<std::string, int32_t> anchors_;
  int32_t root_ = -1;
};

base::UnexpectedError NodeError(const Node& n, std::string_view message) {
  return base::Fail(fmt::format("line {}: {}", Line(n), message), base::Code::kInvalid);
}

bool IsNullValue(const Node& n) {
  return !n.IsDefined() || (n.IsPlain() && IsNullWord(n.Scalar()));
}

base::Result<Node> LoadFirst(std::string_view text) {
  Decoder d;
  return LoadFirst(d, text);
}

base::Result<Node> LoadFirst(Decoder& d, std::string_view text) {
  // The reader passes bytes through; YAML streams hold printable UTF-8 only,
  // and a raw NUL or DEL would reach values that no writer can give back.
  std::string_view problem;
  if (int line = FirstBadLine(text, &problem); line > 0)
    return base::Errorf(base::Code::kInvalid, "line {}: {}", line, problem);
  Builder builder(d, text);
  KELTO_TRY_ASSIGN(Node root, builder.Run());
  // Aliases let a few bytes stand for a vast tree, which decoding would
  // build in full. Without aliases a document has fewer nodes than twice
  // its bytes, so that (or a fixed floor) bounds the expanded tree.
  int64_t budget = std::max<int64_t>(kMaxNodes, 2 * static_cast<int64_t>(text.size()));
  // The error names the top-level key whose value overran: an alias has no
  // position of its own, only that of what it points at.
  constexpr std::string_view kTooFar = "aliases expand the document too far";
  if (root.IsMap()) {
    for (size_t i = 0; i < root.size(); ++i) {
      if (Overspends(root.Key(i), 1, &budget) || Overspends(root.Value(i), 1, &budget))
        return NodeError(root.Key(i), kTooFar);
    }
  } else if (Overspends(root, 0, &budget)) {
    return NodeError(root, kTooFar);
  }
  return root;
}

base::Result<Record> Record::OpenFree(const Node& n) {
  Decoder d;
  return OpenFree(d, n);
}

base::Result<Record> Record::OpenFree(Decoder& d, const Node& n) {
  Record r;
  if (IsNullValue(n)) return r;
  if (!n.IsMap()) {
    KELTO_TRY(d.Problem(n, "expected a mapping, got " + KindOf(n)));
    return r;
  }
  r.entries_.reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    Node key = n.Key(i);
    if (!IsNullValue(key) && !key.IsScalar()) {
      KELTO_TRY(d.Problem(key, "a key must be text, got " + KindOf(key)));
      continue;
    }
    std::string text;
    if (!IsNullValue(key)) {
      if (auto problem = TextProblem(key.Scalar())) {
        KELTO_TRY(d.Problem(key, *problem));
        continue;
      }
      text = key.Scalar();
    }
    r.entries_.emplace_back(std::move(text), n.Value(i));
    r.key_lines_.push_back(Line(key));
  }
  return r;
}

base::Result<Record> Record::Open(const Node& n, std::initializer_list<std::string_view> keys) {
  Decoder d;
  return Open(d, n, std::span<const std::string_view>(keys.begin(), keys.size()));
}

base::Result<Record> Record::Open(Decoder& d, const Node& n,
                                  std::span<const std::string_view> keys) {
  KELTO_TRY_ASSIGN(Record all, OpenFree(d, n));
  Record r;
  for (size_t i = 0; i < all.entries_.size(); ++i) {
    const std::string& text = all.entries_[i].first;
    if (std::find(keys.begin(), keys.end(), text) == keys.end()) {
      KELTO_TRY(d.Problem(all.key_lines_[i], "unknown key " + base::Quote(text)));
      continue;
    }
    r.entries_.push_back(std::move(all.entries_[i]));
    r.key_lines_.push_back(all.key_lines_[i]);
  }
  return r;
}

int Record::Find(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return static_cast<int>(i);
  return -1;
}

Node Record::Get(std::string_view key) const {
  int i = Find(key);
  return i < 0 ? Node() : entries_[static_cast<size_t>(i)].second;
}

bool Record::Has(std::string_view key) const { return Find(key) >= 0; }

base::Status Decode(Decoder& d, const Node& n, std::string* out) {
  if (IsNullValue(n)) return base::Ok();
  if (!n.IsScalar()) return ExpectScalar(d, n, "text");
  return ScalarText(d, n, out);
}

base::Status Decode(Decoder& d, const Node& n, int64_t* out) {
  if (IsNullValue(n)) return base::Ok();
  if (!n.IsScalar()) return ExpectScalar(d, n, "an integer");
  const std::string& s = n.Scalar();
  bool overflow = false;
  std::optional<int64_t> v = IsPlain(n) ? ParsePlainInt(s, &overflow) : std::nullopt;
  if (overflow) return d.Problem(n, fmt::format("integer {} is out of range", s));
  if (!v) return d.Problem(n, fmt::format("expected an integer, got {}", base::Quote(s)));
  *out = *v;
  return base::Ok();
}

base::Status Decode(Decoder& d, const Node& n, double* out) {
  if (IsNullValue(n)) return base::Ok();
  if (!n.IsScalar()) return ExpectScalar(d, n, "a number");
  const std::string& s = n.Scalar();
  double v = 0;
  Number kind = IsPlain(n) ? ParsePlainNumber(s, &v) : Number::kNone;
  if (kind == Number::kNotFinite)
    return d.Problem(n, fmt::format("{} is not a finite number", base::Quote(s)));
  if (kind != Number::kOk)
    return d.Problem(n, fmt::format("expected a number, got {}", base::Quote(s)));
  *out = v;
  return base::Ok();
}

base::Status Decode(Decoder& d, const Node& n, bool* out) {
  if (IsNullValue(n)) return base::Ok();
  if (!n.IsScalar()) return ExpectScalar(d, n, "true or false");
  std::optional<bool> v = IsPlain(n) ? ParseFlag(n.Scalar()) : std::nullopt;
  if (!v)
    return d.Problem(n, fmt::format("expected true or false, got {}", base::Quote(n.Scalar())));
  *out = *v;
  return base::Ok();
}

base::Status Decode(Decoder& d, const Node& n, nlohmann::json* out) {
  int64_t budget = 0;
  return ToJson(d, n, out, 0, &budget);
}

// ---------------------------------------------------------------- writing

void EmitText(YAML::Emitter& e, const std::string& s) {
  if (HasNonPrintable(s)) {
    // Escaping every character beyond ASCII is yaml-cpp's only way to
    // escape the few it would otherwise write raw.
    e << YAML::DoubleQuoted << YAML::EscapeNonAscii << s;
  } else if (NeedsQuotes(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

void EmitInt(YAML::Emitter& e, int64_t v) { e << fmt::format("{}", v); }

void EmitNumber(YAML::Emitter& e, double v) {
  // std::to_chars gives the shortest text that reads back to the same
  // double (fmt's header-only build under clang 14 drops digits: 5.1 -> 5).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  e << std::string(buf, ec == std::errc() ? end : buf);
}

void EmitBool(YAML::Emitter& e, bool v) { e << (v ? "true" : "false"); }

void EmitJson(YAML::Emitter& e, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      e << YAML::BeginMap;
      for (const auto& [key, value] : v.items()) {
        e << YAML::Key;
        EmitText(e, key);
        e << YAML::Value;
        EmitJson(e, value);
      }
      e << YAML::EndMap;
      break;
    case nlohmann::json::value_t::array:
      e << YAML::BeginSeq;
      for (const auto& item : v) EmitJson(e, item);
      e << YAML::EndSeq;
      break;
    case nlohmann::json::value_t::string:
      EmitText(e, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      EmitBool(e, v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      EmitInt(e, v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      e << fmt::format("{}", v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      EmitNumber(e, v.get<double>());
      break;
    default:
      e << YAML::Null;
      break;
  }
}

base::Result<std::string> Finish(const YAML::Emitter& e) {
  if (!e.good()) return base::Fail("write YAML: " + e.GetLastError());
  std::string text = e.c_str();
  text += "\n";
  return text;
}

}  // namespace kelto::strictyaml
