// The install plan: one check per model, the runtime, the hardware, each MCP
// server and each secret, and the acceptance tests as pending work.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/backends.h"
#include "eval/suite.h"
#include "install/install.h"
#include "mcp/source.h"
#include "platform/owned_temp.h"
#include "runtimeinstall/runtimeinstall.h"
#include "secrets/secrets.h"
#include "store/resolve.h"

namespace kelto::install {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Turns a device class into notes text byte by byte, so "gpu" becomes "GPU". The unsigned char
// cast keeps toupper defined for bytes above 127.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A model entry of the plan: the model itself, or one of its candidates.
struct Entry {
  std::string id;
  std::string source;
  std::string sha256;
  int64_t size = 0;
};

// A model that is not Auto gives one entry under its own id. An Auto model gives one entry per
// candidate, with ids "<id>.0", "<id>.1" and so on, and no entry for itself. An Auto model with no
// candidates adds nothing to the plan.
std::vector<Entry> Entries(const manifest::Manifest& m) {
  std::vector<Entry> out;
  for (const manifest::Model& model : m.models) {
    if (!model.Auto()) {
      out.push_back({model.id, model.source, model.sha256, model.size_bytes});
      continue;
    }
    for (size_t i = 0; i < model.candidates.size(); ++i) {
      const manifest::Candidate& c = model.candidates[i];
      out.push_back({fmt::format("{}.{}", model.id, i), c.source, c.sha256, c.size_bytes});
    }
  }
  return out;
}

// The model is looked for in this order: weights sealed in the unpacked artifact, then the store's
// cache by store source and sha256, else a download is required. A sealed file's size comes from
// stat, and its declared size is the fallback.
Check ModelCheck(const base::Context& ctx, const store::Store& st, const Loaded& unit,
                 const Entry& e, bool probe_sizes) {
  Check c{.id = "model:" + e.id, .kind = "model"};
  const std::string source = SourceForStore(e.source, unit.unit.dir);
  if (auto sealed = unit.unit.unpacked.find(e.id); sealed != unit.unit.unpacked.end()) {
    c.status = "ready";
    c.summary = source + " is included";
    auto info = base::Stat(sealed->second);
    c.size_bytes = info ? static_cast<int64_t>(info->size) : e.size;
    return c;
  }
  if (auto cached = store::Cached(st, source, e.sha256)) {
    c.status = "ready";
    c.summary = source + " is available";
    c.size_bytes = cached->size;
    return c;
  }
  c.status = "action_required";
  c.action = "download_model";
  c.summary = "Download " + source;
  c.size_bytes = e.size;
  // The network is asked only when no size is declared and the caller allows probing. A failed or
  // non-positive answer leaves 0, and the detail then asks for a declared size.
  if (c.size_bytes == 0 && probe_sizes) {
    auto size = store::DownloadSize(st, ctx, source);
    if (size && *size > 0) c.size_bytes = *size;
  }
  c.detail = "The model is not present on this machine.";
  if (c.size_bytes == 0) {
    c.detail +=
        " Its origin did not advertise a download size; declare size_bytes to make approval "
        "deterministic.";
  }
  return c;
}

// A unit needs tool calling as soon as it declares tools or MCP servers.
bool NeedsToolCalls(const manifest::Manifest& m) {
  return !m.tools.empty() || !m.mcp_servers.empty();
}

// The check is ready when any probed backend is available, takes a model path and, for a
// tool-using unit, supports tools. Otherwise the recommended release for the OS and architecture
// becomes an install action, or the check is blocked when there is none.
Check RuntimeCheck(const base::Context& ctx, const manifest::Manifest& m,
                   const hardware::Report& report, const std::vector<engine::Capability>& caps,
                   bool probe_sizes) {
  const bool tools = NeedsToolCalls(m);
  for (const engine::Capability& cap : caps) {
    if (cap.available && cap.accepts_model_path && (!tools || cap.supports_tools)) {
      return {.id = "runtime",
              .kind = "runtime",
              .status = "ready",
              .summary = "Compatible inference runtime is installed"};
    }
  }
  auto release = runtimeinstall::Recommended(report.os, report.arch);
  if (!release) {
    return {.id = "runtime",
            .kind = "runtime",
            .status = "blocked",
            .summary = "No tested runtime package for this platform",
            .detail = fmt::format("Install llama.cpp manually for {}/{} and rerun installation.",
                                  report.os, report.arch)};
  }
  Check c{.id = "runtime",
          .kind = "runtime",
          .status = "action_required",
          .summary = fmt::format("Install {} {}", release->name, release->version),
          .detail = fmt::format("No installed runtime can execute this {} unit. KeltoVan tested "
                                "{} {} for {}/{}.",
                                tools ? "tool-using" : "chat", release->name, release->version,
                                report.os, report.arch),
          .action = "install_runtime",
          .size_bytes = release->size};
  // A negative InspectSize result is clamped to 0, the same as an unknown size.
  if (c.size_bytes == 0 && probe_sizes)
    c.size_bytes = std::max<int64_t>(0, release->InspectSize(ctx));
  return c;
}

// A required size of 0 means the model size is still unknown, so the pending download decides the
// memory fit. Less memory than required blocks. A fit gives a ready check with a run command for
// the chosen device.
Check HardwareCheck(const Configuration& config, const std::string& unit_ref) {
  Check c{.id = "hardware", .kind = "hardware", .detail = config.reason};
  if (config.memory_required_mb == 0) {
    c.status = "action_required";
    c.action = "download_model";
    c.summary = "Memory fit will be checked after the model size is known";
  } else if (config.memory_available_mb < config.memory_required_mb) {
    c.status = "blocked";
    c.action = "use_tested_configuration";
    c.summary = "Not enough memory for the declared model";
  } else {
    c.status = "ready";
    c.summary = "Tested configuration fits";
    c.command = fmt::format("kelto run {} --device {}", unit_ref, config.device);
  }
  return c;
}

// An unparseable source is blocked and carries the parse error. An installed source is ready.
// Otherwise the check is an install action with a pinned note and a command that installs the
// whole unit's tools.
Check ToolCheck(const store::Store& st, const std::string& name, const manifest::MCPServer& server,
                const std::string& unit_ref) {
  Check c{.id = "tool:" + name, .kind = "tool"};
  auto source = mcp::ParseSource(server.source);
  if (!source) {
    c.status = "blocked";
    c.summary = name + " has an invalid source";
    c.detail = source.error().message();
  } else if (source->Installed(st)) {
    c.status = "ready";
    c.summary = name + " is installed";
  } else {
    c.status = "action_required";
    c.action = "install_tools";
    c.summary = "Install tool " + name;
    c.detail = server.source + (source->Pinned() ? " (pinned)" : " (not pinned)");
    c.command = "kelto tools install " + unit_ref;
  }
  return c;
}

// With no suite found the tests are "skipped" and no error is set. A suite that fails to load
// writes its error through `error` and still returns "skipped", so callers must pass a non-null
// status and check it. Otherwise each case starts "pending".
Tests InspectedTests(const std::string& dir, base::Status* error) {
  Tests t{.status = "skipped"};
  auto path = eval::Discover(dir);
  if (!path) return t;
  auto suite = eval::Load(*path);
  if (!suite) {
    *error = base::Unexpected(suite.error());
    return t;
  }
  t.suite = suite->name;
  t.status = "pending";
  for (const eval::Case& c : suite->cases) t.cases.push_back({.name = c.name, .status = "pending"});
  return t;
}

}  // namespace

// Cleanups is allocated before LoadUnit registers the unpack folder in it. Holding it in a
// unique_ptr keeps its address unchanged when Loaded is moved out.
base::Result<Loaded> Load(const base::Context& ctx, const store::Store& st,
                          const std::string& target) {
  Loaded out;
  KELTO_TRY_ASSIGN(out.unit, runpath::LoadUnit(ctx, st, target, platform::OwnedTemp::kInstallUnit,
                                               *out.cleanups));
  return out;
}

std::string SourceForStore(std::string_view source, const std::string& unit_dir) {
  // For example, with unit_dir "/u", "weights/m.gguf" becomes "/u/weights/m.gguf". "hf:org/x" and
  // anything containing "://" come back as they are.
  if (source.empty() || base::IsAbsPath(source) || source.find("://") != std::string_view::npos ||
      source.starts_with("hf:") || source.starts_with("ollama:")) {
    return std::string(source);
  }
  return base::JoinPath(unit_dir, source);
}

std::optional<Configuration> ConfigurationFor(const manifest::Manifest& m,
                                              const hardware::Report& report,
                                              const std::vector<engine::Capability>& caps,
                                              int64_t model_bytes) {
  // Only chat units get a configuration, so only they get a hardware check.
  if (m.entrypoint.type != "chat") return std::nullopt;
  int64_t context = 4096;
  if (!m.models.empty() && m.models[0].context > 0) context = m.models[0].context;
  // With no size known and no declared minimum there is nothing to compare. Required stays 0,
  // which HardwareCheck turns into an action that waits for the download.
  if (model_bytes == 0 && m.hardware.min_memory_gb == 0) {
    return Configuration{
        .device = "cpu",
        .backend = "llama.cpp",
        .context = context,
        .memory_required_mb = 0,
        .memory_available_mb = report.total_ram_mb,
        .reason =
            "The model origin did not provide a size. KeltoVan will measure the downloaded "
            "file, then re-run the GPU and system-memory fit check before acceptance tests."};
  }
  // The model size in MiB is scaled by 1.2, truncated, and 512 is added; the result is raised to
  // the declared minimum. For example, 2,000,000,000 bytes gives 1907.35 × 1.2 = 2288, plus 512 is
  // 2800, and a minimum of 4 GB raises it to 4096. With no size but an 8 GB minimum, 512 is raised
  // to 8192.
  int64_t required = static_cast<int64_t>(static_cast<double>(model_bytes) / kMiB * 1.2) + 512;
  required = std::max(required, static_cast<int64_t>(1024 * m.hardware.min_memory_gb));

  // emplace keeps the first backend in probe order that lists a device class.
  std::map<std::string, std::string> backend_of;
  for (const engine::Capability& cap : caps) {
    if (!cap.available || !cap.accepts_model_path) continue;
    for (const std::string& d : cap.devices) backend_of.emplace(d, cap.backend);
  }
  auto has_device = [&](const std::string& cls) {
    return std::any_of(report.devices.begin(), report.devices.end(),
                       [&](const hardware::Device& d) { return d.device_class == cls; });
  };
  auto with_notes = [](const std::vector<std::string>& notes, const std::string& sentence) {
    return notes.empty() ? sentence : base::Join(notes, "; ") + ". " + sentence;
  };
  std::vector<std::string> notes;
  // Preferred classes are tried in order, and the first that is present, has a backend and has
  // enough memory wins. Each rejected class leaves a note for the reason, except a missing CPU.
  for (const std::string& cls : m.hardware.prefer) {
    if (!has_device(cls)) {
      if (cls != "cpu") notes.push_back(Upper(cls) + " is unavailable");
      continue;
    }
    auto backend = backend_of.find(cls);
    if (backend == backend_of.end()) {
      notes.push_back(Upper(cls) + " has no compatible installed runtime");
      continue;
    }
    // A GPU is judged by the first GPU reporting positive memory, and by 0 when none does. Every
    // other class is judged by total system RAM.
    int64_t available = report.total_ram_mb;
    if (cls == "gpu") {
      available = 0;
      for (const hardware::Device& d : report.devices) {
        if (d.device_class == "gpu" && d.memory_mb > 0) {
          available = d.memory_mb;
          break;
        }
      }
    }
    if (available >= required) {
      return Configuration{
          .device = cls,
          .backend = backend->second,
          .context = context,
          .memory_required_mb = required,
          .memory_available_mb = available,
          .reason = with_notes(
              notes, fmt::format("{}/{} has {} MB available; this model needs about {} MB "
                                 "including overhead.",
                                 backend->second, cls, available, required))};
    }
    notes.push_back(
        fmt::format("{} has {} MB but needs about {} MB", Upper(cls), available, required));
  }
  // The fallback is always llama.cpp on CPU, even when CPU memory is short or no CPU backend was
  // probed. HardwareCheck then compares the numbers.
  return Configuration{
      .device = "cpu",
      .backend = "llama.cpp",
      .context = context,
      .memory_required_mb = required,
      .memory_available_mb = report.total_ram_mb,
      .reason = with_notes(
          notes, fmt::format("Use llama.cpp/CPU with context {}: the preferred GPU is unavailable "
                             "or too small. CPU execution has {} MB system RAM; about {} MB is "
                             "required.",
                             context, report.total_ram_mb, required))};
}

// Skipped checks do not block. Pending or failed tests do, so a freshly inspected unit with a
// suite is never complete.
bool Complete(const Plan& plan) {
  for (const Check& c : plan.checks) {
    if (c.status == "action_required" || c.status == "blocked") return false;
  }
  return !plan.acceptance_tests || plan.acceptance_tests->status == "passed" ||
         plan.acceptance_tests->status == "skipped";
}

base::Result<Plan> InspectLoaded(const base::Context& ctx, const store::Store& st,
                                 const Loaded& unit, bool probe_sizes, const Host& host) {
  const manifest::Manifest& m = unit.unit.manifest;
  // Given host members are used as they are, which lets callers such as tests pin the report and
  // capabilities; missing ones are detected live.
  const hardware::Report report = host.report ? *host.report : hardware::Detect();
  const std::vector<engine::Capability> caps =
      host.capabilities ? *host.capabilities : engine::ProbeAll();
  Plan plan{.unit = m.Ref()};

  // The largest size over all entries, including every Auto candidate and sealed or cached files,
  // sizes the memory estimate.
  int64_t largest = 0;
  for (const Entry& e : Entries(m)) {
    plan.checks.push_back(ModelCheck(ctx, st, unit, e, probe_sizes));
    largest = std::max(largest, plan.checks.back().size_bytes);
  }
  if (m.entrypoint.type == "chat") {
    plan.checks.push_back(RuntimeCheck(ctx, m, report, caps, probe_sizes));
  }
  plan.tested_configuration = ConfigurationFor(m, report, caps, largest);
  if (plan.tested_configuration) {
    plan.checks.push_back(HardwareCheck(*plan.tested_configuration, plan.unit));
  }
  // at() requires every name from MCPNames to be a key of mcp_servers.
  for (const std::string& name : m.MCPNames()) {
    plan.checks.push_back(ToolCheck(st, name, m.mcp_servers.at(name), plan.unit));
  }
  if (!m.secrets.empty()) {
    // The secret store is opened only when secrets are declared, and failing to open it fails the
    // whole inspection.
    KELTO_TRY_ASSIGN(secrets::Store secret_store, secrets::OpenRoot(st.root));
    const std::vector<secrets::Secret> stored = secret_store.List(m.name);
    for (const manifest::SecretRef& s : m.secrets) {
      // A secret counts only when it is stored for this agent under its declared name, is not
      // bound to a device and has not expired.
      bool configured = std::any_of(stored.begin(), stored.end(), [&](const secrets::Secret& x) {
        return x.agent == m.name && x.key == s.name && x.device.empty() && !x.Expired();
      });
      Check c{.id = "secret:" + s.name,
              .kind = "secret",
              .detail = "Values are stored in the existing encrypted KeltoVan secret store."};
      if (configured) {
        c.status = "ready";
        c.summary = s.name + " is configured";
      } else {
        c.status = s.required ? "action_required" : "skipped";
        c.summary = s.required ? "Configure secret " + s.name
                               : "Optional secret " + s.name + " is not configured";
        c.action = "set_secret";
        c.command = fmt::format("kelto secret set {} {} --stdin", m.name, s.name);
      }
      plan.checks.push_back(std::move(c));
    }
  }
  base::Status suite_error;
  plan.acceptance_tests = InspectedTests(unit.unit.dir, &suite_error);
  // A suite that exists but does not load discards the plan built so far.
  KELTO_TRY(suite_error);
  // Completeness is worked out last, once the tests are filled in.
  plan.complete = Complete(plan);
  return plan;
}

base::Result<Plan> Inspect(const base::Context& ctx, const store::Store& st,
                           const std::string& target, bool probe_sizes, const Host& host) {
  // The loaded unit lives until InspectLoaded returns, so its temporary unpack folder exists
  // throughout the inspection.
  KELTO_TRY_ASSIGN(Loaded unit, Load(ctx, st, target));
  return InspectLoaded(ctx, st, unit, probe_sizes, host);
}

}  // namespace kelto::install
