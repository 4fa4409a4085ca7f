/*
 * Parses a route condition into a tree of Node values with a recursive-descent Parser, then either
 * checks that tree against the workflow's agent names without running it (CheckCondition) or
 * evaluates it over an Env (Eval). The parser keeps only its text, a byte position and a nesting
 * depth; each grammar level calls the next tighter one, and Enter paired with --depth_ brackets
 * every parenthesis, "not" and call. Node string_views point into the condition text, so a tree
 * lives only inside the entry point that parsed it. Evaluation resolves names through the Env,
 * sends call arguments to Apply, and reduces the final operand with Truth.
 */
#include "workflow/expr.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "workflow/operand.h"

namespace kelto::workflow {
namespace {

// The functions with their argument counts, sorted by name.
struct Function {
  std::string_view name;
  size_t arity;
};
// FindFunction scans this table linearly, so lookups do not depend on its order; the arity stored
// here is enforced by both Check and Evaluate.
constexpr Function kFunctions[] = {
    {"contains", 2}, {"len", 1},  {"lines", 1}, {"lower", 1},
    {"matches", 2},  {"trim", 1}, {"upper", 1}, {"words", 1},
};
constexpr std::string_view kFunctionList =
    "contains, len, lines, lower, matches, trim, upper, words";
// Used only in error text; the field check itself goes through kAgentFields, so this text is not
// derived from it.
constexpr std::string_view kFieldList = "output, tokens, tok_per_sec, took_ms, device, backend, ok";

const Function* FindFunction(std::string_view name) {
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

// kids holds one operand for kNot, exactly two for kCompare, two or more for kAnd and kOr, and the
// arguments of a kCall.
struct Node {
  enum class Type { kLiteral, kRef, kNot, kAnd, kOr, kCompare, kCall };
  Type type = Type::kLiteral;
  Value literal;                        // kLiteral
  std::vector<std::string_view> names;  // kRef: the dotted segments
  // A call name views the parsed text; an operator views one of the string literals in Compare,
  // which have static storage.
  std::string_view name;                // kCall: the function; kCompare: the operator
  std::vector<Node> kids;
};

// Only ASCII counts, so any byte of 0x80 or above reaches the "unexpected character" error in
// Primary.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c); }

// The number of a run of digits, "." and "_" as written, or none.
std::optional<double> ReadNumber(std::string_view run) {
  std::string digits;
  digits.reserve(run.size());
  for (char c : run)
    if (c != '_') digits += c;
  double v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v, std::chars_format::fixed);
  // Anything left unread makes the run invalid: "1.2.3" stops at the second ".", so it is refused
  // rather than read as 1.2.
  if (p != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero reads as the nearest number; too large
    // to hold is refused.
    v = std::strtod(digits.c_str(), nullptr);
    // strtod gives a huge value on overflow and a tiny one on underflow, so comparing with 1
    // separates the two cases.
    if (v > 1) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

// Each parsing method skips its own leading white space and leaves pos_ just past what it
// consumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<Node> Parse() {
    SkipSpace();
    // Covers both an empty text and one made only of white space.
    if (pos_ == s_.size()) return base::Fail("empty condition");
    KELTO_TRY_ASSIGN(Node n, Or());
    SkipSpace();
    if (pos_ < s_.size()) {
      // Catches text the grammar cannot continue with, e.g. "1 2" parses 1 and then reports "2" at
      // position 2.
      return base::Errorf("unexpected {} at position {}", base::Quote(s_.substr(pos_)), pos_);
    }
    return n;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
      ++pos_;
  }
  // The operator word `w` at the position, not followed by a name character.
  bool Word(std::string_view w) const {
    // The boundary test keeps "orange" from being read as "or" followed by "ange".
    return s_.substr(pos_).starts_with(w) &&
           (pos_ + w.size() == s_.size() || !IsNameChar(s_[pos_ + w.size()]));
  }
  bool Symbol(std::string_view sym) const { return s_.substr(pos_).starts_with(sym); }

  // The depth rises before the test, so 100 nested levels pass and the 101st fails; each
  // successful caller must lower it again, while a failure aborts the whole parse.
  base::Status Enter(size_t at) {
    if (++depth_ > kMaxConditionDepth) {
      return base::Errorf("condition nests too deeply at position {}", at);
    }
    return base::Ok();
  }

  // Joins operands of "or" (kOr) or "and" (kAnd) into one node, so that a
  // long chain stays flat.
  template <typename Next>
  base::Result<Node> Chain(Node::Type type, std::string_view word, std::string_view symbol,
                           Next next) {
    // next is a member function pointer to And or Or's lower level, called on this parser.
    KELTO_TRY_ASSIGN(Node left, (this->*next)());
    Node chain;
    while (true) {
      SkipSpace();
      if (Word(word)) {
        pos_ += word.size();
      } else if (Symbol(symbol)) {
        pos_ += symbol.size();
      } else {
        break;
      }
      // The chain node is created only when a first operator appears, so "a" comes back unwrapped
      // while "a or b or c" becomes one kOr with three kids.
      if (chain.kids.empty()) {
        chain.type = type;
        chain.kids.push_back(std::move(left));
      }
      KELTO_TRY_ASSIGN(Node right, (this->*next)());
      chain.kids.push_back(std::move(right));
    }
    // left was moved only when the chain started, so returning it here is valid.
    if (chain.kids.empty()) return left;
    return chain;
  }

  base::Result<Node> Or() { return Chain(Node::Type::kOr, "or", "||", &Parser::And); }
  base::Result<Node> And() { return Chain(Node::Type::kAnd, "and", "&&", &Parser::Compare); }

  base::Result<Node> Compare() {
    KELTO_TRY_ASSIGN(Node left, Unary());
    SkipSpace();
    // Two-character operators come first so that "<=" is not read as "<" followed by "=".
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (!Symbol(op)) continue;
      pos_ += op.size();
      KELTO_TRY_ASSIGN(Node right, Unary());
      Node n{.type = Node::Type::kCompare, .name = op};
      n.kids.push_back(std::move(left));
      n.kids.push_back(std::move(right));
      // Returning after one operator means "a < b < c" leaves "< c" unconsumed, which the caller
      // then reports as unexpected.
      return n;
    }
    return left;
  }

  base::Result<Node> Unary() {
    SkipSpace();
    const size_t at = pos_;
    // "not not x" recurses twice and yields two nested kNot nodes, each counted toward the depth
    // limit at its own position.
    if (Word("not")) {
      pos_ += 3;
    } else if (Symbol("!")) {
      pos_ += 1;
    } else {
      return Primary();
    }
    KELTO_TRY(Enter(at));
    KELTO_TRY_ASSIGN(Node operand, Unary());
    // Released once the operand is parsed, so only enclosing levels, not earlier siblings, count
    // toward the limit.
    --depth_;
    Node n{.type = Node::Type::kNot};
    n.kids.push_back(std::move(operand));
    return n;
  }

  base::Result<Node> Primary() {
    SkipSpace();
    if (pos_ == s_.size()) return base::Fail("unexpected end of condition");
    const char c = s_[pos_];
    if (c == '"' || c == '\'') return String(c);
    // A number must begin with a digit, so ".5" is an unexpected character.
    if (IsDigit(c)) return Number();
    if (c == '(') {
      KELTO_TRY(Enter(pos_));
      ++pos_;
      // Parenthesised content restarts from the loosest level, so "(a or b) and c" groups as
      // written.
      KELTO_TRY_ASSIGN(Node inner, Or());
      SkipSpace();
      if (pos_ == s_.size() || s_[pos_] != ')') return base::Fail("missing closing parenthesis");
      ++pos_;
      --depth_;
      return inner;
    }
    if (IsLetter(c)) return Name();
    std::string shown;
    base::AppendRune(&shown, static_cast<unsigned char>(c));
    return base::Errorf("unexpected character {} at position {}", base::Quote(shown), pos_);
  }

  base::Result<Node> String(char quote) {
    ++pos_;
    std::string text;
    while (pos_ < s_.size()) {
      // Copy the plain stretch up to the next quote or backslash at once.
      const size_t stop = s_.find_first_of(quote == '"' ? "\"\\" : "'\\", pos_);
      if (stop == std::string_view::npos) break;
      text.append(s_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (s_[pos_] == quote) {
        ++pos_;
        return Node{.type = Node::Type::kLiteral, .literal = Value::Text(std::move(text))};
      }
      // A backslash as the last character leaves the string unterminated.
      if (pos_ + 1 == s_.size()) break;
      const char e = s_[pos_ + 1];
      // Any other escaped character stands for itself: a backslash before a backslash gives one
      // backslash, and one before "q" gives "q".
      text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      pos_ += 2;
    }
    return base::Fail("unterminated string");
  }

  base::Result<Node> Number() {
    const size_t start = pos_;
    while (pos_ < s_.size() && (IsDigit(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == '_')) ++pos_;
    const std::string_view run = s_.substr(start, pos_ - start);
    auto v = ReadNumber(run);
    if (!v) return base::Errorf("bad number {}", base::Quote(run));
    return Node{.type = Node::Type::kLiteral, .literal = Value::Number(*v)};
  }

  base::Result<Node> Name() {
    const size_t start = pos_;
    Node n{.type = Node::Type::kRef};
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    n.names.push_back(s_.substr(start, pos_ - start));
    while (pos_ < s_.size() && s_[pos_] == '.') {
      const size_t seg = ++pos_;
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
      // Rejects a dot with no name after it, as in "a." or "a..b".
      if (pos_ == seg) return base::Errorf("expected a name at position {}", seg);
      n.names.push_back(s_.substr(seg, pos_ - seg));
    }
    // A dotted name is never a call or a literal: "a.b(" leaves "(" for the caller, and "true.x"
    // is a reference.
    if (n.names.size() > 1) return n;
    // The parenthesis must follow directly: "len (x)" reads len as a reference and then fails on
    // "(".
    if (pos_ < s_.size() && s_[pos_] == '(') return Call(n.names[0], start);
    if (n.names[0] == "true" || n.names[0] == "false") {
      return Node{.type = Node::Type::kLiteral, .literal = Value::Boolean(n.names[0] == "true")};
    }
    return n;
  }

  base::Result<Node> Call(std::string_view name, size_t at) {
    // The depth error points at the start of the function name.
    KELTO_TRY(Enter(at));
    ++pos_;  // "("
    Node n{.type = Node::Type::kCall, .name = name};
    SkipSpace();
    // An empty argument list parses; Check and Evaluate then refuse it, since every function takes
    // at least one argument.
    if (pos_ < s_.size() && s_[pos_] == ')') {
      ++pos_;
    } else {
      while (true) {
        // Each argument is a full expression, so contains(a or b, "x") is accepted.
        KELTO_TRY_ASSIGN(Node arg, Or());
        n.kids.push_back(std::move(arg));
        SkipSpace();
        if (pos_ == s_.size()) return base::Errorf("unterminated call to {}()", name);
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ')') {
          ++pos_;
          break;
        }
        return base::Errorf("expected ',' or ')' in {}() at position {}", name, pos_);
      }
    }
    --depth_;
    return n;
  }

  // Only a view: the condition text must outlive the parser and every Node it returns.
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

std::string JoinNames(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '.';
    out += names[i];
  }
  return out;
}

bool IsAgentField(std::string_view name) {
  return std::find(std::begin(kAgentFields), std::end(kAgentFields), name) !=
         std::end(kAgentFields);
}

// Walks the node before its kids and the kids in order, so the first error reported is the
// leftmost one.
base::Status Check(const Node& n, const AgentSet& agents) {
  switch (n.type) {
    case Node::Type::kLiteral:
      return base::Ok();
    case Node::Type::kRef: {
      const std::string_view first = n.names[0];
      if (n.names.size() == 1) {
        // A bare name passes only if it is one of these words; an agent name on its own gets a
        // hint pointing to its output field.
        if (first == "true" || first == "false" || first == "input" || first == "never" ||
            first == "always")
          return base::Ok();
        if (agents.contains(first)) {
          return base::Errorf("{} is an agent; use {}.{} to read what it produced",
                              base::Quote(first), first, "output");
        }
        return base::Errorf("unknown name {}", base::Quote(first));
      }
      // Two segments must be an agent followed by one of its fields; three or more are refused
      // here even though Evaluate can follow deeper records.
      if (n.names.size() == 2) {
        if (!agents.contains(first)) {
          return base::Errorf("{} is not an agent in this workflow", base::Quote(first));
        }
        if (!IsAgentField(n.names[1])) {
          return base::Errorf("agents have no field {} (available: {})", base::Quote(n.names[1]),
                              kFieldList);
        }
        return base::Ok();
      }
      return base::Errorf("{} is too deeply nested; conditions read agent.field",
                          base::Quote(JoinNames(n.names)));
    }
    case Node::Type::kCall: {
      const Function* f = FindFunction(n.name);
      if (!f) {
        return base::Errorf("unknown function {} (available: {})", base::Quote(n.name),
                            kFunctionList);
      }
      if (n.kids.size() != f->arity) {
        return base::Errorf("{}() takes {} argument(s), got {}", n.name, f->arity, n.kids.size());
      }
      break;
    }
    // Not, and, or and comparison nodes need no check of their own; only their kids are checked.
    default:
      break;
  }
  for (const Node& kid : n.kids) KELTO_TRY(Check(kid, agents));
  return base::Ok();
}

// Nothing is false, a number is true unless zero, and a text is true unless empty, so the text "0"
// is true; a record is an error.
base::Result<bool> Truth(const Operand& v) {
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
      break;
  }
  return base::Errorf("condition produced {}, which is not a truth value", KindName(v.kind()));
}

// Trailing line feeds are dropped first: "a\nb\n\n" counts 2, while "" and "\n\n" count 0.
size_t CountLines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.empty()) return 0;
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Evaluate has already checked the arity, so args[0], and args[1] for two-argument functions,
// exist.
base::Result<Operand> Apply(std::string_view name, std::span<Operand> args) {
  if (name == "trim" && args[0].kind() == Kind::kText) {
    // A text trims to a part of itself.
    const std::string_view t = base::TrimUnicodeSpace(args[0].text());
    // A text argument to trim comes back through Part on the moved operand; other kinds take the
    // text-form path below.
    return std::move(args[0]).Part(t);
  }
  const TextForm a(args[0]);
  // Counts the bytes of the text form, not characters.
  if (name == "len") return Operand::Number(static_cast<double>(a.view().size()));
  if (name == "lower") return Operand::Text(base::LowerCase(a.view()));
  if (name == "upper") return Operand::Text(base::UpperCase(a.view()));
  if (name == "trim") return Operand::Text(std::string(base::TrimUnicodeSpace(a.view())));
  if (name == "words") return Operand::Number(static_cast<double>(base::CountWords(a.view())));
  if (name == "lines") return Operand::Number(static_cast<double>(CountLines(a.view())));
  // Reached only by contains and matches, since every one-argument function has returned above.
  const TextForm b(args[1]);
  if (name == "contains")
    return Operand::Boolean(a.view().find(b.view()) != std::string_view::npos);
  // matches
  RE2::Options options;
  options.set_log_errors(false);
  // The pattern is the second argument and is compiled on each call; a bad pattern becomes an
  // error instead of being logged.
  RE2 re(re2::StringPiece(b.view().data(), b.view().size()), options);
  if (!re.ok()) return base::Errorf("matches(): {}", re.error());
  return Operand::Boolean(
      RE2::PartialMatch(re2::StringPiece(a.view().data(), a.view().size()), re));
}

base::Result<Operand> Evaluate(const Node& n, const Env& env) {
  switch (n.type) {
    case Node::Type::kLiteral:
      return Operand::Of(n.literal);
    case Node::Type::kRef: {
      auto it = env.find(n.names[0]);
      if (n.names.size() == 1) {
        if (it == env.end()) return base::Errorf("unknown name {}", base::Quote(n.names[0]));
        return Operand::Of(it->second);
      }
      // A dotted read of a name missing from the Env gives nothing rather than an error, e.g. an
      // agent whose record is absent.
      if (it == env.end()) return Operand();
      if (it->second.kind() != Kind::kRecord) {
        return base::Errorf("{} has no fields", base::Quote(n.names[0]));
      }
      const Record* rec = &it->second.record();
      for (size_t i = 1; i < n.names.size(); ++i) {
        auto field = rec->find(n.names[i]);
        if (field == rec->end()) {
          return base::Errorf("{} has no field {}", JoinNames(std::span(n.names).first(i)),
                              base::Quote(n.names[i]));
        }
        // The last segment returns whatever it holds; each earlier segment must be a record to
        // continue.
        if (i + 1 == n.names.size()) return Operand::Of(field->second);
        if (field->second.kind() != Kind::kRecord) {
          return base::Errorf("{} is not a record", JoinNames(std::span(n.names).first(i + 1)));
        }
        rec = &field->second.record();
      }
      return Operand();
    }
    case Node::Type::kNot: {
      KELTO_TRY_ASSIGN(Operand v, Evaluate(n.kids[0], env));
      KELTO_TRY_ASSIGN(bool t, Truth(v));
      return Operand::Boolean(!t);
    }
    case Node::Type::kAnd:
    case Node::Type::kOr: {
      // "and" stops at the first false side, "or" at the first true one.
      const bool stop_at = n.type == Node::Type::kOr;
      for (const Node& kid : n.kids) {
        KELTO_TRY_ASSIGN(Operand v, Evaluate(kid, env));
        KELTO_TRY_ASSIGN(bool t, Truth(v));
        // For "a and b" with a false, this returns false without evaluating b; a side that is a
        // record still fails in Truth before any stop.
        if (t == stop_at) return Operand::Boolean(stop_at);
      }
      return Operand::Boolean(!stop_at);
    }
    case Node::Type::kCompare: {
      KELTO_TRY_ASSIGN(Operand l, Evaluate(n.kids[0], env));
      KELTO_TRY_ASSIGN(Operand r, Evaluate(n.kids[1], env));
      // Equality is numeric only when both sides have a number form, otherwise by text form;
      // ordering needs number forms on both sides.
      const auto ln = NumberForm(l), rn = NumberForm(r);
      if (n.name == "==" || n.name == "!=") {
        bool equal;
        if (ln && rn) {
          equal = *ln == *rn;
        } else {
          const TextForm lt(l), rt(r);
          equal = lt.view() == rt.view();
        }
        return Operand::Boolean(n.name == "==" ? equal : !equal);
      }
      if (!ln || !rn) {
        return base::Errorf("cannot compare {} with {} using {}", KindName(l.kind()),
                            KindName(r.kind()), n.name);
      }
      if (n.name == "<") return Operand::Boolean(*ln < *rn);
      if (n.name == ">") return Operand::Boolean(*ln > *rn);
      if (n.name == "<=") return Operand::Boolean(*ln <= *rn);
      return Operand::Boolean(*ln >= *rn);
    }
    case Node::Type::kCall: {
      const Function* f = FindFunction(n.name);
      // These checks repeat Check's because Eval can run without CheckCondition.
      if (!f) return base::Errorf("unknown function {}", base::Quote(n.name));
      if (n.kids.size() != f->arity) {
        return base::Errorf("{}() takes {} argument(s), got {}", n.name, f->arity, n.kids.size());
      }
      std::vector<Operand> args;
      args.reserve(n.kids.size());
      for (const Node& kid : n.kids) {
        KELTO_TRY_ASSIGN(Operand v, Evaluate(kid, env));
        args.push_back(std::move(v));
      }
      return Apply(n.name, args);
    }
  }
  return Operand();
}

}  // namespace

base::Status CheckCondition(std::string_view condition, const AgentSet& agents) {
  // Only parses and checks; no value is evaluated.
  KELTO_TRY_ASSIGN(Node tree, Parser(condition).Parse());
  return Check(tree, agents);
}

base::Result<bool> Eval(std::string_view condition, const Env& values) {
  // The condition is parsed again on every call.
  KELTO_TRY_ASSIGN(Node tree, Parser(condition).Parse());
  KELTO_TRY_ASSIGN(Operand v, Evaluate(tree, values));
  return Truth(v);
}

}  // namespace kelto::workflow
