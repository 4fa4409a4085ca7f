// Records declared once, read and written as strict YAML.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "strictyaml/strictyaml.h"

namespace kelto::strictyaml {
namespace {

// A record type the decoder can fill: `run` is marked required, while `retries` may be left out
// and then keeps its default of 0. The defaulted `==` lets the round-trip test compare whole
// records.
struct Step {
  std::string run;
  int64_t retries = 0;

  template <typename V>
  void Fields(V& v) {
    // Step's fields are written in the order of these calls, which is why the encoded text shows
    // `run` before `retries`.
    v("run", run, base::kRequired);
    v("retries", retries);
  }
  bool operator==(const Step&) const = default;
};

// The last field was added by its one line; decoding, the key check and
// writing all follow it.
struct Job {
  std::string name;
  base::List<Step> steps;
  base::Map<std::string> env;
  // Being optional, an explicit `timeout: 0` stays present and is written back, while `quiet` at
  // false and the empty `env` are left out of the encoded text.
  std::optional<double> timeout;
  bool quiet = false;
  std::string owner;

  template <typename V>
  void Fields(V& v) {
    v("name", name, base::kRequired);
    v("steps", steps);
    v("env", env);
    v("timeout", timeout);
    v("quiet", quiet);
    v("owner", owner);
  }
  bool operator==(const Job&) const = default;
};

TEST(StrictYamlRecords, ReadAndWriteTheDeclaredFields) {
  const char* text =
      "name: build\n"
      "steps:\n"
      "  - run: make\n"
      "    retries: 2\n"
      "  - run: \"\"\n"
      "env: {}\n"
      "timeout: 0\n"
      "owner: ci\n";
  Job job;
  Decoder d;
  ASSERT_TRUE(DecodeDocument(d, text, &job).has_value());
  EXPECT_EQ(job.owner, "ci");
  EXPECT_EQ(job.steps.size(), 2u);
  EXPECT_TRUE(job.env.given());
  EXPECT_EQ(job.timeout, 0.0);
  EXPECT_EQ(d.lines().Line("steps[1].run"), 5);

  // Empty fields are left out unless required; a present optional stays.
  auto written = EncodeDocument(job);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written,
            "name: build\nsteps:\n  - run: make\n    retries: 2\n  - run: \"\"\ntimeout: 0\n"
            "owner: ci\n");
  Job again;
  ASSERT_TRUE(DecodeDocument(d, *written, &again).has_value());
  // Decoding what was encoded gives a record equal to the first one.
  EXPECT_EQ(again, job);

  Job unknown;
  // In the default mode the first problem ends decoding, and its message carries the line of the
  // bad key.
  auto st = DecodeDocument(d, "name: x\nownr: ci\n", &unknown);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "line 2: unknown key \"ownr\"");
}

TEST(StrictYamlRecords, CollectingGoesOnPastProblems) {
  Job job;
  // In kEveryProblem mode decoding still reports success. Each problem is collected in text order,
  // and the fields after a bad one (the second step, `owner`) are still filled.
  Decoder d(Mode::kEveryProblem);
  ASSERT_TRUE(DecodeDocument(d,
                             "name: x\n"
                             "steps:\n"
                             "  - run: a\n"
                             "    retries: many\n"
                             "    when: always\n"
                             "  - run: b\n"
                             "quiet: sometimes\n"
                             "owner: ci\n",
                             &job)
                  .has_value());
  // There is one message per bad line: 4 (a non-integer `retries`), 5 (a key Step does not
  // declare) and 7 (a non-boolean `quiet`).
  EXPECT_EQ(d.problems().items(),
            (std::vector<std::string>{"line 4: expected an integer, got \"many\"",
                                      "line 5: unknown key \"when\"",
                                      "line 7: expected true or false, got \"sometimes\""}));
  EXPECT_EQ(job.steps.size(), 2u);
  EXPECT_EQ(job.steps[1].run, "b");
  EXPECT_EQ(job.owner, "ci");
  EXPECT_EQ(d.lines().Line("quiet"), 7);
}

}  // namespace
}  // namespace kelto::strictyaml
