/*
 * Implements the values that conditions and transforms read, plus Operand, a light handle used
 * while evaluating that either owns its text or borrows it from a Value, and points at a record
 * instead of copying it. The Value factories set the kind and one payload, moving a record into a
 * shared const map. Operand::Of borrows text and records from its Value, so that Value must
 * outlive the Operand. AppendTextForm and TextForm turn any operand into text, recursing through
 * records; NumberForm turns numbers and booleans into doubles.
 */
#include "workflow/value.h"

#include "base/number.h"
#include "workflow/operand.h"

namespace kelto::workflow {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNothing:
      return "nothing";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kText:
      return "text";
    case Kind::kRecord:
      return "record";
  }
  // Reached only for a value outside the five enumerators, which then reads as "nothing".
  return "nothing";
}

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBoolean;
  v.boolean_ = b;
  return v;
}

Value Value::Number(double n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_ = n;
  return v;
}

Value Value::Text(std::string text) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = std::move(text);
  return v;
}

Value Value::Of(Record record) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.record_ = std::make_shared<const Record>(std::move(record));
  return v;
}

// A Value of another kind has no shared record, so a function-local static empty map is returned;
// the reference stays valid for the program's lifetime.
const Record& Value::record() const {
  static const Record kEmpty;
  return record_ ? *record_ : kEmpty;
}

Env NewEnv(std::string input) {
  Env env;
  env.emplace("always", Value::Boolean(true));
  env.emplace("never", Value::Boolean(false));
  env.emplace("input", Value::Text(std::move(input)));
  return env;
}

// The Record map orders fields by name, not by insertion, so a text form lists backend, device,
// ok, output, took_ms, tok_per_sec, tokens.
Value AgentRecord(AgentFields f) {
  Record r;
  r.emplace("output", Value::Text(std::move(f.output)));
  r.emplace("tokens", Value::Number(f.tokens));
  r.emplace("tok_per_sec", Value::Number(f.tok_per_sec));
  r.emplace("took_ms", Value::Number(f.took_ms));
  r.emplace("device", Value::Text(std::move(f.device)));
  r.emplace("backend", Value::Text(std::move(f.backend)));
  r.emplace("ok", Value::Boolean(true));
  return Value::Of(std::move(r));
}

std::string FormatNumber(double n) { return base::FormatFloatPlain(n); }

// Operand

Operand Operand::Boolean(bool b) {
  Operand o;
  o.kind_ = Kind::kBoolean;
  o.boolean_ = b;
  return o;
}

Operand Operand::Number(double n) {
  Operand o;
  o.kind_ = Kind::kNumber;
  o.number_ = n;
  return o;
}

Operand Operand::Text(std::string text) {
  Operand o;
  o.kind_ = Kind::kText;
  o.owned_ = true;
  o.own_ = std::move(text);
  return o;
}

// Nothing is copied: `text` must stay alive and unchanged for as long as the operand, or any copy
// of it, is read.
Operand Operand::Borrowed(std::string_view text) {
  Operand o;
  o.kind_ = Kind::kText;
  o.view_ = text;
  return o;
}

Operand Operand::OfRecord(const Record& record) {
  Operand o;
  o.kind_ = Kind::kRecord;
  o.record_ = &record;
  return o;
}

// Text and record operands point into `value` rather than copying it; booleans and numbers are
// copied.
Operand Operand::Of(const Value& value) {
  switch (value.kind()) {
    case Kind::kNothing:
      return Operand();
    case Kind::kBoolean:
      return Boolean(value.boolean());
    case Kind::kNumber:
      return Number(value.number());
    case Kind::kText:
      return Borrowed(value.text());
    case Kind::kRecord:
      return OfRecord(value.record());
  }
  return Operand();
}

Operand& Operand::operator=(const Operand& other) {
  if (this == &other) return *this;
  kind_ = other.kind_;
  boolean_ = other.boolean_;
  number_ = other.number_;
  owned_ = other.owned_;
  own_ = other.own_;
  view_ = other.view_;
  record_ = other.record_;
  return *this;
}

Operand& Operand::operator=(Operand&& other) noexcept {
  if (this == &other) return *this;
  kind_ = other.kind_;
  boolean_ = other.boolean_;
  number_ = other.number_;
  owned_ = other.owned_;
  own_ = std::move(other.own_);
  view_ = other.view_;
  record_ = other.record_;
  return *this;
}

// An owned text is moved out, leaving this operand's own text in a moved-from state; a borrowed
// one is copied.
std::string Operand::TakeText() && {
  if (owned_) return std::move(own_);
  return std::string(view_);
}

// `part` must view this operand's own text. An owned text is cut in place, without a new buffer:
// for own "hello world" and part "world", start is 6, resize to 11 keeps everything, and erasing 6
// bytes leaves "world". A borrowed text returns a view with the same lifetime as the original.
Operand Operand::Part(std::string_view part) && {
  if (!owned_) return Borrowed(part);
  const size_t start = static_cast<size_t>(part.data() - own_.data());
  std::string text = std::move(own_);
  text.resize(start + part.size());
  text.erase(0, start);
  return Text(std::move(text));
}

// Nothing appends nothing and texts are appended unquoted. A record becomes "{name: value, ...}"
// in ascending name order, nested records recursively, so {a: 1, b: true} reads "{a: 1, b: true}".
void AppendTextForm(std::string* out, const Operand& o) {
  switch (o.kind()) {
    case Kind::kNothing:
      return;
    case Kind::kBoolean:
      *out += o.boolean() ? "true" : "false";
      return;
    case Kind::kNumber:
      *out += FormatNumber(o.number());
      return;
    case Kind::kText:
      out->append(o.text());
      return;
    case Kind::kRecord: {
      *out += '{';
      bool first = true;
      for (const auto& [name, value] : *o.record()) {
        if (!first) *out += ", ";
        first = false;
        *out += name;
        *out += ": ";
        AppendTextForm(out, Operand::Of(value));
      }
      *out += '}';
      return;
    }
  }
}

// Text is only viewed, so the operand's text must outlive this TextForm; every other kind is
// rendered into the TextForm's own string.
TextForm::TextForm(const Operand& o) {
  if (o.kind() == Kind::kText) {
    is_text_ = true;
    text_ = o.text();
    return;
  }
  AppendTextForm(&own_, o);
}

// Booleans give 1 or 0; text is never parsed, so it yields no number, as do nothing and records.
std::optional<double> NumberForm(const Operand& o) {
  if (o.kind() == Kind::kNumber) return o.number();
  if (o.kind() == Kind::kBoolean) return o.boolean() ? 1.0 : 0.0;
  return std::nullopt;
}

}  // namespace kelto::workflow
