// Several models' reports side by side.

#include "eval/matrix.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/strings.h"

namespace kelto::eval {
namespace {

// Divides a byte count into MiB.
constexpr double kMiB = 1048576.0;
constexpr std::string_view kDash = "—";

// A size in MiB for people: "%.1f GB" from 1024 on, else "%.0f MB".
std::string HumanMB(double mb) {
  // The value is in MiB but labelled GB/MB: 1536 gives "1.5 GB" and 900 gives "900 MB".
  if (mb >= 1024) return fmt::format("{:.1f} GB", mb / 1024);
  return fmt::format("{:.0f} MB", mb);
}

struct Extremes {
  const Row* smallest = nullptr;
  const Row* largest = nullptr;
};

// Rows with a result, a known size and the same rate as Cheapest's give the smallest and largest
// by size; on equal sizes the first row is kept. Both stay null when there is no result or no
// sized row at that rate.
Extremes ExtremesAtTopRate(const Matrix& m) {
  Extremes e;
  const Row* cheapest = m.Cheapest();
  if (cheapest == nullptr) return e;
  for (const Row& r : m.rows) {
    if (!r.HasResult() || r.rate != cheapest->rate || r.size_mb == 0) continue;
    if (e.smallest == nullptr || r.size_mb < e.smallest->size_mb) e.smallest = &r;
    if (e.largest == nullptr || r.size_mb > e.largest->size_mb) e.largest = &r;
  }
  return e;
}

}  // namespace

Matrix NewMatrix(const std::vector<const Report*>& reports) {
  Matrix m;
  for (const Report* r : reports) {
    if (r == nullptr) continue;
    // Header fields come from the first report. A report with an empty suite name leaves m.suite
    // empty, so the next report overwrites them.
    if (m.suite.empty()) {
      m.suite = r->suite;
      m.unit = r->unit;
      m.repeats = r->repeats;
      m.temperature = r->temperature;
      if (r->host)
        m.host = fmt::format("{}/{} · {}", r->host->os, r->host->arch, r->host->cpu_model);
    }
    // A size of 0 or less stays 0, meaning unknown. For example, 4294967296 bytes become 4096 MiB,
    // shown as "4.0 GB".
    Row row{.report_id = r->id,
            .model = r->model,
            .params = r->model_params,
            .quant = r->model_quant,
            .size_mb = r->model_size > 0 ? static_cast<double>(r->model_size) / kMiB : 0,
            .unit_default = !r->model_override};
    // The best target gives the row's numbers. Otherwise the error is the first line of the first
    // target's error, or a fixed message when there are no targets or the first has no error.
    if (const TargetResult* best = r->Best()) {
      row.target = best->Label();
      row.passed = best->passed;
      row.total = best->total;
      row.flaky = best->flaky;
      row.rate = best->Rate();
      row.eval_tps = best->eval_tps;
    } else if (!r->targets.empty() && !r->targets.front().error.empty()) {
      row.error = std::string(FirstLine(r->targets.front().error));
    } else {
      row.error = "no target could execute the suite";
    }
    m.rows.push_back(std::move(row));
  }
  // The sort is stable, so rows tied on result, rate and speed keep the reports' order. Rows
  // without a result all have rate and speed 0, so they stay in input order at the end.
  std::stable_sort(m.rows.begin(), m.rows.end(), [](const Row& a, const Row& b) {
    if (a.HasResult() != b.HasResult()) return a.HasResult();
    if (a.rate != b.rate) return a.rate > b.rate;
    return a.eval_tps > b.eval_tps;
  });
  return m;
}

Matrix NewMatrix(const std::vector<Report>& reports) {
  std::vector<const Report*> all;
  for (const Report& r : reports) all.push_back(&r);
  return NewMatrix(all);
}

// This relies on rows already being sorted by NewMatrix, so the first row with a result carries
// the top rate.
const Row* Matrix::Cheapest() const {
  const Row* top = nullptr;
  for (const Row& r : rows) {
    if (r.HasResult()) {
      top = &r;
      break;
    }
  }
  if (top == nullptr) return nullptr;
  const Row* cheapest = nullptr;
  for (const Row& r : rows) {
    // Only rows at exactly the top rate with a known size compete, and the first of equal sizes
    // wins. If none has a size, the top row is returned.
    if (!r.HasResult() || r.rate != top->rate || r.size_mb == 0) continue;
    if (cheapest == nullptr || r.size_mb < cheapest->size_mb) cheapest = &r;
  }
  return cheapest != nullptr ? cheapest : top;
}

std::string Matrix::String() const {
  std::string out = "Suite:    " + suite;
  if (repeats > 1) out += fmt::format(" (× {} repeats)", repeats);
  out += "\n";
  if (!unit.empty()) out += "Unit:     " + unit + "\n";
  if (!host.empty()) out += "Host:     " + host + "\n";
  out += fmt::format("Sampling: temperature {:.2f}\n\n", temperature);

  size_t w = 5;
  // The model column is at least 5 wide, or the longest name plus 2.
  for (const Row& r : rows) w = std::max(w, r.model.size() + 2);
  auto line = [w](std::string_view model, std::string_view params, std::string_view quant,
                  std::string_view size, std::string_view pass, std::string_view rate,
                  std::string_view tps) {
    return fmt::format("  {} {} {} {} {} {} {}\n", base::PadRight(model, w),
                       base::PadRight(params, 7), base::PadRight(quant, 8), base::PadLeft(size, 9),
                       base::PadLeft(pass, 8), base::PadLeft(rate, 7), base::PadLeft(tps, 9));
  };
  out += line("MODEL", "PARAMS", "QUANT", "SIZE", "PASS", "RATE", "tok/s");
  out += "  ";
  // 54 is the six fixed columns (7+8+9+8+7+9 = 48) plus the six spaces between columns.
  for (size_t i = 0; i < w + 54; ++i) out += "─";
  out += "\n";
  for (const Row& r : rows) {
    std::string model = r.unit_default ? r.model + " *" : r.model;
    if (!r.HasResult()) {
      // A row without a result shows only its name and error; the other columns are left out.
      out += fmt::format("  {} unusable: {}\n", base::PadRight(model, w), r.error);
      continue;
    }
    out += line(model, r.params.empty() ? kDash : r.params, r.quant.empty() ? kDash : r.quant,
                r.size_mb > 0 ? HumanMB(r.size_mb) : std::string(kDash),
                fmt::format("{}/{}", r.passed, r.total), fmt::format("{:.0f}%", r.rate),
                fmt::format("{:.1f}", r.eval_tps));
  }
  if (!unit.empty()) out += "\n  * the unit's own model; the rest were supplied with --model\n";

  Extremes e = ExtremesAtTopRate(*this);
  // The sentence appears only when two different models reach the top rate. For 2048 and 8192 MiB
  // it says 4.0× smaller. The speed divisor is at least 0.0001, so a zero speed cannot divide by
  // zero.
  if (e.smallest != nullptr && e.largest != nullptr && e.smallest->model != e.largest->model) {
    out += fmt::format(
        "\n{} matches the best score ({:.0f}%) at {} — {:.1f}× smaller than {}, and {:.1f}× "
        "faster.\n",
        e.smallest->model, e.smallest->rate, HumanMB(e.smallest->size_mb),
        e.largest->size_mb / e.smallest->size_mb, e.largest->model,
        e.smallest->eval_tps / std::max(e.largest->eval_tps, 0.0001));
  }
  return out;
}

}  // namespace kelto::eval
