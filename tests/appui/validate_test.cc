// The descriptor's rules, one row each, and reading descriptor bytes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "appui/appui.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelto::appui {
namespace {

// Sets only id, type, bind and label; every other field keeps its default, so a row adds just the
// field it tests.
Input In(std::string id, std::string type, std::string bind, std::string label = "Label") {
  Input in;
  in.id = std::move(id);
  in.type = std::move(type);
  in.bind = std::move(bind);
  in.label = std::move(label);
  return in;
}

// A file input bound to the attached input with one accepted extension, the least a file input
// needs to pass.
Input File(std::string id, std::string label = "Log") {
  Input in = In(std::move(id), "file", "input", std::move(label));
  in.accept = {".log"};
  return in;
}

// A collection input needs no extra fields, but with one the form must also show an answer output.
Input Collection() {
  Input in = In("docs", "collection", "collection", "Documents");
  return in;
}

// A valid form: one question bound to the prompt, one text output.
Descriptor Valid() {
  // The form every OneRowPerRule row starts from; the valid row shows that Validate accepts it as
  // it stands.
  Descriptor d;
  d.schema_version = 1;
  d.kind = "application-ui";
  d.layout = "form";
  d.title = "Log doctor";
  d.inputs = {In("question", "textarea", "prompt", "Question")};
  d.submit = {.label = "Ask", .action = "run"};
  d.outputs = {{.id = "answer", .type = "text", .label = "Answer"}};
  return d;
}

// The problem lines of Validate, or none.
std::vector<std::string> Problems(const Descriptor& d) {
  // On success Validate yields no lines; on failure its message is a header followed by a list of
  // problems.
  auto s = d.Validate();
  if (s) return {};
  std::string text = s.error().message();
  const std::string head = "invalid app-ui.yaml:\n  - ";
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a vector. A
  // wrong header still fails the test while the split goes on.
  EXPECT_TRUE(text.starts_with(head)) << text;
  // Splitting on the list marker turns "invalid app-ui.yaml:\n  - a\n  - b" into {"a", "b"}.
  return base::Split(text.substr(head.size()), "\n  - ");
}

TEST(Validate, OneRowPerRule) {
  using Lines = std::vector<std::string>;
  // Each row changes Valid() and lists every line Validate must print, in order. Some rows list
  // two lines where one change breaks two rules, such as a textarea bound to the collection, which
  // also leaves the text output without a collection.
  struct Case {
    const char* name;
    std::function<void(Descriptor&)> change;
    Lines want;
  } cases[] = {
      {"valid", [](Descriptor&) {}, {}},
      {"kind", [](Descriptor& d) { d.kind = "app"; }, {R"(kind must be "application-ui")"}},
      {"layout",
       [](Descriptor& d) { d.layout = "grid"; },
       {R"(layout "grid" is not supported; this version shows form layouts)"}},
      {"title 60 bytes", [](Descriptor& d) { d.title = std::string(60, 't'); }, {}},
      {"title 61 bytes",
       [](Descriptor& d) { d.title = std::string(61, 't'); },
       {"title must be plain text of 1-60 characters"}},
      {"title empty",
       [](Descriptor& d) { d.title = ""; },
       {"title must be plain text of 1-60 characters"}},
      {"title trailing blank",
       [](Descriptor& d) { d.title = "Doctor "; },
       {"title must be plain text of 1-60 characters"}},
      {"title no-break space",
       [](Descriptor& d) { d.title = "Doctor\u00a0"; },
       {"title must be plain text of 1-60 characters"}},
      {"title markup",
       [](Descriptor& d) { d.title = "<b>Doctor</b>"; },
       {"title must be plain text of 1-60 characters"}},
      {"title invalid UTF-8",
       [](Descriptor& d) { d.title = "Doc\xff"; },
       {"title must be plain text of 1-60 characters"}},
      {"description 500 bytes", [](Descriptor& d) { d.description = std::string(500, 'd'); }, {}},
      {"description 501 bytes",
       [](Descriptor& d) { d.description = std::string(501, 'd'); },
       {"description must be plain text of at most 500 characters"}},
      {"notice markup",
       [](Descriptor& d) { d.notice = "see <a href=x>"; },
       {"notice must be plain text of at most 500 characters"}},
      {"no inputs", [](Descriptor& d) { d.inputs.clear(); }, {"1-12 inputs are required"}},
      {"13 inputs",
       [](Descriptor& d) {
         // Starting at 1 adds twelve inputs to the one in Valid(), thirteen in all, one over the
         // cap.
         for (int i = 1; i < 13; ++i)
           d.inputs.push_back(In(fmt::format("q{}", i), "text", "prompt"));
       },
       {"1-12 inputs are required"}},
      // 7a
      {"id pattern",
       [](Descriptor& d) { d.inputs[0].id = "Question"; },
       {R"(inputs[0]: id "Question" must be lowercase letters, digits and underscores)"}},
      {"id 33 bytes",
       [](Descriptor& d) { d.inputs[0].id = "q" + std::string(32, 'x'); },
       {"inputs[0]: id \"q" + std::string(32, 'x') +
        "\" must be lowercase letters, digits and underscores"}},
      {"duplicate id",
       [](Descriptor& d) { d.inputs.push_back(In("question", "text", "prompt")); },
       {R"(inputs[1]: duplicate id "question")"}},
      // 7b, 7c
      {"label 81 bytes",
       [](Descriptor& d) { d.inputs[0].label = std::string(81, 'l'); },
       {"inputs[0]: label must be plain text of 1-80 characters"}},
      {"placeholder markup",
       [](Descriptor& d) { d.inputs[0].placeholder = "<i>"; },
       {"inputs[0]: placeholder and help must be plain text"}},
      {"help 301 bytes",
       [](Descriptor& d) { d.inputs[0].help = std::string(301, 'h'); },
       {"inputs[0]: placeholder and help must be plain text"}},
      // 7d
      {"text as attached input",
       [](Descriptor& d) { d.inputs[0].type = "text", d.inputs[0].bind = "input"; },
       {"inputs[0]: only a textarea or a file can be the attached input"}},
      {"file in the prompt",
       [](Descriptor& d) { d.inputs.push_back(File("log")), d.inputs[1].bind = "prompt"; },
       {"inputs[1]: a file is always the attached input (bind: input)"}},
      {"collection in the prompt",
       [](Descriptor& d) { d.inputs.push_back(Collection()), d.inputs[1].bind = "prompt"; },
       {"inputs[1]: a collection is bound to the collection (bind: collection)"}},
      {"textarea bound to the collection",
       [](Descriptor& d) { d.inputs[0].bind = "collection"; },
       {"inputs[0]: only a collection input can be bound to the collection",
        "an app that answers from a collection shows an answer output (type: answer)"}},
      {"unknown bind",
       [](Descriptor& d) { d.inputs[0].bind = "system"; },
       {R"(inputs[0]: bind must be "input", "prompt" or "collection")"}},
      // 7e
      {"sample documents on a textarea",
       [](Descriptor& d) { d.inputs[0].sample_documents = "docs"; },
       {"inputs[0]: sampleDocuments is a clean folder path inside the app, on a collection input"}},
      {"sample documents outside",
       [](Descriptor& d) {
         // Replaces the inputs so that the collection is inputs[0] and the question stays bound to
         // the prompt, leaving only the climbing sampleDocuments path to fail.
         d.inputs = {Collection(), In("question", "textarea", "prompt")};
         d.inputs[0].sample_documents = "../docs";
         // Without the answer output the collection rule would add a second line.
         d.outputs[0].type = "answer";
       },
       {"inputs[0]: sampleDocuments is a clean folder path inside the app, on a collection input"}},
      // 7f
      {"prompt maxBytes 16384", [](Descriptor& d) { d.inputs[0].max_bytes = 16384; }, {}},
      {"prompt maxBytes 16385",
       [](Descriptor& d) { d.inputs[0].max_bytes = 16385; },
       {"inputs[0]: maxBytes must be at most 16384"}},
      {"maxBytes negative",
       [](Descriptor& d) { d.inputs[0].max_bytes = -1; },
       {"inputs[0]: maxBytes must be at most 16384"}},
      {"file maxBytes 262144",
       [](Descriptor& d) { d.inputs.push_back(File("log")), d.inputs[1].max_bytes = 262144; },
       {}},
      {"file maxBytes 262145",
       [](Descriptor& d) { d.inputs.push_back(File("log")), d.inputs[1].max_bytes = 262145; },
       {"inputs[1]: maxBytes must be at most 262144"}},
      {"checkbox maxBytes",
       [](Descriptor& d) {
         // The comma operator runs both assignments in order within one statement, as in the other
         // rows written this way.
         d.inputs.push_back(In("urgent", "checkbox", "prompt")), d.inputs[1].max_bytes = 10;
       },
       {"inputs[1]: maxBytes applies to text, textarea and file inputs"}},
      // 7g
      {"file without accept",
       [](Descriptor& d) { d.inputs.push_back(File("log")), d.inputs[1].accept.clear(); },
       {"inputs[1]: a file input lists the extensions it accepts"}},
      {"accept entries",
       [](Descriptor& d) {
         // Of the four entries, only ".tar7" raises no line, so digits may follow the dot. A
         // missing dot, capitals and an eleven-letter extension each fail.
         d.inputs.push_back(File("log")),
             d.inputs[1].accept = {"log", ".LOG", ".abcdefghijk", ".tar7"};
       },
       {R"(inputs[1]: accept entry "log" must be an extension such as .log)",
        R"(inputs[1]: accept entry ".LOG" must be an extension such as .log)",
        R"(inputs[1]: accept entry ".abcdefghijk" must be an extension such as .log)"}},
      {"accept on a textarea",
       [](Descriptor& d) { d.inputs[0].accept = {".txt"}; },
       {"inputs[0]: accept applies to file inputs"}},
      // 7h
      {"select without options",
       [](Descriptor& d) { d.inputs.push_back(In("tone", "select", "prompt")); },
       {"inputs[1]: a select needs 1-50 options"}},
      {"select of 51 options",
       [](Descriptor& d) {
         Input s = In("tone", "select", "prompt");
         // 51 options is one over the 50 allowed; every value differs, so only the count fails.
         for (int i = 0; i < 51; ++i) s.options.push_back({fmt::format("v{}", i), "L"});
         d.inputs.push_back(s);
       },
       {"inputs[1]: a select needs 1-50 options"}},
      {"options repeat a value, default after them",
       [](Descriptor& d) {
         Input s = In("tone", "select", "prompt");
         s.options = {{"a", "A"}, {"b", "B"}, {"a", "A again"}, {"c", "<C>"}, {"d", "D"}};
         s.default_value = "d";
         d.inputs.push_back(s);
       },
       {"inputs[1]: options need distinct plain values and labels",
        "inputs[1]: default must be one of the options"}},
      {"select default among the options",
       [](Descriptor& d) {
         // Default b is one of two distinct plain options, so this select passes.
         Input s = In("tone", "select", "prompt");
         s.options = {{"a", "A"}, {"b", "B"}};
         s.default_value = "b";
         d.inputs.push_back(s);
       },
       {}},
      {"options on a textarea",
       [](Descriptor& d) {
         d.inputs[0].options = {{"a", "A"}};
       },
       {"inputs[0]: options apply to select inputs"}},
      // 7i
      {"number without max",
       [](Descriptor& d) { d.inputs.push_back(In("n", "number", "prompt")), d.inputs[1].min = 0; },
       {"inputs[1]: a number input needs min <= max"}},
      {"number min above max",
       [](Descriptor& d) {
         // min 2 above max 1 fails with the same line as a missing max.
         d.inputs.push_back(In("n", "number", "prompt")), d.inputs[1].min = 2, d.inputs[1].max = 1;
       },
       {"inputs[1]: a number input needs min <= max"}},
      {"min on a textarea",
       [](Descriptor& d) { d.inputs[0].min = 0; },
       {"inputs[0]: min and max apply to number inputs"}},
      // 7j, 7k, 7l
      {"unknown type",
       [](Descriptor& d) { d.inputs[0].type = "date"; },
       {R"(inputs[0]: type "date" is not one of text, textarea, select, checkbox, number, file, collection)"}},
      {"checkbox default",
       [](Descriptor& d) {
         // A checkbox default must be true or false, so yes is refused.
         d.inputs.push_back(In("urgent", "checkbox", "prompt")), d.inputs[1].default_value = "yes";
       },
       {"inputs[1]: a checkbox default is true or false"}},
      {"default markup",
       [](Descriptor& d) { d.inputs[0].default_value = "<b>"; },
       {"inputs[0]: default must be plain text"}},
      // 8
      {"two collections",
       [](Descriptor& d) {
         // The second collection is renamed so the duplicate id rule stays quiet, and the answer
         // output keeps the output rule quiet. Only the two-collection line remains.
         d.inputs.push_back(Collection()), d.inputs.push_back(Collection());
         d.inputs[2].id = "more";
         d.outputs[0].type = "answer";
       },
       {"only one input can be a collection"}},
      {"collection with an attached input",
       [](Descriptor& d) {
         // With the answer output in place, only the attached file input clashes with the
         // collection.
         d.inputs.push_back(Collection()), d.inputs.push_back(File("log"));
         d.outputs[0].type = "answer";
       },
       {"an app that answers from a collection takes no attached input"}},
      {"collection with a text output",
       [](Descriptor& d) { d.inputs.push_back(Collection()); },
       {"an app that answers from a collection shows an answer output (type: answer)"}},
      {"collection with an answer output",
       [](Descriptor& d) { d.inputs.push_back(Collection()), d.outputs[0].type = "answer"; },
       {}},
      {"answer output without collection",
       [](Descriptor& d) { d.outputs[0].type = "answer"; },
       {"an answer output needs a collection input"}},
      // 9, 10
      {"two attached inputs without validation",
       [](Descriptor& d) {
         // Two inputs bound to input and no validation; the message names them in input order.
         d.inputs.push_back(File("log")), d.inputs.push_back(In("notes", "textarea", "input"));
       },
       {"several inputs are bound to the attached input (log, notes); validation.oneOfRequired "
        "must list exactly those"}},
      {"two attached inputs, both listed in another order",
       [](Descriptor& d) {
         d.inputs.push_back(File("log")), d.inputs.push_back(In("notes", "textarea", "input"));
         // oneOfRequired may list the names in any order; only the set must match.
         d.validation = Validation{{"notes", "log"}};
       },
       {}},
      {"two attached inputs, one listed",
       [](Descriptor& d) {
         d.inputs.push_back(File("log")), d.inputs.push_back(In("notes", "textarea", "input"));
         // Listing one of the two breaks two rules: the list differs from the bound inputs, and a
         // single name is too few.
         d.validation = Validation{{"log"}};
       },
       {"several inputs are bound to the attached input (log, notes); validation.oneOfRequired "
        "must list exactly those",
        "validation.oneOfRequired needs at least two inputs; mark a single input required "
        "instead"}},
      {"oneOfRequired names no input",
       [](Descriptor& d) {
         d.inputs.push_back(In("other", "textarea", "prompt"));
         // question is an input and ghost is not, so only ghost is reported.
         d.validation = Validation{{"question", "ghost"}};
       },
       {R"(validation.oneOfRequired names "ghost", which is not an input)"}},
      {"oneOfRequired names a required input, the last of its id",
       [](Descriptor& d) {
         d.inputs.push_back(In("other", "textarea", "prompt"));
         // Two inputs share the id other, and the required one is the later. The oneOfRequired
         // check still reports other as required, so a repeated name resolves to the last input
         // with that id.
         d.inputs.push_back(In("other", "text", "prompt"));
         d.inputs[2].required = true;
         d.validation = Validation{{"question", "other"}};
       },
       {R"(inputs[2]: duplicate id "other")",
        R"(validation.oneOfRequired lists "other", which is also required on its own)"}},
      // 11 to 14
      {"submit action",
       [](Descriptor& d) { d.submit.action = "go"; },
       {"submit.action must be run"}},
      {"submit label 41 bytes",
       [](Descriptor& d) { d.submit.label = std::string(41, 's'); },
       {"submit.label must be plain text of 1-40 characters"}},
      {"no outputs", [](Descriptor& d) { d.outputs.clear(); }, {"exactly one output is required"}},
      {"two outputs",
       [](Descriptor& d) { d.outputs.push_back(d.outputs[0]); },
       {"exactly one output is required"}},
      {"output id and type",
       [](Descriptor& d) { d.outputs[0].id = "9lives", d.outputs[0].type = "html"; },
       {"outputs need an id and a plain label",
        R"(output type "html" is not one of text, markdown, answer)"}},
      // 15, 16
      {"six samples",
       [](Descriptor& d) {
         // Six samples, one over five; each names the textarea and a clean file, so only the count
         // fails.
         for (int i = 0; i < 6; ++i)
           d.samples.push_back({fmt::format("S{}", i), "question", "s.txt"});
       },
       {"at most 5 samples"}},
      {"sample rules",
       [](Descriptor& d) {
         d.inputs.push_back(In("urgent", "checkbox", "prompt"));
         // With the six paths below there are nine samples. The count line comes first, and each
         // sample is still checked one by one.
         d.samples = {
             {"", "question", "s.txt"}, {"Box", "urgent", "s.txt"}, {"Ghost", "nope", "s.txt"}};
         // Each path is refused: a .. step, a leading slash, a backslash, a leading ./, a bare ..
         // and the empty path.
         for (const char* file : {"docs/../x.txt", "/x.txt", "x\\y.txt", "./x.txt", "..", ""}) {
           d.samples.push_back({"Path", "question", file});
         }
       },
       {"at most 5 samples", "samples[0]: label must be plain text of 1-60 characters",
        "samples[1]: input must name a textarea or file input",
        "samples[2]: input must name a textarea or file input",
        "samples[3]: file must be a clean path inside the app",
        "samples[4]: file must be a clean path inside the app",
        "samples[5]: file must be a clean path inside the app",
        "samples[6]: file must be a clean path inside the app",
        "samples[7]: file must be a clean path inside the app",
        "samples[8]: file must be a clean path inside the app"}},
      // 17
      {"maxTokens 4096", [](Descriptor& d) { d.max_tokens = 4096; }, {}},
      {"maxTokens 4097",
       [](Descriptor& d) { d.max_tokens = 4097; },
       {"maxTokens must be between 1 and 4096"}},
      {"maxTokens negative",
       [](Descriptor& d) { d.max_tokens = -1; },
       {"maxTokens must be between 1 and 4096"}},
  };
  // Every row starts from a fresh Valid(), so no change carries over to the next row.
  for (const auto& c : cases) {
    Descriptor d = Valid();
    c.change(d);
    EXPECT_EQ(Problems(d), c.want) << c.name;
  }
}

// The five faults are set in an order unlike the message, which lists them by rule: kind, title,
// inputs, outputs, maxTokens.
TEST(Validate, EveryProblemInRuleOrder) {
  Descriptor d = Valid();
  // 5000 is over the 4096 cap on maxTokens.
  d.max_tokens = 5000;
  d.outputs.clear();
  d.inputs[0].bind = "nowhere";
  d.title = "";
  d.kind = "";
  auto s = d.Validate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "invalid app-ui.yaml:\n"
            "  - kind must be \"application-ui\"\n"
            "  - title must be plain text of 1-60 characters\n"
            "  - inputs[0]: bind must be \"input\", \"prompt\" or \"collection\"\n"
            "  - exactly one output is required\n"
            "  - maxTokens must be between 1 and 4096");
}

TEST(Validate, PlainCleanRelSameSet) {
  // An empty string with a limit of 0 passes.
  EXPECT_TRUE(Plain("", 0));
  EXPECT_TRUE(Plain("caf\u00e9 \u2014 ok", 100));
  // The explicit length of 3 keeps the NUL byte in the string; built from the literal alone, the
  // string would end at it.
  EXPECT_FALSE(Plain(std::string("a\0b", 3), 10));
  // A tab fails, and so does a trailing ideographic space, a blank outside ASCII.
  EXPECT_FALSE(Plain("\tx", 10));
  EXPECT_FALSE(Plain("x\u3000", 10));
  // Dots inside a component are allowed: a..b and .hidden are ordinary names, and only whole . or
  // .. components fail.
  for (const char* p : {"a", "docs/a.txt", "a..b/c", ".hidden/x"}) EXPECT_TRUE(CleanRel(p)) << p;
  // Empty paths, dot steps, doubled or trailing slashes, absolute paths and backslashes all fail.
  for (const char* p :
       {"", ".", "..", "../a", "a/..", "a//b", "a/", "/a", "a\\b", "./a", "a/./b"}) {
    EXPECT_FALSE(CleanRel(p)) << p;
  }
  // SameSet compares counts as well as members: a, b, a equals a, a, b, while a, b, b does not,
  // and one a differs from two.
  EXPECT_TRUE(SameSet({"a", "b", "a"}, {"a", "a", "b"}));
  EXPECT_FALSE(SameSet({"a", "b", "b"}, {"a", "a", "b"}));
  EXPECT_FALSE(SameSet({"a"}, {"a", "a"}));
}

// Three prompt inputs: a textarea without maxBytes, a checkbox, and a number whose max is written
// 1e6, to exercise defaults and number reading.
constexpr const char* kValidYaml = R"(schemaVersion: 1
kind: application-ui
layout: form
title: Log doctor
inputs:
  - id: question
    type: textarea
    label: Question
    bind: prompt
  - id: urgent
    type: checkbox
    label: Urgent
    bind: prompt
  - id: budget
    type: number
    label: Budget
    bind: prompt
    min: 0
    max: 1e6
submit:
  label: Ask
  action: run
outputs:
  - id: answer
    type: text
    label: Answer
)";

TEST(Parse, ReadsAndFillsDefaults) {
  auto d = Parse(kValidYaml);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->title, "Log doctor");
  // Parse gives the textarea 8192 bytes when maxBytes is absent.
  EXPECT_EQ(d->inputs[0].max_bytes, 8192);  // a textarea without maxBytes
  EXPECT_EQ(d->inputs[1].max_bytes, 0);     // a checkbox has none
  // max is an optional double, so 1e6 written in exponent form reads as one million.
  EXPECT_EQ(d->inputs[2].max, std::optional<double>(1e6));
}

TEST(Parse, Failures) {
  std::string valid = kValidYaml;
  // An empty want checks only the prefix app-ui.yaml: line, as for invalid UTF-8 and a repeated
  // key.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"newer schema before anything else", "schemaVersion: 2\ntheme: dark\n",
       "app-ui.yaml has schemaVersion 2; this version of KeltoVan reads 1, so update KeltoVan to "
       "use this app"},
      {"empty file", "",
       "app-ui.yaml has schemaVersion 0; this version of KeltoVan reads 1, so update KeltoVan to "
       "use this app"},
      {"comments only", "# nothing\n",
       "app-ui.yaml has schemaVersion 0; this version of KeltoVan reads 1, so update KeltoVan to "
       "use this app"},
      {"no version", "kind: application-ui\n",
       "app-ui.yaml has schemaVersion 0; this version of KeltoVan reads 1, so update KeltoVan to "
       "use this app"},
      {"unknown key", valid + "theme: dark\n", "app-ui.yaml: line 27: unknown key \"theme\""},
      {"unknown key of an input",
       base::ReplaceAll(valid, "    bind: prompt\n  - id: urgent",
                        "    bind: prompt\n    rows: 4\n  - id: urgent"),
       "app-ui.yaml: line 10: unknown key \"rows\""},
      {"version not a number", "schemaVersion: one\n",
       "app-ui.yaml: line 1: expected an integer, got \"one\""},
      {"not a mapping", "- a\n- b\n", "app-ui.yaml: line 1: expected a mapping, got a list"},
      {"invalid UTF-8", "schemaVersion: 1\ntitle: \"\xff\"\n", ""},
      {"key twice", valid + "title: Again\n", ""},
      {"rules", base::ReplaceAll(valid, "title: Log doctor", "title: <Log doctor>"),
       "invalid app-ui.yaml:\n  - title must be plain text of 1-60 characters"},
  };
  // Empty text, comments only and a mapping without schemaVersion all read as version 0. Version 2
  // is reported before the unknown theme key, so the version is checked first.
  for (const auto& c : cases) {
    auto d = Parse(c.text);
    ASSERT_FALSE(d) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(d.error().message().starts_with("app-ui.yaml: line "))
          << c.name << ": " << d.error().message();
    } else {
      EXPECT_EQ(d.error().message(), c.want) << c.name;
    }
  }
}

// Text after the --- separator is not read, so even a key unknown to the schema there leaves Parse
// succeeding.
TEST(Parse, ReadsOnlyTheFirstDocument) {
  auto d = Parse(std::string(kValidYaml) + "---\nanything: goes\n");
  EXPECT_TRUE(d) << d.error().message();
}

// Generic must build a form that passes Validate, and its JSON must match field for field and in
// this key order.
TEST(Generic, TheDefaultForm) {
  Descriptor d = Generic("Notes helper");
  EXPECT_EQ(d.title, "Notes helper");
  EXPECT_TRUE(d.Validate()) << d.Validate().error().message();
  EXPECT_EQ(
      base::ToJSON(ToJson(d), -1),
      R"({"schemaVersion":1,"kind":"application-ui","layout":"form","title":"Notes helper",)"
      R"("inputs":[{"id":"prompt","type":"textarea","label":"Prompt","bind":"prompt","maxBytes":16384},)"
      R"j({"id":"file","type":"file","label":"Attach a text file (optional)","bind":"input",)j"
      R"("maxBytes":8192,"accept":[".txt",".log",".md",".csv",".json"]}],)"
      R"("submit":{"label":"Run","action":"run"},)"
      R"("outputs":[{"id":"result","type":"text","label":"Answer"}]})");
}

TEST(ToJson, LeavesSampleFilesOut) {
  Descriptor d = Valid();
  d.inputs[0].min = 0;  // kept even at zero: the key was given
  d.samples = {{"Crash", "question", "samples/crash.txt"}};
  // Sample entries keep their label and input but drop the file path.
  base::Json j = ToJson(d);
  EXPECT_EQ(base::ToJSON(j["samples"], -1), R"([{"label":"Crash","input":"question"}])");
  EXPECT_EQ(base::ToJSON(j["inputs"][0]["min"], -1), "0");
}

}  // namespace
}  // namespace kelto::appui
