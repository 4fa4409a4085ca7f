// fleet: releases of units to enrolled hosts through the fleet control
// service, and their signed records.

#include "cmd/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "fleet/host.h"
#include "fleet/select.h"
#include "fleet/serve.h"
#include "fleet/state.h"
#include "store/store.h"
#include "unit/pinned.h"
#include "unit/remote.h"

namespace kelto::cmd {
namespace {

constexpr std::string_view kTimeoutHelp =
    "maximum time to download and test a release, including every candidate model";
constexpr std::string_view kChannelHelp = "release channel";
constexpr std::string_view kCanariesHelp =
    "number of enrolled hosts that must activate before wider rollout";

constexpr StringFlag kJoinNameFlag{
    "--name", "unique host label, without paths or personal information", "", false, true};
constexpr BoolFlag kReplaceFlag{
    "--replace",
    "enroll again in place of this host's current enrollment, dropping its releases and state"};
// Parsed by base::ParseDuration in ReadLoopFlags, which accepts only 1s to 1h. The default of ten
// minutes passes.
constexpr StringFlag kTimeoutFlag{"--timeout", kTimeoutHelp, "10m0s"};
// watch and sync use this --interval, and serve uses the same-named kServeIntervalFlag.
// ReadLoopFlags is told which of the two to read.
constexpr StringFlag kLoopIntervalFlag{"--interval", "poll interval for watch", "30s"};
constexpr StringFlag kFleetAddrFlag{"--addr", "listen address (loopback only)", "127.0.0.1:7720"};
constexpr StringFlag kServeIntervalFlag{"--interval", "how often to check for an update", "30s"};
constexpr StringFlag kFleetPromptFlag{"-p,--prompt", "question to send to the active agent", "",
                                      false, true};
constexpr IntFlag kFleetMaxTokensFlag{"-n,--max-tokens", "maximum output tokens", "256"};
constexpr StringFlag kChannelFlag{"--channel", kChannelHelp, "production"};
// CheckRollout bounds this to 1–1000.
constexpr IntFlag kCanariesFlag{"--canaries", kCanariesHelp, "1"};
constexpr StringFlag kDigestFlag{"--digest", "exact pushed artifact SHA-256 digest", "", false,
                                 true};
constexpr StringFlag kReleaseRuntimeFlag{
    "--runtime", "exact managed CPU runtime ID, preinstalled on the hosts", "", false, true};
constexpr StringFlag kRecordOutputFlag{"-o,--output",
                                       "also save the record to this file, for kelto fleet verify"};

// The largest record file `fleet verify` reads.
constexpr uint64_t kMaxRecordFile = 256 << 20;

// Text from a record as it may reach a terminal: unchanged when every
// character prints, else quoted with escapes.
std::string Shown(std::string_view text) {
  // If quoting only added the two outer marks and left the inside equal to the input, the text
  // needed no escapes and is returned bare. For example, host-1 comes back unchanged, while any
  // text that quoting alters inside comes back in its quoted, escaped form.
  std::string quoted = base::Quote(text);
  if (quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0)
    return std::string(text);
  return quoted;
}

// The 20-character first column of the record's lines.
std::string Column(std::string_view text) { return base::PadRight(text, 20); }

base::Status Record(Invocation& inv) {
  KELTO_TRY_ASSIGN(fleet::Client client, FleetOrgClient(inv.arg(0)));
  fleet::Record record;
  // The release ID passes through fleet::PathSegment before it goes into the URL path, and the
  // reply is decoded straight into record.
  KELTO_TRY(client.Admin(inv.ctx(), "GET", "releases/" + fleet::PathSegment(inv.arg(1)) + "/record",
                         nullptr, fleet::DecodeInto(&record)));
  // The record of another release is not the one asked for, however well
  // it verifies.
  if (record.release.id != inv.arg(1))
    return base::Errorf("the fleet service answered with the record of release {}, not of {}",
                        Shown(record.release.id), Shown(inv.arg(1)));
  // The file is written with mode 0600 as 2-space-indented JSON, before printing. It is saved even
  // when PrintRecord goes on to report entries that fail verification.
  if (const std::string& path = inv.Get(kRecordOutputFlag); !path.empty())
    KELTO_TRY(base::WriteOutputFile(path, base::ToJSON(base::EncodeJson(record), 2) + "\n", 0600));
  // PrintRecord fails when any report does not verify, which makes the command exit with an error
  // after printing everything.
  return PrintRecord(inv.out(), record);
}

base::Status VerifyRecord(Invocation& inv) {
  // Reading stops at kMaxRecordFile, 256 MiB.
  KELTO_TRY_ASSIGN(std::string text, base::ReadFileLimited(inv.arg(0), kMaxRecordFile));
  fleet::Record record;
  auto doc = base::ParseJSON(text);
  // A record names its release; any other JSON is not one.
  if (!doc || !doc->is_object() || !doc->contains("release") || !(*doc)["release"].is_object() ||
      !base::DecodeJson(*doc, &record) || record.release.id.empty())
    return base::Fail("not a fleet release record", base::Code::kInvalid);
  // Uses the same printer and verification as fleet record, with no client or network.
  return PrintRecord(inv.out(), record);
}

// ---------------------------------------------------------------- host side

constexpr std::string_view kErrNotEnrolled = "enroll this host with kelto fleet join first";

// The --timeout and --interval (which `interval` declares) of the update
// loop.
struct LoopFlags {
  // Both stay zero until ReadLoopFlags has parsed and range-checked them.
  base::Duration timeout{0};
  base::Duration interval{0};
};

base::Result<LoopFlags> ReadLoopFlags(const Invocation& inv, const StringFlag& interval) {
  LoopFlags f;
  KELTO_TRY_ASSIGN(f.timeout, base::ParseDuration(inv.Get(kTimeoutFlag)));
  KELTO_TRY_ASSIGN(f.interval, base::ParseDuration(inv.Get(interval)));
  // For example, --timeout 2h or --interval 3s is rejected with kInvalid, while the defaults of
  // 10m0s and 30s pass.
  if (f.timeout < std::chrono::seconds(1) || f.timeout > std::chrono::hours(1) ||
      f.interval < std::chrono::seconds(5))
    return base::Fail("timeout must be 1s-1h and interval at least 5s", base::Code::kInvalid);
  return f;
}

// The enrollment of the home and the host client it speaks with.
struct Enrolled {
  store::Store store;
  fleet::Enrollment enrollment;
  // Built from the enrollment's repository and token, so every host-side call speaks as the
  // enrolled host.
  fleet::Client client;
};

base::Result<Enrolled> OpenEnrolled() {
  Enrolled e;
  KELTO_TRY_ASSIGN(e.store, store::Open());
  auto loaded = fleet::LoadEnrollment(e.store.root);
  // A missing or unreadable enrollment becomes kNotFound with the "join first" hint.
  if (!loaded) return base::Fail(std::string(kErrNotEnrolled), base::Code::kNotFound);
  e.enrollment = std::move(*loaded);
  KELTO_TRY_ASSIGN(e.client, fleet::NewClient(e.enrollment.repository, e.enrollment.token));
  return e;
}

// One line of compact JSON.
base::Status PrintLine(const Invocation& inv, const base::Json& value) {
  // Indent -1 gives compact JSON on one line, so watch prints exactly one line per cycle.
  return inv.Write(base::ToJSON(value, -1) + "\n");
}

base::Status Join(Invocation& inv) {
  fleet::JoinRequest request{
      .name = inv.Get(kJoinNameFlag),
      .channel = inv.Get(kChannelFlag),
      .hardware = fleet::HostHardware(),
      .replace = inv.Get(kReplaceFlag) ? base::Replace::kYes : base::Replace::kNo};
  // The request is checked before the store is opened or any network call is made.
  KELTO_TRY(fleet::CheckJoin(request));
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // Enrolling needs a registry sign-in, which FleetAdmin turns into a bearer token.
  KELTO_TRY_ASSIGN(fleet::Client admin, FleetAdmin(inv.arg(0)));
  KELTO_TRY_ASSIGN(fleet::Enrollment e,
                   fleet::Join(inv.ctx(), st.root, admin, inv.arg(0), request));
  std::string fingerprint;
  // With no loadable host key the fingerprint stays empty, and the "host key" line is printed
  // blank.
  if (auto key = fleet::LoadHostKey(st.root))
    fingerprint = fleet::Fingerprint(fleet::EncodePublicKey(key->public_key));
  return inv.Write(fmt::format("enrolled {} as host {} of {}, channel {}\nhost key {}\n", e.name,
                               e.host_id, e.repository, e.channel, fingerprint));
}

// One update cycle under its own deadline, its line printed even when the
// cycle failed. A failure to print is the error; the cycle's own goes to
// `*cycle`. A release that failed without a finding is held back as
// `retry` says.
base::Status SyncOnce(const Invocation& inv, Enrolled& host, const LoopFlags& flags,
                      const fleet::RetryPolicy& retry, base::Status* cycle) {
  // The cycle's context derives from the invocation's, so cancelling the command also ends a cycle
  // before its timeout.
  auto cycle_ctx = inv.ctx().WithTimeout(flags.timeout);
  base::Outcome<fleet::Result> r =
      fleet::Sync(*cycle_ctx, host.store.root, host.client, fleet::HostHardware(),
                  fleet::NativePrepare(host.store.root), fleet::HostPlatform::Current(), retry);
  *cycle = r.status();
  return PrintLine(inv, base::EncodeJson(r.value()));
}

base::Status Sync(Invocation& inv) {
  // Sync validates --interval like watch does but never waits on it, since it runs just one cycle.
  KELTO_TRY_ASSIGN(LoopFlags flags, ReadLoopFlags(inv, kLoopIntervalFlag));
  KELTO_TRY_ASSIGN(Enrolled host, OpenEnrolled());
  base::Status cycle;
  // Asked by hand (or by a timer), a release is prepared at once.
  KELTO_TRY(SyncOnce(inv, host, flags, {}, &cycle));
  // A failure to print has already returned above; only then does the cycle's own status become
  // the result.
  return cycle;
}

base::Status Watch(Invocation& inv) {
  KELTO_TRY_ASSIGN(LoopFlags flags, ReadLoopFlags(inv, kLoopIntervalFlag));
  KELTO_TRY_ASSIGN(Enrolled host, OpenEnrolled());
  // Only a failure to print ends the loop with an error. Cycle failures are logged, and the loop
  // carries on.
  for (;;) {
    base::Status cycle;
    // A release that keeps failing here is tried less and less often.
    KELTO_TRY(SyncOnce(inv, host, flags, {.first = flags.interval}, &cycle));
    if (!cycle) inv.Log(cycle.error().message());
    // The interval counts from the end of the cycle; a signal ends the
    // loop, successfully.
    if (inv.ctx().Done() || inv.ctx().WaitFor(flags.interval)) return base::Ok();
  }
}

base::Status RunActive(Invocation& inv) {
  // Both inputs are checked before the store is opened.
  if (inv.Get(kFleetPromptFlag).empty())
    return base::Fail("--prompt is empty: give the question to send", base::Code::kInvalid);
  if (inv.Get(kFleetMaxTokensFlag) < 1)
    return base::Fail("--max-tokens must be at least 1", base::Code::kInvalid);
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(agent::Result r, fleet::Run(inv.ctx(), st.root, inv.Get(kFleetPromptFlag),
                                               inv.Get(kFleetMaxTokensFlag)));
  KELTO_TRY(inv.Write(r.text + "\n"));
  // The answer alone goes to the output, so it can be piped; the backend and token count go to the
  // log.
  inv.Log(fmt::format("{} on CPU \u00b7 {} tokens", r.backend, r.tokens_out));
  return base::Ok();
}

base::Status Status(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  auto e = fleet::LoadEnrollment(st.root);
  // Reads only local files, so it works with no network, as its help states.
  if (!e) return base::Fail("this KeltoVan home has no readable fleet enrollment");
  KELTO_TRY_ASSIGN(fleet::State state, fleet::LoadState(st.root));
  auto activation = [](const std::optional<fleet::Activation>& a) {
    // An absent activation becomes JSON null, so "active" and "previous" are always present.
    return a ? base::EncodeJson(*a) : base::Json(nullptr);
  };
  // Keys in alphabetical order; the host token is never shown.
  base::Json out = base::Json::object();
  out["active"] = activation(state.active);
  out["channel"] = e->channel;
  out["hostID"] = e->host_id;
  // "hostKey" is the one key left out entirely when no host key can be loaded.
  if (auto key = fleet::LoadHostKey(st.root))
    out["hostKey"] = fleet::Fingerprint(fleet::EncodePublicKey(key->public_key));
  out["lastCode"] = state.last_code;
  out["name"] = e->name;
  out["previous"] = activation(state.previous);
  // Only whether a report is pending is shown, not its content.
  out["reportPending"] = state.pending.has_value();
  out["repository"] = e->repository;
  return PrintLine(inv, out);
}

base::Status ServeFleet(Invocation& inv) {
  KELTO_TRY_ASSIGN(LoopFlags flags, ReadLoopFlags(inv, kServeIntervalFlag));
  KELTO_TRY_ASSIGN(Enrolled host, OpenEnrolled());
  // logf captures inv by reference and control points at host.client. Both live in this frame,
  // which outlasts fleet::Serve because the call blocks until serving ends.
  fleet::ServeOptions options{.addr = inv.Get(kFleetAddrFlag),
                              .interval = flags.interval,
                              .timeout = flags.timeout,
                              .control = &host.client,
                              .logf = [&inv](std::string_view line) { inv.Log(line); },
                              .home = host.store.root};
  return fleet::Serve(inv.ctx(), options);
}

base::Status Key(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // The key is refused without an enrollment, with the same hint as the other host commands.
  if (!fleet::LoadEnrollment(st.root))
    return base::Fail(std::string(kErrNotEnrolled), base::Code::kNotFound);
  KELTO_TRY_ASSIGN(std::string key, fleet::APIKey(st.root));
  return inv.Write(key + "\n");
}

constexpr Flag kJoinFlags[] = {
    kJoinNameFlag,
    kChannelFlag,
    kReplaceFlag,
};

constexpr Flag kLoopFlags[] = {
    kTimeoutFlag,
    kLoopIntervalFlag,
};

constexpr Flag kServeFlags[] = {
    kFleetAddrFlag,
    kServeIntervalFlag,
    kTimeoutFlag,
};

constexpr std::string_view kServeHelp =
    "Serve the active release on loopback as an OpenAI-compatible endpoint\n"
    "(/v1/chat/completions and /v1/models), and check for updates while it runs.\n"
    "\n"
    "Applications use http://<addr>/v1 as their base URL and the key printed by\n"
    "kelto fleet key. A new release is tested beside the loaded one when memory\n"
    "holds both, else with the loaded one unloaded; requests during that test get\n"
    "503 with Retry-After. The answer comes from the release's own system prompt,\n"
    "sampling settings and tools.";

constexpr Flag kRunFlags[] = {
    kFleetPromptFlag,
    kFleetMaxTokensFlag,
};

// ---------------------------------------------------------------- operator side

// The reply of an operator call, printed as it came (its surrounding white
// space dropped) with a line feed.
base::Status PrintReply(Invocation& inv, const std::string& reply) {
  return inv.Write(reply + "\n");
}

base::Status ListFleet(Invocation& inv) {
  KELTO_TRY_ASSIGN(fleet::Client client, FleetOrgClient(inv.arg(0)));
  std::string reply;
  // The status reply is passed on untouched as raw JSON, not decoded.
  KELTO_TRY(client.Admin(inv.ctx(), "GET", "status", nullptr, fleet::RawJSON(&reply)));
  return PrintReply(inv, reply);
}

// The channel and canary count of a release or rollback.
base::Status CheckRollout(const Invocation& inv) {
  // The channel and canary bounds are checked before any client is made or request sent.
  int64_t canaries = inv.Get(kCanariesFlag);
  if (!fleet::ValidChannel(inv.Get(kChannelFlag)) || canaries < 1 || canaries > 1000)
    return base::Fail("valid channel and 1-1000 canaries required", base::Code::kInvalid);
  return base::Ok();
}

// POST of a rollout to `path`: the body's keys in alphabetical order.
base::Status Rollout(Invocation& inv, const fleet::Client& client, std::string_view path,
                     const std::string& digest, const std::string& runtime) {
  base::Json body = base::Json::object();
  // digest and runtimeID are omitted when empty. A rollback passes both empty, so its body holds
  // only canaryCount, channel and repository.
  body["canaryCount"] = inv.Get(kCanariesFlag);
  body["channel"] = inv.Get(kChannelFlag);
  if (!digest.empty()) body["digest"] = digest;
  // The repository comes from the client, which FleetAdmin built from the command's reference.
  body["repository"] = client.repository;
  if (!runtime.empty()) body["runtimeID"] = runtime;
  std::string reply;
  KELTO_TRY(client.Admin(inv.ctx(), "POST", path, &body, fleet::RawJSON(&reply)));
  return PrintReply(inv, reply);
}

base::Status Release(Invocation& inv) {
  // The rollout settings are checked first, then the digest and runtime, all before contacting the
  // registry.
  KELTO_TRY(CheckRollout(inv));
  const std::string& digest = inv.Get(kDigestFlag);
  const std::string& runtime = inv.Get(kReleaseRuntimeFlag);
  if (!fleet::ValidDigest(digest) || !fleet::ValidRuntime(runtime))
    return base::Fail("an immutable --digest and Linux amd64 CPU --runtime ID are required",
                      base::Code::kInvalid);
  KELTO_TRY_ASSIGN(fleet::Client client, FleetAdmin(inv.arg(0)));
  // Warnings are only logged and never stop the release.
  for (const std::string& warning :
       ReleaseWarnings(inv.ctx(), client, inv.arg(0), inv.Get(kChannelFlag), digest))
    inv.Log("warning: " + warning);
  return Rollout(inv, client, "releases", digest, runtime);
}

base::Status RollbackRelease(Invocation& inv) {
  KELTO_TRY(CheckRollout(inv));
  KELTO_TRY_ASSIGN(fleet::Client client, FleetAdmin(inv.arg(0)));
  return Rollout(inv, client, "rollback", "", "");
}

base::Status Pause(Invocation& inv) {
  KELTO_TRY_ASSIGN(fleet::Client client, FleetOrgClient(inv.arg(0)));
  // The pause POST sends an empty JSON object and, with no reply handler, ignores the body of a
  // successful answer.
  const base::Json body = base::Json::object();
  return client.Admin(inv.ctx(), "POST", "releases/" + fleet::PathSegment(inv.arg(1)) + "/pause",
                      &body, {});
}

base::Status RemoveHost(Invocation& inv) {
  KELTO_TRY_ASSIGN(fleet::Client client, FleetOrgClient(inv.arg(0)));
  // The host ID is escaped as one path segment, and the DELETE carries no body.
  return client.Admin(inv.ctx(), "DELETE", "hosts/" + fleet::PathSegment(inv.arg(1)), nullptr, {});
}

constexpr Flag kReleaseFlags[] = {
    kChannelFlag,
    kCanariesFlag,
    kDigestFlag,
    kReleaseRuntimeFlag,
};

constexpr Flag kRollbackFlags[] = {
    kChannelFlag,
    kCanariesFlag,
};

constexpr Flag kRecordFlags[] = {
    kRecordOutputFlag,
};

// watch and serve take Signals::kStop, and status, key and verify take no signal handling; every
// other child takes kCancel.
constexpr Command kFleetChildren[] = {
    {
        .use = "join <registry/org/repository>",
        .short_help = "Enroll this Linux amd64 host for one repository and release channel",
        .args = Args::Exact(1),
        .flags = kJoinFlags,
        .run = Join,
        .signals = Signals::kCancel,
    },
    {
        .use = "sync",
        .short_help = "Check for an update, test it locally, then atomically activate it",
        .args = Args::None(),
        .flags = kLoopFlags,
        .run = Sync,
        .signals = Signals::kCancel,
    },
    {
        .use = "watch",
        .short_help = "Poll outbound for fleet updates until interrupted",
        .args = Args::None(),
        .flags = kLoopFlags,
        .run = Watch,
        .signals = Signals::kStop,
    },
    {
        .use = "run",
        .short_help = "Run the active local fleet release through its exact CPU runtime",
        .args = Args::None(),
        .flags = kRunFlags,
        .run = RunActive,
        .signals = Signals::kCancel,
    },
    {
        .use = "status",
        .short_help = "Show this host's enrollment and active release, without contacting the "
                      "fleet service",
        .args = Args::None(),
        .run = Status,
    },
    {
        .use = "list <registry/org>",
        .short_help = "List enrolled hosts, release history and aggregate results",
        .args = Args::Exact(1),
        .run = ListFleet,
        .signals = Signals::kCancel,
    },
    {
        .use = "release <registry/org/repository>",
        .short_help = "Publish an immutable candidate, beginning with enrolled canary hosts",
        .args = Args::Exact(1),
        .flags = kReleaseFlags,
        .run = Release,
        .signals = Signals::kCancel,
    },
    {
        .use = "rollback <registry/org/repository>",
        .short_help = "Create a test-gated rollout of the previous active release",
        .args = Args::Exact(1),
        .flags = kRollbackFlags,
        .run = RollbackRelease,
        .signals = Signals::kCancel,
    },
    {
        .use = "pause <registry/org> <release-id>",
        .short_help = "Stop further activation of a release",
        .args = Args::Exact(2),
        .run = Pause,
        .signals = Signals::kCancel,
    },
    {
        .use = "remove <registry/org> <host-id>",
        .short_help = "Revoke a host's update and repository access",
        .args = Args::Exact(2),
        .run = RemoveHost,
        .signals = Signals::kCancel,
    },
    {
        .use = "serve",
        .short_help = "Keep this host's release current and answer local applications with it",
        .long_help = kServeHelp,
        .args = Args::None(),
        .flags = kServeFlags,
        .run = ServeFleet,
        .signals = Signals::kStop,
    },
    {
        .use = "key",
        .short_help = "Print the API key local applications use with kelto fleet serve",
        .args = Args::None(),
        .run = Key,
    },
    {
        .use = "record <registry/org> <release-id>",
        .short_help = "Fetch a release's signed host reports and verify them",
        .args = Args::Exact(2),
        .flags = kRecordFlags,
        .run = Record,
        .signals = Signals::kCancel,
    },
    {
        .use = "verify <record.json>",
        .short_help = "Verify a saved release record without any network access",
        .args = Args::Exact(1),
        .run = VerifyRecord,
    },
};

}  // namespace

base::Result<fleet::Client> FleetAdmin(std::string_view reference) {
  // The client is created without a token, and the registry token is filled in afterwards.
  KELTO_TRY_ASSIGN(fleet::Client client, fleet::NewClient(reference, ""));
  // The registry host is the text before the first '/'. For example, "reg/acme/agents" gives
  // "reg". With no '/', find returns npos and the whole text is used.
  std::string_view host = reference.substr(0, reference.find('/'));
  client.token = unit::RegistryToken(host);
  // No stored registry token for that host means kPermission and a hint to log in.
  if (client.token.empty())
    return base::Fail("sign in with kelto login before managing the fleet",
                      base::Code::kPermission);
  return client;
}

base::Result<fleet::Client> FleetOrgClient(std::string_view text) {
  // Exactly one '/' is required. For example, "reg/acme" passes and becomes the reference
  // "reg/acme/fleet", while "reg" or "reg/acme/agents" is rejected.
  if (std::count(text.begin(), text.end(), '/') != 1)
    return base::Fail("organization must be registry/organization", base::Code::kInvalid);
  return FleetAdmin(std::string(text) + "/fleet");
}

std::vector<std::string> ReleaseWarnings(const base::Context& ctx, const fleet::Client& client,
                                         std::string_view reference, std::string_view channel,
                                         std::string_view digest) {
  // ReleaseWarnings never fails. If the artifact or the fleet status cannot be read, it returns a
  // single warning that begins with this text.
  constexpr std::string_view kUnchecked =
      "could not check the artifact against this channel's hosts: ";
  auto artifact = unit::InspectPinned(ctx, reference, digest, client.token);
  if (!artifact) return {std::string(kUnchecked) + artifact.error().message()};
  base::Json status;
  auto read =
      client.Admin(ctx, "GET", "status", nullptr, [&status](std::string_view body) -> base::Status {
        KELTO_TRY_ASSIGN(status, base::ParseJSON(body));
        return base::Ok();
      });
  if (!read) return {std::string(kUnchecked) + read.error().message()};

  std::vector<fleet::ChannelHost> hosts;
  // Hosts are matched on the repository case-insensitively and on the channel exactly.
  const std::string repository = base::ToLower(client.repository);
  // Returns "" for a key that is missing or not a string, so malformed entries simply fail the
  // match.
  auto text = [](const base::Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // A status that is not an object, or has no "hosts" array, leaves hosts empty, and
  // PublishWarnings still runs on the empty list.
  if (auto list = status.find("hosts");
      status.is_object() && list != status.end() && list->is_array()) {
    for (const base::Json& h : *list) {
      if (!h.is_object() || base::ToLower(text(h, "repository")) != repository ||
          text(h, "channel") != channel)
        continue;
      fleet::ChannelHost host{.name = text(h, "name")};
      if (auto hw = h.find("hardware"); hw != h.end() && hw->is_object()) {
        // ram_mb is set only from an integer "ramMB" and otherwise keeps its default.
        if (auto ram = hw->find("ramMB"); ram != hw->end() && ram->is_number_integer())
          host.ram_mb = ram->get<int64_t>();
      }
      hosts.push_back(std::move(host));
    }
  }
  return fleet::PublishWarnings(artifact->first, hosts, artifact->second);
}

base::Status PrintSelection(base::Sink& out, const fleet::Selection& s) {
  // Column("") indents the continuation lines under the 20-character first column of PrintRecord's
  // host lines.
  std::string text =
      fmt::format("  {} model {} ({})\n", Column(""),
                  s.model.empty() ? "none selected" : Shown(s.model), Shown(s.strategy));
  for (const fleet::CandidateResult& c : s.candidates) {
    // A zero total or zero speed leaves its column blank rather than showing 0/0 or 0.0 tok/s.
    std::string score = c.total == 0 ? "" : fmt::format("{}/{}", c.passed, c.total);
    std::string speed = c.tok_per_sec == 0 ? "" : fmt::format("{:.1f} tok/s", c.tok_per_sec);
    std::string status = Shown(c.status);
    if (!c.reason.empty()) status += ": " + Shown(c.reason);
    // Source is padded to 32, size right-aligned in 7, score in 5 and speed in 11. For example, 3
    // of 4 at 12.34 tok/s gives "  3/4" and " 12.3 tok/s".
    text += fmt::format("  {}   {} {:>7} MB  {}  {}  {}\n", Column(""),
                        base::PadRight(Shown(c.source), 32), c.size_mb, base::PadLeft(score, 5),
                        base::PadLeft(speed, 11), status);
  }
  return out.Write(text);
}

base::Status PrintRecord(base::Sink& out, const fleet::Record& record) {
  const fleet::Release& r = record.release;
  // Every record field passes through Shown before reaching the terminal.
  KELTO_TRY(out.Write(fmt::format("Release {}\n  {} {}\n  artifact {}\n  runtime  {}\n\n",
                                  Shown(r.id), Shown(r.repository), Shown(r.channel),
                                  Shown(r.digest), Shown(r.runtime_id))));
  size_t failed = 0;
  // Every check is printed whether or not it verified, and failed counts the checks that did not.
  for (const fleet::EntryCheck& c : fleet::Verify(record)) {
    std::string text = fmt::format("  {} {}\n", Column(Shown(c.host_name)),
                                   c.valid ? "verified" : "NOT VERIFIED: " + Shown(c.problem));
    if (!c.valid) ++failed;
    if (const auto& s = c.statement) {
      // A "hardware" code marks a host that skipped the release for lack of memory, so no pass
      // counts are shown for it.
      if (s->code == "hardware") {
        text += fmt::format(
            "  {} skipped \u00b7 no candidate model fits this host's memory "
            "\u00b7 signed {}\n",
            Column(""), Shown(s->time));
      } else {
        text += fmt::format("  {} {} \u00b7 {}/{} tests \u00b7 signed {}\n", Column(""),
                            Shown(s->status), s->passed, s->total, Shown(s->time));
      }
      if (s->suite) {
        // The suite's passed count is worked out here from its case outcomes.
        size_t passed = std::count_if(s->suite->cases.begin(), s->suite->cases.end(),
                                      [](const fleet::CaseOutcome& k) { return k.passed; });
        text += fmt::format("  {} suite {} ({}/{} cases)\n", Column(""), Shown(s->suite->digest),
                            passed, s->suite->cases.size());
      }
    }
    KELTO_TRY(out.Write(text));
    // The candidate table follows the host's own lines.
    if (c.statement && c.statement->selection)
      KELTO_TRY(PrintSelection(out, *c.statement->selection));
    if (!c.fingerprint.empty())
      KELTO_TRY(out.Write(fmt::format("  {} key {}\n", Column(""), c.fingerprint)));
  }
  // With no reports there are no checks to print, so this line stands in for them.
  if (record.reports.empty()) KELTO_TRY(out.Write("  no host has reported on this release\n"));
  KELTO_TRY(out.Write(
      "\nCompare each key with `kelto fleet status` on that host to confirm it is the host's "
      "own.\n"));
  // For example, one failed check among three reports returns "1 of 3 report(s) could not be
  // verified", after the full record has been printed.
  if (failed > 0)
    return base::Errorf("{} of {} report(s) could not be verified", failed, record.reports.size());
  return base::Ok();
}

// The fleet command has no run of its own; only its children do anything.
extern const Command kFleetCmd{
    .use = "fleet",
    .short_help = "Enroll hosts and manage test-gated agent releases",
    .children = kFleetChildren,
};

}  // namespace kelto::cmd
