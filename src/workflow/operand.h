#pragma once

// What conditions and transforms compute while they evaluate: a value that
// either borrows its text or record from the Env being read (which outlives
// the evaluation) or owns text it made. Reading a 64 MiB output copies
// nothing until a function builds new text from it. Internal to the
// package.

#include <optional>
#include <string>
#include <string_view>

#include "workflow/value.h"

namespace kelto::workflow {

class Operand {
 public:
  // Nothing.
  Operand() = default;
  static Operand Boolean(bool b);
  static Operand Number(double n);
  // Text that the operand owns.
  static Operand Text(std::string text);
  // Text borrowed from somewhere that outlives the operand.
  static Operand Borrowed(std::string_view text);
  static Operand OfRecord(const Record& record);
  // Borrows `value`'s text or record.
  static Operand Of(const Value& value);

  Operand(const Operand& other) { *this = other; }
  Operand(Operand&& other) noexcept { *this = std::move(other); }
  Operand& operator=(const Operand& other);
  Operand& operator=(Operand&& other) noexcept;

  Kind kind() const { return kind_; }
  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  // The text of a text operand.
  std::string_view text() const { return owned_ ? std::string_view(own_) : view_; }
  // The record of a record operand, else null.
  const Record* record() const { return record_; }
  // The text, moved out when the operand owns it.
  std::string TakeText() &&;
  // The part `part` of this text operand's text (a view of text()), as an
  // operand that borrows from where this one borrows, or owns it when this
  // one owns its text.
  Operand Part(std::string_view part) &&;

 private:
  Kind kind_ = Kind::kNothing;
  bool boolean_ = false;
  double number_ = 0;
  bool owned_ = false;
  std::string own_;
  std::string_view view_;
  const Record* record_ = nullptr;
};

// The text form of an operand: nothing gives "", a number FormatNumber, a
// boolean "true" or "false", a text itself, a record "{name: value, ...}"
// in name order. Borrows the text of a text operand.
class TextForm {
 public:
  explicit TextForm(const Operand& o);
  TextForm(const TextForm&) = delete;
  TextForm& operator=(const TextForm&) = delete;
  std::string_view view() const { return is_text_ ? text_ : std::string_view(own_); }

 private:
  bool is_text_ = false;
  std::string_view text_;
  std::string own_;
};

// Appends the text form of `o` to `out`.
void AppendTextForm(std::string* out, const Operand& o);

// The number form: a number itself, a boolean 1 or 0; none for the rest.
std::optional<double> NumberForm(const Operand& o);

}  // namespace kelto::workflow
