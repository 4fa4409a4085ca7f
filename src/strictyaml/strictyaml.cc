#include "strictyaml/strictyaml.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <sstream>
#include <unordered_map>

#include "base/strings.h"

namespace kelto::strictyaml {
namespace {

// Free-form values may use aliases; a document that expands beyond these is
// refused rather than walked (aliases can even point back at themselves).
constexpr int kMaxDepth = 256;
constexpr int64_t kMaxNodes = 200000;

std::string KindOf(const YAML::Node& n) {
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
    if (cp == '\n') ++line;
    i += len;
  }
  return 0;
}

// Whether a plain or double-quoted scalar written by yaml-cpp would carry a
// character raw that the reader refuses: yaml-cpp escapes C0 and C1
// controls, but writes DEL, U+FFFE and U+FFFF as they are.
bool HasNonPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    if (len == 0) return false;  // not UTF-8: nothing an escape could mend
    if (!IsPrintable(cp)) return true;
    i += len;
  }
  return false;
}

// A scalar's text. yaml-cpp reads the escapes \N and \_ as the single bytes
// 0x85 and 0xA0 instead of their UTF-8 forms; the stream itself is valid
// UTF-8, so a stray byte can only come from one of them and is given the
// UTF-8 form of the code point it stands for. The noncharacters U+FFFE and
// U+FFFF, which only an escape can spell, are refused: yaml-cpp cannot write
// them back.
base::Result<std::string> ScalarText(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = base::DecodeRune(s, i, &cp);
    if (len > 0) {
      if (cp == 0xfffe || cp == 0xffff)
        return NodeError(n, fmt::format("U+{:04X} is not a character", static_cast<uint32_t>(cp)));
      out.append(s, i, len);
      i += len;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i++]);
    out += static_cast<char>(0xc0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3f));
  }
  return out;
}

// Walks a value as decoders will, aliases expanded, spending one unit of
// `budget` per node; true once the budget is spent. Nothing is decoded below
// kMaxDepth (decoders refuse such depths), so the walk stops descending
// there; an alias that points back at its own ancestor is thereby cut off.
bool Overspends(const YAML::Node& n, int depth, int64_t* budget) {
  if (--*budget < 0) return true;
  if (depth >= kMaxDepth) return false;
  if (n.IsMap()) {
    for (const auto& kv : n) {
      if (Overspends(kv.first, depth + 1, budget) || Overspends(kv.second, depth + 1, budget))
        return true;
    }
  } else if (n.IsSequence()) {
    for (const auto& item : n) {
      if (Overspends(item, depth + 1, budget)) return true;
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
base::Status ExpectScalar(const YAML::Node& n, std::string_view want) {
  if (!n.IsScalar()) return NodeError(n, fmt::format("expected {}, got {}", want, KindOf(n)));
  return base::Ok();
}

base::Status ToJson(const YAML::Node& n, nlohmann::json* out, int depth, int64_t* budget) {
  if (++*budget > kMaxNodes) return NodeError(n, "value is too large (aliases expand too far)");
  if (depth > kMaxDepth) return NodeError(n, "value is nested too deeply");
  if (IsNullValue(n)) {
    *out = nullptr;
    return base::Ok();
  }
  if (n.IsMap()) {
    KELTO_TRY_ASSIGN(auto r, Record::OpenFree(n));
    *out = nlohmann::json::object();
    for (const auto& [key, value] : r.entries()) {
      nlohmann::json child;
      KELTO_TRY(ToJson(value, &child, depth + 1, budget));
      (*out)[key] = std::move(child);
    }
    return base::Ok();
  }
  if (n.IsSequence()) {
    *out = nlohmann::json::array();
    for (const auto& item : n) {
      nlohmann::json child;
      KELTO_TRY(ToJson(item, &child, depth + 1, budget));
      out->push_back(std::move(child));
    }
    return base::Ok();
  }
  if (!IsPlain(n)) {
    KELTO_TRY_ASSIGN(*out, ScalarText(n));
    return base::Ok();
  }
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
  double d = 0;
  switch (ParsePlainNumber(s, &d)) {
    case Number::kOk:
      *out = d;
      return base::Ok();
    case Number::kNotFinite:
      return NodeError(n, fmt::format("{} is not a finite number", base::Quote(s)));
    default:
      break;
  }
  KELTO_TRY_ASSIGN(*out, ScalarText(n));
  return base::Ok();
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

}  // namespace

int Line(const YAML::Node& n) {
  if (!n.IsDefined()) return 0;
  YAML::Mark m = n.Mark();
  return m.is_null() ? 0 : m.line + 1;
}

base::UnexpectedError NodeError(const YAML::Node& n, std::string_view message) {
  return base::Fail(fmt::format("line {}: {}", Line(n), message), base::Code::kInvalid);
}

bool IsNullValue(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

bool IsPlain(const YAML::Node& n) { return n.IsDefined() && n.Tag() == "?"; }

base::Result<YAML::Node> LoadFirst(std::string_view text) {
  // The reader passes bytes through; YAML streams hold printable UTF-8 only,
  // and a raw NUL or DEL would reach values that no writer can give back.
  std::string_view problem;
  if (int line = FirstBadLine(text, &problem); line > 0)
    return base::Errorf(base::Code::kInvalid, "line {}: {}", line, problem);
  try {
    std::istringstream in{std::string(text)};
    YAML::Node root = YAML::Load(in);
    // A stream without a document gives a node without a position.
    if (root.IsNull() && root.Mark().is_null()) return base::Fail("EOF", base::Code::kInvalid);
    // Aliases let a few bytes stand for a vast tree, which decoding would
    // build in full. Without aliases a document has fewer nodes than twice
    // its bytes, so that (or a fixed floor) bounds the expanded tree.
    int64_t budget = std::max<int64_t>(kMaxNodes, 2 * static_cast<int64_t>(text.size()));
    // The error names the top-level key whose value overran: an alias has
    // no position of its own, only that of what it points at.
    constexpr std::string_view kTooFar = "aliases expand the document too far";
    if (root.IsMap()) {
      for (const auto& kv : root) {
        if (Overspends(kv.first, 1, &budget) || Overspends(kv.second, 1, &budget))
          return NodeError(kv.first, kTooFar);
      }
    } else if (Overspends(root, 0, &budget)) {
      return NodeError(root, kTooFar);
    }
    return root;
  } catch (const YAML::DeepRecursion& e) {
    return base::Errorf(base::Code::kInvalid, "line {}: nesting is too deep",
                        e.mark.is_null() ? 0 : e.mark.line + 1);
  } catch (const YAML::Exception& e) {
    return base::Errorf(base::Code::kInvalid, "line {}: {}", e.mark.is_null() ? 0 : e.mark.line + 1,
                        e.msg);
  } catch (const std::exception& e) {
    return base::Fail(e.what(), base::Code::kInvalid);
  }
}

base::Result<Record> Record::OpenFree(const YAML::Node& n) {
  Record r;
  if (IsNullValue(n)) return r;
  if (!n.IsMap()) return NodeError(n, "expected a mapping, got " + KindOf(n));
  std::unordered_map<std::string, int> seen;
  r.entries_.reserve(n.size());
  for (const auto& kv : n) {
    const YAML::Node& key = kv.first;
    if (!IsNullValue(key) && !key.IsScalar())
      return NodeError(key, "a key must be text, got " + KindOf(key));
    std::string text;
    if (!IsNullValue(key)) {
      KELTO_TRY_ASSIGN(text, ScalarText(key));
    }
    auto [it, fresh] = seen.emplace(text, Line(key));
    if (!fresh) {
      return NodeError(
          key, fmt::format("key {} is repeated (first on line {})", base::Quote(text), it->second));
    }
    r.entries_.emplace_back(std::move(text), kv.second);
    r.key_lines_.push_back(Line(key));
  }
  return r;
}

base::Result<Record> Record::Open(const YAML::Node& n,
                                  std::initializer_list<std::string_view> keys) {
  KELTO_TRY_ASSIGN(Record r, OpenFree(n));
  for (size_t i = 0; i < r.entries_.size(); ++i) {
    const std::string& text = r.entries_[i].first;
    bool known = false;
    for (std::string_view k : keys) known = known || k == text;
    if (!known) {
      return base::Fail(fmt::format("line {}: unknown key {}", r.key_lines_[i], base::Quote(text)),
                        base::Code::kInvalid);
    }
  }
  return r;
}

YAML::Node Record::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return YAML::Node(YAML::NodeType::Undefined);
}

bool Record::Has(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return true;
  return false;
}

base::Status Decode(const YAML::Node& n, std::string* out) {
  if (IsNullValue(n)) return base::Ok();
  KELTO_TRY(ExpectScalar(n, "text"));
  KELTO_TRY_ASSIGN(*out, ScalarText(n));
  return base::Ok();
}

base::Status Decode(const YAML::Node& n, int64_t* out) {
  if (IsNullValue(n)) return base::Ok();
  KELTO_TRY(ExpectScalar(n, "an integer"));
  const std::string& s = n.Scalar();
  bool overflow = false;
  std::optional<int64_t> v = IsPlain(n) ? ParsePlainInt(s, &overflow) : std::nullopt;
  if (overflow) return NodeError(n, fmt::format("integer {} is out of range", s));
  if (!v) return NodeError(n, fmt::format("expected an integer, got {}", base::Quote(s)));
  *out = *v;
  return base::Ok();
}

base::Status Decode(const YAML::Node& n, double* out) {
  if (IsNullValue(n)) return base::Ok();
  KELTO_TRY(ExpectScalar(n, "a number"));
  const std::string& s = n.Scalar();
  double v = 0;
  Number kind = IsPlain(n) ? ParsePlainNumber(s, &v) : Number::kNone;
  if (kind == Number::kNotFinite)
    return NodeError(n, fmt::format("{} is not a finite number", base::Quote(s)));
  if (kind != Number::kOk)
    return NodeError(n, fmt::format("expected a number, got {}", base::Quote(s)));
  *out = v;
  return base::Ok();
}

base::Status Decode(const YAML::Node& n, bool* out) {
  if (IsNullValue(n)) return base::Ok();
  KELTO_TRY(ExpectScalar(n, "true or false"));
  std::optional<bool> v = IsPlain(n) ? ParseFlag(n.Scalar()) : std::nullopt;
  if (!v)
    return NodeError(n, fmt::format("expected true or false, got {}", base::Quote(n.Scalar())));
  *out = *v;
  return base::Ok();
}

base::Status Decode(const YAML::Node& n, nlohmann::json* out) {
  int64_t budget = 0;
  return ToJson(n, out, 0, &budget);
}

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

void EmitTextList(YAML::Emitter& e, const std::vector<std::string>& items) {
  e << YAML::BeginSeq;
  for (const auto& s : items) EmitText(e, s);
  e << YAML::EndSeq;
}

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
