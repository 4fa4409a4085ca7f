/*
 * Parses and runs a small template language with text, {{actions}}, pipelines and if/with/else
 * blocks. Template::Parse copies the text into a heap Tree, and Parser turns it into Nodes whose
 * string_views point into that copy. Every function name is resolved while parsing, registered
 * functions first and then builtins, so an unknown name fails at parse time. Execute walks the
 * nodes with Executor, using the data record as the first dot and appending to one output string
 * capped at max_output bytes. Parse errors give "line: problem"; run errors give "name:line:col:
 * problem".
 */
#include "workflow/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include "base/strings.h"

namespace kelto::workflow {
namespace {

// The reason tag that Call checks, so a too-large error passes up unwrapped instead of being
// prefixed with a position.
constexpr std::string_view kTooLarge = "too-large";

enum class Builtin { kNone, kAnd, kOr, kNot, kEq, kNe, kLt, kLe, kGt, kGe, kLen, kIndex, kPrint };

struct BuiltinName {
  std::string_view name;
  Builtin id;
};
// Consulted only when no registered function has the name, so a registered function of the same
// name takes its place.
constexpr BuiltinName kBuiltins[] = {
    {"and", Builtin::kAnd}, {"or", Builtin::kOr},       {"not", Builtin::kNot},
    {"eq", Builtin::kEq},   {"ne", Builtin::kNe},       {"lt", Builtin::kLt},
    {"le", Builtin::kLe},   {"gt", Builtin::kGt},       {"ge", Builtin::kGe},
    {"len", Builtin::kLen}, {"index", Builtin::kIndex}, {"print", Builtin::kPrint},
};

Builtin FindBuiltin(std::string_view name) {
  for (const auto& b : kBuiltins)
    if (b.name == name) return b.id;
  return Builtin::kNone;
}

// Declared ahead because Arg holds a nested Pipeline through unique_ptr, which also makes Arg
// move-only.
struct Pipeline;

// One operand of a command.
struct Arg {
  enum class Type { kDot, kField, kFunction, kLiteral, kPipeline };
  Type type = Type::kDot;
  // The byte offset in the source, used for run-time error positions.
  size_t pos = 0;
  std::string_view source;               // as written
  // For ".a.b" this holds {"a", "b"}; each is a view into Tree::source.
  std::vector<std::string_view> fields;  // kField
  // Points into the TemplateFunctions map given to Parse, so that map must outlive every Execute.
  const TemplateFunction* fn = nullptr;  // kFunction: a registered one
  Builtin builtin = Builtin::kNone;      // kFunction: a built-in one
  Value literal;                         // kLiteral
  std::unique_ptr<Pipeline> pipeline;    // kPipeline
};

struct Command {
  size_t pos = 0;
  std::vector<Arg> args;
};

struct Pipeline {
  size_t pos = 0;
  std::vector<Command> commands;
};

struct Node {
  enum class Type { kText, kAction, kControl };
  struct Branch {
    // When set, a taken branch runs its body with the condition's value as dot.
    bool with = false;
    Pipeline condition;
    std::vector<Node> body;
  };
  Type type = Type::kText;
  std::string_view text;         // kText
  Pipeline pipeline;             // kAction
  std::vector<Branch> branches;  // kControl: if / else if / with ...
  // Empty when there is no {{else}}.
  std::vector<Node> otherwise;   // kControl: the final else
};

// ASCII white space only.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c); }

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The character at `s[i]` in %q form (a single byte when it is not UTF-8).
std::string QuoteCharAt(std::string_view s, size_t i) {
  char32_t r;
  // DecodeRune's 0 for an invalid sequence quotes just the one byte.
  size_t n = base::DecodeRune(s, i, &r);
  return base::Quote(s.substr(i, n == 0 ? 1 : n));
}

}  // namespace

// Owns the source that every node's string_view points into. Template keeps it behind a
// unique_ptr, so moving a Template does not move the text.
struct Template::Tree {
  std::string name;
  std::string source;
  std::vector<Node> root;
  const TemplateFunctions* functions = nullptr;

  // 1-based line and column of a byte offset.
  std::pair<size_t, size_t> LineCol(size_t pos) const {
    // Clamped because EOF errors pass s_.size().
    pos = std::min(pos, source.size());
    size_t line = 1 + static_cast<size_t>(std::count(source.begin(), source.begin() + pos, '\n'));
    size_t nl = source.rfind('\n', pos == 0 ? std::string::npos : pos - 1);
    size_t col = nl == std::string::npos || pos == 0 ? pos + 1 : pos - nl;
    return {line, col};
  }
};

namespace {

class Parser {
 public:
  explicit Parser(Template::Tree* tree) : t_(tree), s_(tree->source) {}

  base::Status Parse() {
    KELTO_TRY_ASSIGN(Stop stop, List(&t_->root));
    // A top-level {{end}} or {{else}} has no {{if}} or {{with}} to close.
    if (stop == Stop::kEnd) return Fail(action_, "unexpected {{end}}");
    if (stop == Stop::kElse) return Fail(action_, "unexpected {{else}}");
    return base::Ok();
  }

 private:
  enum class Stop { kEof, kEnd, kElse };

  base::UnexpectedError Fail(size_t pos, std::string_view problem) const {
    // Parse errors carry only the line, not the template name or column.
    return base::Errorf("{}: {}", t_->LineCol(pos).first, problem);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // The keyword `w` at the position, not followed by a name character.
  bool Keyword(std::string_view w) const {
    // "ends" is not "end" and "if2" is not "if", because a name character may not follow the
    // keyword.
    return s_.substr(pos_).starts_with(w) &&
           (pos_ + w.size() == s_.size() || !IsNameChar(s_[pos_ + w.size()]));
  }
  // The end of the action: "}}", or " -}}" with white space before the dash.
  bool AtClose() const {
    if (s_.substr(pos_).starts_with("}}")) return true;
    // The white space required before the dash keeps "-}}" from closing a number such as "{{3-}}".
    return s_.substr(pos_).starts_with("-}}") && pos_ > 0 && IsSpace(s_[pos_ - 1]);
  }
  base::Status Close() {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(action_, "unclosed action");
    if (s_.substr(pos_).starts_with("}}")) {
      pos_ += 2;
      return base::Ok();
    }
    if (AtClose()) {
      pos_ += 3;
      // Tells List to strip the leading white space of the next text node.
      trim_next_ = true;
      return base::Ok();
    }
    return Fail(pos_, fmt::format("unexpected {} in action", QuoteCharAt(s_, pos_)));
  }

  base::Status Enter(size_t at) {
    // Each if/with and each parenthesized pipeline adds a level, which bounds the recursion
    // through List, Control and ParsePipeline. The matching decrements run only on success,
    // because any failure ends the parse.
    if (++depth_ > kMaxTemplateDepth) return Fail(at, "transform nests too deeply");
    return base::Ok();
  }

  // Nodes up to an {{end}}, an {{else}} (the keyword consumed, the rest of
  // the action not) or the end of the text.
  base::Result<Stop> List(std::vector<Node>* out) {
    while (true) {
      const size_t open = s_.find("{{", pos_);
      std::string_view text =
          s_.substr(pos_, (open == std::string_view::npos ? s_.size() : open) - pos_);
      // Applies a "-}}" from the previous action to this text.
      if (trim_next_) {
        text = TrimLeftSpace(text);
        trim_next_ = false;
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) out->push_back(Node{.type = Node::Type::kText, .text = text});
        pos_ = s_.size();
        return Stop::kEof;
      }
      pos_ = open + 2;
      // "{{- " trims the trailing white space of the text before it. The dash must be followed by
      // white space, so "{{-3}}" reads as the number -3.
      if (pos_ + 1 < s_.size() && s_[pos_] == '-' && IsSpace(s_[pos_ + 1])) {
        text = TrimRightSpace(text);
        pos_ += 2;
      }
      if (!text.empty()) out->push_back(Node{.type = Node::Type::kText, .text = text});
      // Remembered so errors inside this action point at its "{{".
      action_ = open;
      SkipSpace();
      if (Keyword("end")) {
        pos_ += 3;
        KELTO_TRY(Close());
        return Stop::kEnd;
      }
      if (Keyword("else")) {
        pos_ += 4;
        // Only the keyword is consumed; Control reads what follows, which is "if", "with" or the
        // close.
        return Stop::kElse;
      }
      if (Keyword("if") || Keyword("with")) {
        // Control pushes its own node and reads through the matching {{end}}.
        KELTO_TRY(Control(out));
        continue;
      }
      if (pos_ >= s_.size()) return Fail(action_, "unclosed action");
      // "{{ }}" has no command at all.
      if (AtClose()) return Fail(action_, "missing value for command");
      Node action{.type = Node::Type::kAction};
      KELTO_TRY_ASSIGN(action.pipeline, ParsePipeline(/*in_parens=*/false));
      KELTO_TRY(Close());
      out->push_back(std::move(action));
    }
  }

  // {{if P}} or {{with P}} up to its {{end}}, with every {{else if}},
  // {{else with}} and {{else}} between.
  base::Status Control(std::vector<Node>* out) {
    KELTO_TRY(Enter(action_));
    Node control{.type = Node::Type::kControl};
    bool with = Keyword("with");
    // The loop handles one branch per pass. "{{if a}}x{{else if b}}y{{else}}z{{end}}" gives two
    // branches, an otherwise of "z" and needs only one {{end}}.
    pos_ += with ? 4 : 2;
    while (true) {
      Node::Branch branch{.with = with};
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(action_, "unclosed action");
      if (AtClose()) return Fail(action_, with ? "missing value for with" : "missing value for if");
      KELTO_TRY_ASSIGN(branch.condition, ParsePipeline(false));
      KELTO_TRY(Close());
      KELTO_TRY_ASSIGN(Stop stop, List(&branch.body));
      control.branches.push_back(std::move(branch));
      if (stop == Stop::kEof) return Fail(s_.size(), "unexpected EOF");
      if (stop == Stop::kEnd) break;
      SkipSpace();
      // "else if" and "else with" continue the same node; each chained branch decides on its own
      // whether it is a with.
      if (Keyword("if") || Keyword("with")) {
        with = Keyword("with");
        pos_ += with ? 4 : 2;
        continue;
      }
      // A plain {{else}} must close its action right away; its body then runs to {{end}}.
      KELTO_TRY(Close());
      KELTO_TRY_ASSIGN(stop, List(&control.otherwise));
      if (stop == Stop::kEof) return Fail(s_.size(), "unexpected EOF");
      // Only one plain {{else}} is allowed per block.
      if (stop == Stop::kElse) return Fail(action_, "expected {{end}}; found {{else}}");
      break;
    }
    --depth_;
    out->push_back(std::move(control));
    return base::Ok();
  }

  base::Result<Pipeline> ParsePipeline(bool in_parens) {
    Pipeline p{.pos = pos_};
    while (true) {
      SkipSpace();
      Command c{.pos = pos_};
      KELTO_TRY(ParseCommand(&c));
      if (c.args.empty()) return Fail(c.pos, "missing value for command");
      p.commands.push_back(std::move(c));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    // A ")" is valid only where a parenthesized pipeline is being read.
    if (!in_parens && pos_ < s_.size() && s_[pos_] == ')') {
      return Fail(pos_, "unexpected right paren");
    }
    // Each later stage gets the previous value as its last argument, so it must start with a
    // function. "{{.x | .y}}" fails at stage 2.
    for (size_t i = 1; i < p.commands.size(); ++i) {
      if (p.commands[i].args[0].type != Arg::Type::kFunction) {
        return Fail(p.commands[i].pos,
                    fmt::format("non executable command in pipeline stage {}", i + 1));
      }
    }
    return p;
  }

  base::Status ParseCommand(Command* c) {
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(action_, "unclosed action");
      if (AtClose() || s_[pos_] == '|' || s_[pos_] == ')') return base::Ok();
      KELTO_TRY_ASSIGN(Arg a, ParseOperand());
      c->args.push_back(std::move(a));
      // An operand must be followed by white space, "|", ")" or the close, so "\"a\"x" and ".a("
      // fail.
      if (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != '|' && s_[pos_] != ')' &&
          !AtClose()) {
        return Fail(pos_, fmt::format("unexpected {} in operand", QuoteCharAt(s_, pos_)));
      }
    }
  }

  base::Result<Arg> ParseOperand() {
    const size_t start = pos_;
    const char c = s_[pos_];
    Arg a{.pos = start};
    // A lone "." is dot. ".5" is not dot, because a digit is a name character, and it is not a
    // field, because a digit is not a letter, so it reaches the number branch.
    if (c == '.' && (pos_ + 1 >= s_.size() || !IsNameChar(s_[pos_ + 1]))) {
      ++pos_;
      a.type = Arg::Type::kDot;
    } else if (c == '.' && IsLetter(s_[pos_ + 1])) {
      a.type = Arg::Type::kField;
      while (pos_ < s_.size() && s_[pos_] == '.' && pos_ + 1 < s_.size() &&
             IsLetter(s_[pos_ + 1])) {
        const size_t seg = ++pos_;
        while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
        a.fields.push_back(s_.substr(seg, pos_ - seg));
      }
      // ".a." and ".a.1" stop the loop with a dot still in place, and are refused.
      if (pos_ < s_.size() && s_[pos_] == '.') {
        return Fail(pos_, fmt::format("unexpected . after term {}",
                                      base::Quote(s_.substr(start, pos_ - start))));
      }
    } else if (c == '"') {
      KELTO_TRY_ASSIGN(std::string text, Quoted());
      a.type = Arg::Type::kLiteral;
      a.literal = Value::Text(std::move(text));
    } else if (c == '`') {
      // A raw string has no escapes and may span lines.
      const size_t end = s_.find('`', pos_ + 1);
      if (end == std::string_view::npos) return Fail(start, "unterminated raw quoted string");
      a.type = Arg::Type::kLiteral;
      a.literal = Value::Text(std::string(s_.substr(pos_ + 1, end - pos_ - 1)));
      pos_ = end + 1;
    } else if (IsDigit(c) || c == '.' ||
               ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
                (IsDigit(s_[pos_ + 1]) || s_[pos_ + 1] == '.'))) {
      KELTO_TRY_ASSIGN(double n, NumberLiteral());
      a.type = Arg::Type::kLiteral;
      a.literal = Value::Number(n);
    } else if (IsLetter(c)) {
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
      const std::string_view name = s_.substr(start, pos_ - start);
      if (name == "true" || name == "false") {
        a.type = Arg::Type::kLiteral;
        a.literal = Value::Boolean(name == "true");
      } else if (name == "if" || name == "else" || name == "end" || name == "with") {
        return Fail(start, fmt::format("unexpected <{}> in command", name));
      } else {
        a.type = Arg::Type::kFunction;
        // Registered functions are looked up before builtins.
        if (t_->functions) {
          auto it = t_->functions->find(name);
          if (it != t_->functions->end()) a.fn = &it->second;
        }
        if (!a.fn) a.builtin = FindBuiltin(name);
        if (!a.fn && a.builtin == Builtin::kNone) {
          return Fail(start, fmt::format("function {} not defined", base::Quote(name)));
        }
      }
    } else if (c == '(') {
      KELTO_TRY(Enter(start));
      ++pos_;
      KELTO_TRY_ASSIGN(Pipeline inner, ParsePipeline(/*in_parens=*/true));
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ')') return Fail(start, "unclosed left paren");
      ++pos_;
      --depth_;
      a.type = Arg::Type::kPipeline;
      a.pipeline = std::make_unique<Pipeline>(std::move(inner));
    } else {
      return Fail(start, fmt::format("unexpected {} in operand", QuoteCharAt(s_, start)));
    }
    a.source = s_.substr(start, pos_ - start);
    return a;
  }

  // A double-quoted literal with Go's escapes.
  base::Result<std::string> Quoted() {
    const size_t start = pos_++;
    std::string out;
    // Requires exactly `digits` hex characters; the end check refuses a shorter valid prefix.
    auto hex = [&](size_t digits) -> std::optional<uint32_t> {
      if (pos_ + digits > s_.size()) return std::nullopt;
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + digits, v, 16);
      if (ec != std::errc() || p != s_.data() + pos_ + digits) return std::nullopt;
      pos_ += digits;
      return v;
    };
    while (true) {
      // A newline inside double quotes ends the literal as unterminated.
      const size_t stop = s_.find_first_of("\"\\\n", pos_);
      if (stop == std::string_view::npos || s_[stop] == '\n') {
        return Fail(start, "unterminated quoted string");
      }
      out.append(s_.substr(pos_, stop - pos_));
      pos_ = stop + 1;
      if (s_[stop] == '"') return out;
      if (pos_ >= s_.size()) return Fail(start, "unterminated quoted string");
      const char e = s_[pos_++];
      std::optional<uint32_t> code;
      switch (e) {
        case 'a':
          out += '\a';
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'v':
          out += '\v';
          continue;
        case '\\':
          out += '\\';
          continue;
        case '"':
          out += '"';
          continue;
        case '\'':
          out += '\'';
          continue;
        case 'x':
          code = hex(2);
          // \x writes a raw byte, which may leave the text as invalid UTF-8.
          if (code) out += static_cast<char>(*code);
          break;
        case 'u':
          code = hex(4);
          if (code && (*code < 0xD800 || *code > 0xDFFF))
            base::AppendRune(&out, *code);
          else
            code.reset();
          break;
        case 'U':
          code = hex(8);
          if (code && *code <= 0x10FFFF && (*code < 0xD800 || *code > 0xDFFF)) {
            base::AppendRune(&out, *code);
          } else {
            code.reset();
          }
          break;
        default:
          // Octal takes exactly three digits below 256: "\101" gives byte 65, while "\400" (256)
          // and "\12" fail.
          if (e >= '0' && e <= '7' && pos_ + 1 < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7' &&
              s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '7') {
            const uint32_t v = (e - '0') * 64 + (s_[pos_] - '0') * 8 + (s_[pos_ + 1] - '0');
            if (v < 256) {
              out += static_cast<char>(v);
              pos_ += 2;
              code = v;
            }
          }
      }
      // Unknown escapes and failed hex or octal forms all end here.
      if (!code) return Fail(start, "invalid escape in quoted string");
    }
  }

  // A number: an optional sign, digits with an optional fraction and
  // exponent; "_" may separate digits.
  base::Result<double> NumberLiteral() {
    const size_t start = pos_;
    if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
    // The scan is greedy over name characters, so "12abc" is read as one run and refused, rather
    // than split into a number and a name. A sign is taken only right after e or E.
    while (pos_ < s_.size() &&
           (IsNameChar(s_[pos_]) || s_[pos_] == '.' ||
            ((s_[pos_] == '-' || s_[pos_] == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))))
      ++pos_;
    const std::string_view run = s_.substr(start, pos_ - start);
    std::string digits;
    // Separators are removed: "1_000" becomes 1000.
    for (char ch : run)
      if (ch != '_') digits += ch;
    const char* b = digits.data();
    const char* e = digits.data() + digits.size();
    // from_chars does not accept a leading '+', so it is skipped.
    if (*b == '+') ++b;
    double v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    // Refuses letters other than exponents, so "inf", "nan" and hex forms that from_chars might
    // read are errors.
    const bool plain = std::all_of(b, e, [](char ch) {
      return IsDigit(ch) || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' || ch == '+';
    });
    if (ec != std::errc() || p != e || !plain || !std::isfinite(v)) {
      return Fail(start, fmt::format("bad number syntax: {}", base::Quote(run)));
    }
    return v;
  }

  Template::Tree* t_;
  std::string_view s_;
  size_t pos_ = 0;
  // The offset of the "{{" that Fail reports for errors about the whole action.
  size_t action_ = 0;  // where the action being read began
  int depth_ = 0;
  // Set by "-}}" and consumed by the next List pass.
  bool trim_next_ = false;
};

// Template truth: false, 0, "", an empty record and nothing are false.
bool Truthy(const Operand& v) {
  switch (v.kind()) {
    case Kind::kNothing:
      return false;
    case Kind::kBoolean:
      return v.boolean();
    case Kind::kNumber:
      return v.number() != 0;
    case Kind::kText:
      return !v.text().empty();
    case Kind::kRecord:
      return !v.record()->empty();
  }
  return false;
}

// `v` again, borrowing its text rather than copying it.
Operand Borrow(const Operand& v) {
  // Avoids copying dot's text. The view is valid only as long as dot is.
  if (v.kind() == Kind::kText) return Operand::Borrowed(v.text());
  return v;
}

class Executor {
 public:
  Executor(const Template::Tree& t, size_t max) : t_(t), max_(max) {}

  base::Status Walk(const std::vector<Node>& nodes, const Operand& dot) {
    for (const Node& n : nodes) {
      switch (n.type) {
        case Node::Type::kText:
          KELTO_TRY(Append(n.text));
          break;
        case Node::Type::kAction: {
          KELTO_TRY_ASSIGN(Operand v, RunPipeline(n.pipeline, dot));
          KELTO_TRY(Print(std::move(v)));
          break;
        }
        case Node::Type::kControl: {
          bool done = false;
          // The first truthy branch wins. A with branch passes the condition's value as dot.
          for (const auto& branch : n.branches) {
            KELTO_TRY_ASSIGN(Operand v, RunPipeline(branch.condition, dot));
            if (!Truthy(v)) continue;
            KELTO_TRY(Walk(branch.body, branch.with ? v : dot));
            done = true;
            break;
          }
          // With no truthy branch, the else body runs, or nothing runs when there is no else.
          if (!done) KELTO_TRY(Walk(n.otherwise, dot));
          break;
        }
      }
    }
    return base::Ok();
  }

  std::string Take() && { return std::move(out_); }

 private:
  base::Status Append(std::string_view text) {
    // The room left is max_ minus the output so far, taken without underflow. With max 10 and 8
    // bytes written, 3 more bytes fail.
    if (text.size() > max_ - std::min(max_, out_.size())) return base::Unexpected(TooLarge(max_));
    out_.append(text);
    return base::Ok();
  }

  base::Status Print(Operand v) {
    if (v.kind() == Kind::kText) {
      // The first text of the output is moved in whole instead of copied.
      if (out_.empty() && v.text().size() <= max_) {
        // The first text of the output becomes the output without a copy.
        out_ = std::move(v).TakeText();
        return base::Ok();
      }
      return Append(v.text());
    }
    std::string text;
    // Non-text values are written in AppendTextForm's form.
    AppendTextForm(&text, v);
    return Append(text);
  }

  base::UnexpectedError Fail(size_t pos, std::string_view problem) const {
    auto [line, col] = t_.LineCol(pos);
    return base::Errorf("{}:{}:{}: {}", t_.name, line, col, problem);
  }

  base::Result<Operand> RunPipeline(const Pipeline& p, const Operand& dot) {
    std::optional<Operand> piped;
    for (const Command& c : p.commands) {
      // Each command's result becomes the piped last argument of the next command. The parser
      // never leaves a pipeline without a command, so piped is set by the end.
      KELTO_TRY_ASSIGN(Operand v, RunCommand(c, dot, std::move(piped)));
      piped = std::move(v);
    }
    return std::move(*piped);
  }

  base::Result<Operand> RunCommand(const Command& c, const Operand& dot,
                                   std::optional<Operand> piped) {
    const Arg& head = c.args[0];
    if (head.type != Arg::Type::kFunction) {
      // A value such as a field or a literal takes neither arguments nor a piped input.
      if (c.args.size() > 1 || piped) {
        return Fail(head.pos, fmt::format("can't give argument to non-function {}", head.source));
      }
      return Evaluate(head, dot);
    }
    return Call(head, c.args, dot, std::move(piped));
  }

  // Calls the function `head` with the operands after it in `rest` (the
  // first is `head` itself) and then the piped value.
  base::Result<Operand> Call(const Arg& head, std::span<const Arg> rest, const Operand& dot,
                             std::optional<Operand> piped) {
    // The piped value counts toward the arguments.
    const size_t given = rest.size() - 1 + (piped ? 1 : 0);
    // and, or: arguments in order, stopping at the first that decides.
    if (head.builtin == Builtin::kAnd || head.builtin == Builtin::kOr) {
      if (given < 1) {
        return Fail(head.pos, fmt::format("{}: wants at least 1 argument, got 0", head.source));
      }
      // The result is the deciding operand itself, not a boolean: "or 0 \"x\"" gives "x". Operands
      // after it are not evaluated, so their errors never surface.
      const bool stop_at = head.builtin == Builtin::kOr;
      Operand v;
      for (size_t i = 1; i < rest.size(); ++i) {
        KELTO_TRY_ASSIGN(v, Evaluate(rest[i], dot));
        if (Truthy(v) == stop_at) return v;
      }
      // When no argument decides, the piped value is returned if there is one, otherwise the last
      // argument.
      if (piped) return std::move(*piped);
      return v;
    }
    std::vector<Operand> args;
    args.reserve(given);
    for (size_t i = 1; i < rest.size(); ++i) {
      KELTO_TRY_ASSIGN(Operand v, Evaluate(rest[i], dot));
      args.push_back(std::move(v));
    }
    if (piped) args.push_back(std::move(*piped));
    base::Result<Operand> r =
        head.fn ? CallRegistered(*head.fn, args) : CallBuiltin(head.builtin, args);
    if (!r) {
      // A too-large error keeps its own message and reason. Every other error gets the position
      // and the function's source text as prefix.
      if (r.error().reason() == kTooLarge) return base::Unexpected(r.error());
      return Fail(head.pos, fmt::format("{}: {}", head.source, r.error().message()));
    }
    return r;
  }

  base::Result<Operand> CallRegistered(const TemplateFunction& fn, std::span<Operand> args) {
    if (args.size() != fn.arity) {
      // Registered functions take exactly their arity.
      return base::Errorf("wants {} argument(s), got {}", fn.arity, args.size());
    }
    // max_ is passed on so the function can bound what it builds.
    return fn.call(args, max_);
  }

  base::Result<Operand> Evaluate(const Arg& a, const Operand& dot) {
    switch (a.type) {
      case Arg::Type::kDot:
        return Borrow(dot);
      case Arg::Type::kLiteral:
        return Operand::Of(a.literal);
      case Arg::Type::kPipeline:
        return RunPipeline(*a.pipeline, dot);
      case Arg::Type::kFunction:
        // A function named as an argument is called without arguments.
        return Call(a, std::span<const Arg>(&a, 1), dot, std::nullopt);
      case Arg::Type::kField: {
        Operand cur = Borrow(dot);
        // Tracks how much of the source path has been read, for messages: ".a.b" failing at b,
        // where .a is not a record, names ".a".
        size_t read = 0;  // bytes of the path read so far
        for (std::string_view field : a.fields) {
          const std::string_view so_far = a.source.substr(0, read);
          if (cur.kind() != Kind::kRecord) {
            return Fail(a.pos, fmt::format("{}: {} is {}, not a record", a.source,
                                           so_far.empty() ? "." : so_far, KindName(cur.kind())));
          }
          auto it = cur.record()->find(field);
          if (it == cur.record()->end()) {
            return Fail(a.pos, fmt::format("{}: no field {}", a.source, base::Quote(field)));
          }
          cur = Operand::Of(it->second);
          // Adds one for the dot before each name.
          read += 1 + field.size();
        }
        return cur;
      }
    }
    return Operand();
  }

  base::Result<Operand> CallBuiltin(Builtin b, std::span<Operand> args) {
    auto want = [&](size_t n) -> base::Status {
      if (args.size() != n) return base::Errorf("wants {} argument(s), got {}", n, args.size());
      return base::Ok();
    };
    switch (b) {
      case Builtin::kNot:
        KELTO_TRY(want(1));
        return Operand::Boolean(!Truthy(args[0]));
      case Builtin::kEq: {
        // True when the first argument equals any later one, so "eq .x 1 2" tests for 1 or 2.
        if (args.size() < 2) return base::Errorf("wants at least 2 arguments, got {}", args.size());
        for (size_t i = 1; i < args.size(); ++i) {
          KELTO_TRY_ASSIGN(int c, Compare(args[0], args[i], /*ordered=*/false));
          if (c == 0) return Operand::Boolean(true);
        }
        return Operand::Boolean(false);
      }
      case Builtin::kNe: {
        KELTO_TRY(want(2));
        KELTO_TRY_ASSIGN(int c, Compare(args[0], args[1], false));
        return Operand::Boolean(c != 0);
      }
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        KELTO_TRY(want(2));
        KELTO_TRY_ASSIGN(int c, Compare(args[0], args[1], true));
        if (b == Builtin::kLt) return Operand::Boolean(c < 0);
        if (b == Builtin::kLe) return Operand::Boolean(c <= 0);
        if (b == Builtin::kGt) return Operand::Boolean(c > 0);
        return Operand::Boolean(c >= 0);
      }
      case Builtin::kLen:
        KELTO_TRY(want(1));
        // The length of a text counts bytes, not characters.
        if (args[0].kind() == Kind::kText)
          return Operand::Number(static_cast<double>(args[0].text().size()));
        if (args[0].kind() == Kind::kRecord)
          return Operand::Number(static_cast<double>(args[0].record()->size()));
        return base::Errorf("len of {}", KindName(args[0].kind()));
      case Builtin::kIndex: {
        if (args.empty()) return base::Fail("wants at least 1 argument, got 0");
        Operand cur = std::move(args[0]);
        for (size_t i = 1; i < args.size(); ++i) {
          const Operand& key = args[i];
          // A record is indexed by a text key; a text is indexed by a whole-number byte position
          // and gives that byte as a number.
          if (cur.kind() == Kind::kRecord && key.kind() == Kind::kText) {
            auto it = cur.record()->find(key.text());
            if (it == cur.record()->end())
              return base::Errorf("no field {}", base::Quote(key.text()));
            cur = Operand::Of(it->second);
          } else if (cur.kind() == Kind::kText && key.kind() == Kind::kNumber) {
            const double at = key.number();
            // The test !(at >= 0) also refuses NaN.
            if (!(at >= 0) || at != std::floor(at) ||
                at >= static_cast<double>(cur.text().size())) {
              return base::Errorf("index out of range: {}", FormatNumber(at));
            }
            cur = Operand::Number(static_cast<unsigned char>(cur.text()[static_cast<size_t>(at)]));
          } else {
            return base::Errorf("can't index {} with {}", KindName(cur.kind()),
                                KindName(key.kind()));
          }
        }
        return cur;
      }
      case Builtin::kPrint: {
        size_t total = 0;
        // A rough bound on the size, using only text sizes, before anything is built; the exact
        // size is checked after.
        for (const Operand& a : args) total += a.kind() == Kind::kText ? a.text().size() + 1 : 0;
        if (total > max_) return base::Unexpected(TooLarge(max_));
        std::string out;
        for (size_t i = 0; i < args.size(); ++i) {
          // A space goes only between two adjacent non-text operands: "print 1 2" gives "1 2",
          // while "print \"a\" 1" gives "a1".
          if (i > 0 && args[i - 1].kind() != Kind::kText && args[i].kind() != Kind::kText)
            out += ' ';
          AppendTextForm(&out, args[i]);
        }
        if (out.size() > max_) return base::Unexpected(TooLarge(max_));
        return Operand::Text(std::move(out));
      }
      // and/or never reach here, because Call handles them.
      case Builtin::kAnd:
      case Builtin::kOr:
      case Builtin::kNone:
        break;
    }
    return base::Fail("not a function");
  }

  // -1, 0 or 1; numbers compare with numbers, texts with texts, booleans
  // (only for equality) with booleans.
  static base::Result<int> Compare(const Operand& a, const Operand& b, bool ordered) {
    if (a.kind() == Kind::kNumber && b.kind() == Kind::kNumber) {
      return a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
    }
    if (a.kind() == Kind::kText && b.kind() == Kind::kText) {
      // Texts compare byte by byte.
      const int c = a.text().compare(b.text());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Booleans compare only for equality, so "lt true false" fails.
    if (!ordered && a.kind() == b.kind() &&
        (a.kind() == Kind::kBoolean || a.kind() == Kind::kNothing)) {
      return a.boolean() == b.boolean() ? 0 : 1;
    }
    if (a.kind() == b.kind())
      return base::Errorf("invalid type for comparison: {}", KindName(a.kind()));
    return base::Errorf("incompatible types for comparison: {} and {}", KindName(a.kind()),
                        KindName(b.kind()));
  }

  const Template::Tree& t_;
  size_t max_;
  std::string out_;
};

}  // namespace

base::Error TooLarge(size_t max_output) {
  // A whole number of MiB reads "N MiB": 2097152 gives "2 MiB" and 1000 gives "1000 bytes". A
  // limit of 0 reads "0 MiB".
  std::string limit = max_output % (1 << 20) == 0 ? fmt::format("{} MiB", max_output >> 20)
                                                  : fmt::format("{} bytes", max_output);
  return base::Error("output is larger than " + limit, base::Code::kInvalid,
                     std::string(kTooLarge));
}

Template::Template(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

base::Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                       const TemplateFunctions* functions) {
  // On the heap so that the views into source and the node addresses survive moves of the
  // Template.
  auto tree = std::make_unique<Tree>();
  tree->name = std::string(name);
  tree->source = std::string(text);
  // Stored without ownership; the caller keeps the map alive.
  tree->functions = functions;
  KELTO_TRY(Parser(tree.get()).Parse());
  return Template(std::move(tree));
}

base::Result<std::string> Template::Execute(const Record& data, size_t max_output) const {
  Executor ex(*tree_, max_output);
  // The data becomes the first dot. On any error the partial output is dropped.
  KELTO_TRY(ex.Walk(tree_->root, Operand::OfRecord(data)));
  return std::move(ex).Take();
}

}  // namespace kelto::workflow
