// fuzz-deps: kelto_appui kelto_strictyaml kelto_platform kelto_base
// Form descriptors arrive inside downloaded apps and submitted values from a
// browser page. The first byte chooses what the rest is:
//   even: descriptor bytes for Parse (with Validate). A form that parses
//         must validate again unchanged, keep its texts plain and bind an
//         empty submission without crashing.
//   odd:  values for Bind of a fixed form, as records split at 0xff bytes:
//         an input chosen by the record's first byte, a checkbox flag from
//         its second, then the text, with a file name after the first 0xfe.
//         What binds must stay within its limits (an attached input is
//         cut to its maxBytes later, by the run, so only the overall limit
//         holds here).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "appui/appui.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

using kelto::appui::Descriptor;
using kelto::appui::Value;

void Require(bool ok) {
  if (!ok) std::abort();
}

const Descriptor& FixedForm() {
  static const Descriptor d = [] {
    auto parsed = kelto::appui::Parse(R"(schemaVersion: 1
kind: application-ui
layout: form
title: Fuzzed form
inputs:
  - {id: topic, type: text, label: Topic, bind: prompt, maxBytes: 64}
  - id: tone
    type: select
    label: Tone
    bind: prompt
    options: [{value: a, label: Alpha}, {value: b, label: Beta}]
  - {id: words, type: number, label: Words, bind: prompt, min: -5.5, max: 1e6}
  - {id: urgent, type: checkbox, label: Urgent, bind: prompt}
  - {id: log, type: file, label: Log, bind: input, accept: [.log, .txt], maxBytes: 512}
  - {id: notes, type: textarea, label: Notes, bind: input, maxBytes: 256}
validation: {oneOfRequired: [log, notes]}
submit: {label: Go, action: run}
outputs:
  - {id: out, type: text, label: Out}
)");
    Require(parsed.has_value());
    return *parsed;
  }();
  return d;
}

const char* const kIDs[] = {"topic", "tone", "words", "urgent", "log", "notes", "ghost"};

void FuzzParse(std::string_view text) {
  auto d = kelto::appui::Parse(text);
  if (!d) return;
  Require(d->Validate().has_value());
  Require(kelto::appui::Plain(d->title, 60) && !d->title.empty());
  for (const auto& in : d->inputs) Require(kelto::appui::Plain(in.label, 80));
  for (const auto& s : d->samples) Require(kelto::appui::CleanRel(s.file));
  (void)d->Bind({});
  (void)kelto::appui::ToJson(*d);
}

void FuzzBind(std::string_view data) {
  std::map<std::string, Value> values;
  for (const std::string& record : kelto::base::Split(data, "\xff")) {
    if (record.size() < 2) continue;
    Value v;
    v.checked = (record[1] & 1) != 0;
    std::string_view rest = std::string_view(record).substr(2);
    size_t mark = rest.find('\xfe');
    if (mark == std::string_view::npos) {
      v.text = std::string(rest);
    } else {
      v.text = std::string(rest.substr(0, mark));
      v.file_name = std::string(rest.substr(mark + 1));
    }
    values[kIDs[static_cast<unsigned char>(record[0]) % std::size(kIDs)]] = std::move(v);
  }
  auto b = FixedForm().Bind(values);
  if (!b) return;
  Require(b->prompt.size() <= 16384);
  Require(kelto::base::ValidUTF8(b->prompt));
  Require(b->input.has_value() != (b->max_bytes == 0));
  if (b->input) {
    Require(static_cast<int64_t>(b->input->size()) <= kelto::appui::kMaxInputBytes);
    Require(!b->input_name.empty() && b->input_name.find('/') == std::string::npos &&
            b->input_name.find('\\') == std::string::npos && b->input_name[0] != '.');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzParse(rest);
  } else {
    FuzzBind(rest);
  }
  return 0;
}
