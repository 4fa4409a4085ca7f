// Submitted values into a run: one table over a few forms.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "appui/appui.h"
#include "appui/text.h"

namespace kelto::appui {
namespace {

// Form builds one parsed descriptor: a form layout titled T, the given inputs, then `rest`, then
// one run submit and one output of type `output`. If parsing fails, it records a test failure and
// returns a default Descriptor, so each case fails at its own check rather than crashing.
Descriptor Form(std::string_view yaml_inputs, std::string_view rest = "",
                std::string_view output = "text") {
  // `yaml_inputs` is appended right after "inputs:", so it must be list items indented under that
  // key, each ending in a newline.
  std::string text = "schemaVersion: 1\nkind: application-ui\nlayout: form\ntitle: T\ninputs:\n";
  text += yaml_inputs;
  // `rest` lands between the inputs and the submit line, so it must be whole top-level YAML lines
  // ending in a newline, such as a validation block.
  text += rest;
  text += "submit: {label: Go, action: run}\noutputs:\n  - {id: out, type: ";
  text += output;
  text += ", label: Out}\n";
  auto d = Parse(text);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : Descriptor{};
}

// Each form helper parses once into a function-local static. The cases hold `const Descriptor&`,
// which relies on that static lifetime.
const Descriptor& Single() {
  static const Descriptor d = Form(
      "  - {id: question, type: textarea, label: Question, bind: prompt, required: true, "
      "maxBytes: 16384}\n");
  return d;
}

// Multi has five prompt-bound inputs of four types. The expected prompts show each filled input as
// a "Label: value" line, in form order. The checkbox always adds its line, with "no" when it is
// left unset.
const Descriptor& Multi() {
  static const Descriptor d = Form(
      "  - {id: topic, type: text, label: Topic, bind: prompt}\n"
      "  - id: tone\n    type: select\n    label: Tone\n    bind: prompt\n"
      "    options: [{value: formal, label: Formal tone}, {value: casual, label: Casual}]\n"
      "  - {id: words, type: number, label: Words, bind: prompt, min: 0, max: 5000}\n"
      "  - {id: budget, type: number, label: Budget, bind: prompt, min: 0, max: 1000000}\n"
      "  - {id: urgent, type: checkbox, label: Urgent, bind: prompt}\n");
  return d;
}

// WithFile pairs a prompt textarea with a file bound to input. The binding's max_bytes is expected
// to equal the file's maxBytes of 262144.
const Descriptor& WithFile() {
  static const Descriptor d = Form(
      "  - {id: question, type: textarea, label: Question, bind: prompt}\n"
      "  - {id: log, type: file, label: Log, bind: input, accept: [.log], maxBytes: 262144}\n");
  return d;
}

// Both inputs bind to input under oneOfRequired. The cases show that a textarea bound to input is
// named input.txt and carries its own maxBytes of 1000.
const Descriptor& Either() {
  static const Descriptor d = Form(
      "  - {id: log, type: file, label: Log, bind: input, accept: [.log, .txt]}\n"
      "  - {id: notes, type: textarea, label: Notes, bind: input, maxBytes: 1000}\n",
      "validation: {oneOfRequired: [log, notes]}\n");
  return d;
}

// oneOfRequired lists b before a, yet the expected error reads "A; B", which follows the form's
// order rather than the list's.
const Descriptor& Choice() {
  static const Descriptor d = Form(
      "  - {id: a, type: textarea, label: A, bind: prompt}\n"
      "  - {id: b, type: textarea, label: B, bind: prompt}\n",
      "validation: {oneOfRequired: [b, a]}\n");
  return d;
}

// Each input allows 16384 bytes, but the joined prompt has the same cap. "A: " (3) + 10000 + "\n"
// (1) + "B: " (3) + 6377 gives exactly 16384. One more 'b' gives 16385, which fails.
const Descriptor& Long() {
  static const Descriptor d = Form(
      "  - {id: a, type: textarea, label: A, bind: prompt, maxBytes: 16384}\n"
      "  - {id: b, type: textarea, label: B, bind: prompt, maxBytes: 16384}\n");
  return d;
}

// The collection input binds to collection and the output type is answer. The cases show the ID is
// trimmed, must be lowercase, and needs a question beside it.
const Descriptor& Docs() {
  static const Descriptor d = Form(
      "  - {id: docs, type: collection, label: Manuals, bind: collection}\n"
      "  - {id: question, type: textarea, label: Question, bind: prompt}\n",
      "", "answer");
  return d;
}

// Only text is set here. The other Value fields keep their defaults: unchecked and no file name.
Value Text(std::string text) { return Value{.text = std::move(text)}; }
// A file value carries both the uploaded file's name and its contents as text.
Value FileValue(std::string name, std::string text) {
  return Value{.text = std::move(text), .file_name = std::move(name)};
}

TEST(Bind, Table) {
  using Values = std::map<std::string, Value>;
  // Error cases leave Want at its defaults, because it is only compared when `error` is empty.
  struct Want {
    std::string prompt;
    std::optional<std::string> input;
    std::string input_name;
    int64_t max_bytes = 0;
    std::string collection;
  };
  struct Case {
    const char* name;
    const Descriptor& form;
    Values values;
    std::string error;  // empty: binds to `want`
    Want want;
  } cases[] = {
      {"one prompt input sends its text alone",
       Single(),
       {{"question", Text("Why? ")}},
       "",
       {.prompt = "Why? "}},
      {"prompt of 16384 bytes",
       Single(),
       {{"question", Text(std::string(16384, 'q'))}},
       "",
       {.prompt = std::string(16384, 'q')}},
      {"prompt input over its limit",
       Single(),
       {{"question", Text(std::string(16385, 'q'))}},
       "Question is larger than 16384 bytes"},
      {"required", Single(), {{"question", Text(" \n\t")}}, "Question is required"},
      {"required, missing", Single(), {}, "Question is required"},
      {"unknown id",
       Single(),
       {{"question", Text("x")}, {"system", Text("x")}},
       R"(unknown input "system")"},
      {"invalid UTF-8",
       Single(),
       {{"question", Text("caf\xe9")}},
       "Question: the text is not valid UTF-8"},
      {"labels on several prompt lines; select sends its label; 1e3 is 1000",
       Multi(),
       {{"topic", Text("Rust")}, {"tone", Text("formal")}, {"words", Text(" 1e3 ")}},
       "",
       {.prompt = "Topic: Rust\nTone: Formal tone\nWords: 1000\nUrgent: no"}},
      {"an empty input adds no line; a checked box says yes",
       Multi(),
       {{"topic", Text("")}, {"budget", Text("0x10")}, {"urgent", Value{.checked = true}}},
       "",
       {.prompt = "Budget: 16\nUrgent: yes"}},
      {"a number in plain decimal",
       Multi(),
       {{"budget", Text("12.50")}},
       "",
       {.prompt = "Budget: 12.5\nUrgent: no"}},
      {"number out of range",
       Multi(),
       {{"budget", Text("1000001")}},
       "Budget must be a number from 0 to 1e+06"},
      {"number below range",
       Multi(),
       {{"words", Text("-1")}},
       "Words must be a number from 0 to 5000"},
      {"not a number",
       Multi(),
       {{"budget", Text("NaN")}},
       "Budget must be a number from 0 to 1e+06"},
      {"infinity", Multi(), {{"budget", Text("inf")}}, "Budget must be a number from 0 to 1e+06"},
      {"words", Multi(), {{"budget", Text("ten")}}, "Budget must be a number from 0 to 1e+06"},
      {"select given its label",
       Multi(),
       {{"tone", Text("Formal tone")}},
       "Tone: choose one of the listed options"},
      {"file attached under its cleaned name",
       WithFile(),
       {{"log", FileValue("C:\\logs\\Report (final).LOG", "boot ok\n")}},
       "",
       {.prompt = "",
        .input = "boot ok\n",
        .input_name = "Report-final-.LOG",
        .max_bytes = 262144}},
      {"file of 262144 bytes",
       WithFile(),
       {{"log", FileValue("a.log", std::string(262144, 'l'))}},
       "",
       {.input = std::string(262144, 'l'), .input_name = "a.log", .max_bytes = 262144}},
      {"file over 262144 bytes",
       WithFile(),
       {{"log", FileValue("a.log", std::string(262145, 'l'))}},
       "Log is larger than 262144 bytes"},
      {"file of another type",
       WithFile(),
       {{"log", FileValue("notes.txt", "x")}},
       "Log accepts .log files"},
      {"binary file",
       WithFile(),
       {{"log", FileValue("a.log", std::string("MZ\0\0", 4))}},
       "Log looks like a binary file, not text"},
      {"nothing filled",
       WithFile(),
       {{"question", Text("  ")}},
       "there is nothing to send; fill in the form first"},
      {"textarea as input is input.txt",
       Either(),
       {{"notes", Text("n")}},
       "",
       {.input = "n", .input_name = "input.txt", .max_bytes = 1000}},
      {"both bound to input",
       Either(),
       {{"log", FileValue("a.log", "x")}, {"notes", Text("n")}},
       "give only one of log, notes"},
      {"neither bound to input", Either(), {}, "fill in exactly one of: Log; Notes"},
      {"oneOfRequired: both",
       Choice(),
       {{"a", Text("x")}, {"b", Text("y")}},
       "fill in exactly one of: A; B"},
      {"oneOfRequired: neither", Choice(), {{"a", Text(" ")}}, "fill in exactly one of: A; B"},
      {"oneOfRequired: one", Choice(), {{"b", Text("y")}}, "", {.prompt = "B: y"}},
      {"prompt of 16384 bytes from two inputs",
       Long(),
       {{"a", Text(std::string(10000, 'a'))}, {"b", Text(std::string(6377, 'b'))}},
       "",
       {.prompt = "A: " + std::string(10000, 'a') + "\nB: " + std::string(6377, 'b')}},
      {"prompt of 16385 bytes from two inputs",
       Long(),
       {{"a", Text(std::string(10000, 'a'))}, {"b", Text(std::string(6378, 'b'))}},
       "the prompt is larger than 16384 bytes"},
      {"collection and question",
       Docs(),
       {{"docs", Text(" col_0123456789abcdef ")}, {"question", Text("How?")}},
       "",
       {.prompt = "How?", .collection = "col_0123456789abcdef"}},
      {"collection not chosen",
       Docs(),
       {{"question", Text("How?")}},
       "Manuals: choose a collection"},
      {"collection ID malformed",
       Docs(),
       {{"docs", Text("col_0123456789ABCDEF")}},
       R"(Manuals: "col_0123456789ABCDEF" is not a collection ID)"},
      {"collection without question",
       Docs(),
       {{"docs", Text("col_0123456789abcdef")}},
       "type a question first"},
  };
  // For error cases, only the message is checked. For success cases, all five fields are compared,
  // so a default Want also asserts the absence of input, name, limit and collection.
  for (const auto& c : cases) {
    auto b = c.form.Bind(c.values);
    if (!c.error.empty()) {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().message(), c.error) << c.name;
      continue;
    }
    // Because this is an ASSERT inside the loop, the first case that fails to bind ends the whole
    // test and skips the remaining cases.
    ASSERT_TRUE(b) << c.name << ": " << b.error().message();
    EXPECT_EQ(b->prompt, c.want.prompt) << c.name;
    EXPECT_EQ(b->input, c.want.input) << c.name;
    EXPECT_EQ(b->input_name, c.want.input_name) << c.name;
    EXPECT_EQ(b->max_bytes, c.want.max_bytes) << c.name;
    EXPECT_EQ(b->collection, c.want.collection) << c.name;
  }
}

// Generic("Notes") accepts the ids "prompt" and "file". The 8192-byte limit comes from the generic
// form itself, since no maxBytes is given here.
TEST(Bind, GenericForm) {
  Descriptor d = Generic("Notes");
  auto b = d.Bind({{"prompt", Text("Summarise")}, {"file", FileValue("todo.md", "- a\n")}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->prompt, "Summarise");
  EXPECT_EQ(b->input, std::optional<std::string>("- a\n"));
  EXPECT_EQ(b->input_name, "todo.md");
  EXPECT_EQ(b->max_bytes, 8192);
}

TEST(CleanFileName, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Report (final).LOG", "Report-final-.LOG"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"()[]", ""},
      {"...hidden..", "hidden"},
      {"na\u00efve caf\u00e9.txt", "na-ve-caf-.txt"},
      {"x\ny", "x-y"},
  };
  // Streaming the input into the failure message names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(CleanFileName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelto::appui
