#pragma once

// Several models evaluated on one suite, set side by side: one row per
// model with its best target, best first, and which smallest model reaches
// the top pass rate. Printed as text or JSON, never stored.

#include <string>
#include <vector>

#include "base/fields.h"
#include "eval/report.h"

namespace kelto::eval {

// One model's row.
struct Row {
  std::string report_id;
  std::string model;
  std::string params;
  std::string quant;
  double size_mb = 0;  // MiB; 0 when unknown
  std::string target;  // the best target's label; empty without a usable one
  int64_t passed = 0;
  int64_t total = 0;
  double rate = 0;  // percent
  int64_t flaky = 0;
  double eval_tps = 0;
  bool unit_default = false;  // the unit's own model, not a --model one
  std::string error;          // why the row has no result

  template <typename V>
  void Fields(V& v) {
    v("report_id", report_id);
    v("model", model);
    v("params", params, base::kOmitEmpty);
    v("quant", quant, base::kOmitEmpty);
    v("size_mb", size_mb, base::kOmitEmpty);
    v("target", target);
    v("passed", passed);
    v("total", total);
    v("rate", rate);
    v("flaky", flaky);
    v("eval_tokens_per_sec", eval_tps);
    v("unit_default", unit_default, base::kOmitEmpty);
    v("error", error, base::kOmitEmpty);
  }

  // A row has a result when it has no error.
  bool HasResult() const { return error.empty(); }
};

struct Matrix {
  std::string suite;
  std::string unit;
  std::vector<Row> rows;  // with a result first, then by rate, then by speed
  std::string host;       // "<os>/<arch> · <cpu model>"
  int64_t repeats = 0;
  double temperature = 0;

  template <typename V>
  void Fields(V& v) {
    v("suite", suite);
    v("unit", unit, base::kOmitEmpty);
    v("rows", rows);
    v("host", host, base::kOmitEmpty);
    v("repeats", repeats);
    v("temperature", temperature);
  }

  // The smallest row (by known size) at the top rate, else the top row;
  // nullptr when no row has a result.
  const Row* Cheapest() const;
  // The table, the legend and the sentence on the cheapest model.
  std::string String() const;
};

// Rows from the reports in order (null entries skipped); never fails.
Matrix NewMatrix(const std::vector<const Report*>& reports);
Matrix NewMatrix(const std::vector<Report>& reports);

}  // namespace kelto::eval
