// install: checks a unit as a whole on this machine, approves and carries
// out what it needs, and proves it with its own acceptance suite.

#include "cmd/install.h"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <string>

#include "base/json_fields.h"
#include "base/strings.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

// Runs the install command: install::Inspect builds a plan of checks for the target, the plan is
// printed as text or JSON, and install::Apply carries out what is approved. InstallUnit collects
// --secret values and turns each check's action into the request's model, runtime or tool flags.
// It asks once when any of these is set and --yes is absent, then prints the result and fails when
// it is incomplete. StagePrinter is also used by the hub install flow.
constexpr BoolFlag kInstallYesFlag{"-y,--yes", "approve all model, runtime, and tool downloads"};
constexpr BoolFlag kNoTestsFlag{"--no-tests", "skip included acceptance tests"};
constexpr StringsFlag kSecretFlag{"--secret", "store a declared secret as KEY=value (repeatable)"};

std::string_view Symbol(std::string_view status) {
  if (status == "ready" || status == "passed") return "\u2713";
  if (status == "action_required") return "!";
  if (status == "blocked") return "\u2717";
  if (status == "skipped") return "\u2013";
  // Any status not listed gets a middle dot.
  return "\u00b7";
}

}  // namespace

std::string InstallPlanText(const install::Plan& plan) {
  std::string out = fmt::format("Installation plan for {}\n", plan.unit);
  // Thirteen blanks put detail lines under the summary column: two of indent, the one-column
  // symbol, a blank, the eight-wide kind and a blank.
  const std::string indent(13, ' ');
  for (const install::Check& c : plan.checks) {
    out += fmt::format("  {} {:<8} {}", Symbol(c.status), c.kind, c.summary);
    if (c.size_bytes > 0) out += fmt::format(" ({})", HumanSize(c.size_bytes));
    out += "\n";
    // Details are shown for checks that are not ready, and for hardware checks even when ready.
    if (!c.detail.empty() && (c.status != "ready" || c.kind == "hardware")) {
      out += indent + c.detail + "\n";
    }
    if (!c.command.empty()) out += indent + "Next: " + c.command + "\n";
  }
  if (const auto& t = plan.tested_configuration) {
    // Megabytes are multiplied by 1024 twice so HumanSize gets bytes.
    out += fmt::format("\nTested configuration: {}/{}, context {} ({} available; ~{} required)\n",
                       t->backend, t->device, t->context,
                       HumanSize(t->memory_available_mb * 1024 * 1024),
                       HumanSize(t->memory_required_mb * 1024 * 1024));
  }
  if (const auto& t = plan.acceptance_tests) {
    out += "Acceptance tests: " + t->status;
    if (!t->suite.empty()) out += " \u2014 " + t->suite;
    // Counts appear only once at least one test has passed or failed.
    if (t->passed + t->failed > 0)
      out += fmt::format(" ({} passed, {} failed)", t->passed, t->failed);
    out += "\n";
    for (const install::TestCase& c : t->cases) {
      // Cases still pending did not run and are left out.
      if (c.status == "pending") continue;
      out += fmt::format("  {:<6} {}", c.status, c.name);
      if (!c.detail.empty()) out += ": " + c.detail;
      out += "\n";
    }
  }
  return out;
}

base::Result<bool> ConfirmInstall(std::istream& in, std::ostream& out) {
  return Confirm(in, out, "\nApprove these downloads and installations?");
}

base::Status WriteInstallJSON(base::Sink& out, const install::Plan& plan) {
  return PrintJSON(out, base::EncodeJson(plan));
}

install::ProgressFn StagePrinter(base::Sink& err, StageMemory memory) {
  // The map sits behind a shared pointer so every copy of the returned function shares one memory
  // of printed percentages.
  auto last = std::make_shared<std::map<std::string, int64_t>>();
  return [&err, memory, last](std::string_view stage, std::string_view message, int64_t done,
                              int64_t total) {
    std::string line;
    if (done > 0 && total > 0) {
      // Integer percentage: 512 of 1024 gives 50; a second report of 50 for the same key is
      // suppressed.
      int64_t pct = done * 100 / total;
      std::string key(stage);
      // With kPerMessage the key is stage plus newline plus message, so different messages in one
      // stage each keep their own percentage.
      if (memory == StageMemory::kPerMessage) key += std::string("\n") + std::string(message);
      auto it = last->find(key);
      if (it != last->end() && it->second == pct) return;
      (*last)[key] = pct;
      line = fmt::format("[{}] {} \u2014 {}%\n", stage, message, pct);
    } else if (done == 0) {
      line = fmt::format("[{}] {}\n", stage, message);
    } else {
      // A positive done with an unknown total, or a negative done, prints nothing.
      return;
    }
    (void)err.Write(line);
  };
}

namespace {

base::Status InstallUnit(Invocation& inv) {
  const std::string& target = inv.arg(0);
  const bool json = inv.Json();
  const bool yes = inv.Get(kInstallYesFlag);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(install::Plan plan, install::Inspect(inv.ctx(), st, target, true));
  if (!json) {
    KELTO_TRY(inv.Write(InstallPlanText(plan)));
  } else if (!yes) {
    return WriteInstallJSON(inv.out(), plan);
  }

  install::Request req;
  for (const std::string& kv : inv.Get(kSecretFlag)) {
    // An empty key is rejected; the value may be empty or contain '=': "A=b=c" stores "b=c" under
    // A. A repeated key keeps the last value.
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      return base::Errorf("--secret must be KEY=value, got {}", base::Quote(kv));
    }
    req.secrets[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const install::Check& c : plan.checks) {
    if (c.action == "download_model") req.models = true;
    if (c.action == "install_runtime") req.runtime = true;
    if (c.action == "install_tools") req.tools = true;
  }
  // A single question covers all model, runtime and tool work; declining returns success with
  // nothing applied.
  if ((req.models || req.runtime || req.tools) && !yes) {
    KELTO_TRY_ASSIGN(bool approved, ConfirmInstall(std::cin, std::cout));
    if (!approved) return inv.Write("Installation paused; nothing was downloaded.\n");
  }
  req.run_tests = !inv.Get(kNoTestsFlag);
  // No progress printer in JSON mode; pull output still goes to standard error.
  if (!json) req.progress = StagePrinter(inv.err(), StageMemory::kPerMessage);
  req.pull_output = &inv.err();

  KELTO_TRY_ASSIGN(install::Plan result, install::Apply(inv.ctx(), st, target, req));
  if (json) {
    KELTO_TRY(WriteInstallJSON(inv.out(), result));
    // The JSON result is written before failing, so the incomplete plan is still available to the
    // caller.
    if (!result.complete) {
      return base::Fail(
          "installation is incomplete; inspect the JSON checks for required actions or failed "
          "tests");
    }
    return base::Ok();
  }
  KELTO_TRY(inv.Write("\n" + InstallPlanText(result)));
  if (!result.complete) {
    return base::Errorf(
        "installation needs the actions shown above; complete them and rerun kelto install {}",
        target);
  }
  return inv.Write(fmt::format("\nInstalled {}; all required checks completed.\n", result.unit));
}

constexpr Flag kInstallUnitFlags[] = {
    kInstallYesFlag,
    JsonFlag("emit the installation plan/result as JSON (does not prompt)"),
    kNoTestsFlag,
    kSecretFlag,
};

}  // namespace

extern const Command kInstallCmd{
    .use = "install <ref|dir>",
    .short_help = "Prepare a unit and prove it works on this machine",
    .long_help =
        "Install checks a unit as a whole: its model weights, an inference runtime, the\n"
        "hardware and memory, its MCP tools, its credentials and the acceptance suite shipped\n"
        "with the unit. Downloads and runtime installation need explicit approval (asked, or\n"
        "--yes). --secret KEY=value configures a declared credential in the existing\n"
        "encrypted secret store; `kelto secret set` is preferable when shell history is a\n"
        "concern.",
    .args = Args::Exact(1),
    .flags = kInstallUnitFlags,
    .run = InstallUnit,
    .signals = Signals::kCancel,
};

}  // namespace kelto::cmd
