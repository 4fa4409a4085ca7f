#pragma once

// A small text-template engine: the one payload transforms are written in.
//
// Plain text is copied unchanged; actions stand between "{{" and "}}".
// "{{- " trims the white space before the action, " -}}" the white space
// after it (the blank beside the dash is required). Inside an action:
//
//   .                     the current value (at first the data, a record)
//   .a.output             a path of fields from the current value
//   "text" `raw` 12 -1.5 true false      literals ("..." takes Go-style
//                                        escapes; `...` none)
//   summarize 20 .a.output               a call: a function and its
//                                        arguments, separated by blanks
//   .a.output | upper | summarize 20     "|" passes the value on its left
//                                        as the last argument on its right
//   (trim .a.output)                     a parenthesised pipeline as an
//                                        argument
//
// Control actions: {{if P}} ... {{else if P}} ... {{else}} ... {{end}} and
// {{with P}} ... {{else with P}} ... {{else}} ... {{end}}; `with` runs its
// body with the value of P as the current value when that value is true.
// Truth: false, 0, "", an empty record and nothing are false.
//
// Built-in functions: and, or (the first false, respectively true,
// argument or else the last; arguments after it are not evaluated), not,
// eq (the first argument equals any of the others), ne, lt, le, gt, ge
// (numbers with numbers, texts with texts by bytes), len (bytes of a text,
// fields of a record), index (a record's field by name, a text's byte by
// position), print (text forms, a blank between two operands when neither
// is text). There are no variables, comments, `range`, `define` or
// `printf`.
//
// A path that names a field the data does not hold is an error, never an
// empty value. Numbers print in their shortest decimal form, booleans as
// "true" and "false", records as "{name: value, ...}".
//
// Parse errors read "<line>: <problem>" with the 1-based line; execution
// errors "<name>:<line>:<column>: <problem>". Nesting deeper than 100
// (control actions and parentheses together) is refused at parse time.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workflow/operand.h"

namespace kelto::workflow {

// A function that templates may call: it gets its arguments evaluated, the
// piped value last, and the most bytes a text it builds may have; it gives
// a value or an error (whose text the engine prefixes with the position,
// except TooLarge's). `arity` is the exact number of arguments.
struct TemplateFunction {
  size_t arity = 0;
  std::function<base::Result<Operand>(std::span<Operand> args, size_t max_bytes)> call;
};
using TemplateFunctions = std::map<std::string, TemplateFunction, std::less<>>;

// The deepest nesting a template may have.
inline constexpr int kMaxTemplateDepth = 100;

class Template {
 public:
  // Parses `text` under `name`; `functions` (which must outlive the
  // template) are callable beside the built-ins. Fails on a bad action, an
  // unknown function, an unbalanced control action or too deep a nesting.
  static base::Result<Template> Parse(std::string_view name, std::string_view text,
                                      const TemplateFunctions* functions);

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

  // Renders the template with `data` as the current value. Fails when a
  // path names a missing field, a function fails or gets the wrong kind of
  // value, or the output would pass `max_output` bytes ("output is larger
  // than ..."). Values the functions make count too, so no call can build
  // more than `max_output` bytes.
  base::Result<std::string> Execute(const Record& data, size_t max_output) const;

  struct Tree;

 private:
  explicit Template(std::unique_ptr<Tree> tree);
  std::unique_ptr<Tree> tree_;
};

// The error of a render whose output, or a text a function would build,
// passes `max_output` bytes: "output is larger than 64 MiB" (whole MiB) or
// "output is larger than %d bytes".
base::Error TooLarge(size_t max_output);

}  // namespace kelto::workflow
