// Strict YAML against an independent reader: whatever the `yaml` package
// (installed under tests/node) refuses, LoadFirst refuses too: a table of
// malformed documents, every fuzz seed and manifest case, and random
// mutations of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/process.h"
#include "strictyaml/strictyaml.h"
#include "testing/testing.h"

namespace kelto::strictyaml {
namespace {

// Malformed documents of the kinds people write by accident.
const char* const kMalformed[] = {
    // A quote opened and never closed, with keys after it.
    "apiVersion: keltovan-spec/v1\nname: x\nversion: \"1.0\nsecrets:\n  - name: K\n"
    "    required: true\n",
    "version: '1.0\nname: x\n",
    // ... and closed again further down, swallowing what lies between.
    "version: \"1.0\nname: x\ndescription: a\"\n",
    "a:\n  b: \"x\n  c: y\"\n",
    "- a: \"x\n  y\"\n",
    "a: \"x\n\"\n",
    // Flows left open, or continued at the left margin.
    "a: [1, 2\nb: 3\n",
    "a: {x: 1\nb: 2\n",
    "a: [1,\n2]\n",
    "a: {x: 1,\ny: 2}\n",
    "[a, b\n",
    // Bad indentation.
    "a:\n  b: 1\n c: 2\n",
    "key: value\n  bad: indent\n",
    "a:\n  - b\n  -c\n",
    "a: |\n  x\n y\n",
    // Tabs as indentation.
    "a:\n\tb: 1\n",
    "a: \"x\n\ty\"\n",
    "a: >\n x\n\ty\n",
    // Stray indicators.
    "a: b: c\n",
    "- a\nb: 1\n",
    "a: 1\n- b\n",
    "a: \"x\" y\n",
    "a: @x\n",
    "a: `x\n",
    "a: \"\\q\"\n",
    "\"a\":b\n",
    "[a, b]]\n",
    "a: b\n... x\n",
    "name: \"\"#version: 1\n",
    "a: |# note\n  x\n",
    "a: [-]\n",
    // A key given twice, also as texts that read as one value.
    "a: 1\na: 2\n",
    "x:\n  1: a\n  01: b\n",
    "null: a\n~: b\n",
};

std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  for (const char* dir : {"/fuzz/seeds/manifest", "/tests/manifest/cases"}) {
    std::vector<std::string> paths;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(KELTO_SOURCE_DIR) + dir))
      if (entry.path().extension() == ".yaml") paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) out.push_back(kelto::testing::ReadTestFile(path));
  }
  return out;
}

// Seeds with a few YAML indicators inserted, deleted or overwritten at
// random (a fixed sequence, so every run checks the same texts).
std::vector<std::string> Mutants(const std::vector<std::string>& seeds, size_t count) {
  static const char* const kPieces[] = {
      "\"", "'", "[", "]", "{", "}", ":", " ",  "-",    "\n",  "\t",  "#",  "&a ", "*a",
      "? ", ",", "|", ">", "!", "%", "@", "  ", "\n  ", "...", "---", "\\", ": ",  "- "};
  std::mt19937 rng(20261214);
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string s = seeds[rng() % seeds.size()];
    for (uint32_t edits = 1 + rng() % 3; edits > 0 && !s.empty(); --edits) {
      size_t at = rng() % s.size();
      const char* piece = kPieces[rng() % std::size(kPieces)];
      switch (rng() % 3) {
        case 0:
          s.insert(at, piece);
          break;
        case 1:
          s.erase(at, 1 + rng() % 3);
          break;
        default:
          s.replace(at, 1, piece);
          break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(StrictYamlOracle, RefusesWhatTheIndependentReaderRefuses) {
  std::vector<std::string> texts(std::begin(kMalformed), std::end(kMalformed));
  size_t malformed = texts.size();
  std::vector<std::string> seeds = Seeds();
  texts.insert(texts.end(), seeds.begin(), seeds.end());
  for (auto& mutant : Mutants(seeds, 3000)) texts.push_back(std::move(mutant));

  platform::SpawnOptions opts;
  opts.argv = {"node", std::string(KELTO_TEST_DATA) + "/yaml_oracle.mjs",
               std::string(KELTO_SOURCE_DIR) + "/tests/node"};
  opts.in = platform::Stdio::kPipe;
  auto out = kelto::testing::RunCaptured(opts, base::ToJSON(base::Json(texts), -1));
  ASSERT_TRUE(out) << "node is needed for this test: " << out.error().message();
  ASSERT_TRUE(out->status.Success())
      << out->err << "\n(install the test packages: cd tests/node && npm ci)";
  auto verdicts = base::ParseJSON(out->out);
  ASSERT_TRUE(verdicts && verdicts->is_array() && verdicts->size() == texts.size()) << out->out;

  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& theirs = (*verdicts)[i];
    auto ours = LoadFirst(texts[i]);
    if (i < malformed) {
      // The table is there to be refused: by both readers.
      EXPECT_FALSE(theirs.is_null()) << "the independent reader accepts:\n" << texts[i];
    }
    if (!theirs.is_null()) {
      EXPECT_FALSE(ours.has_value())
          << "accepted, but the independent reader says " << theirs.get<std::string>() << ":\n"
          << texts[i];
    }
  }
}

}  // namespace
}  // namespace kelto::strictyaml
