#include "cmd/handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/backend.h"
#include "http/client.h"
#include "httpd/guard.h"
#include "layout/layout.h"
#include "runpath/request.h"
#include "runpath/unit.h"

namespace kelto::cmd {
namespace {

constexpr char kDaemonAddr[] = "127.0.0.1:7717";
constexpr std::chrono::milliseconds kConnectLimit{300};
constexpr auto kHandshakeLimit = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kRunLimit = std::chrono::minutes(30);
constexpr size_t kMaxProofBytes = 128;

}  // namespace

std::string DaemonAddr() {
  std::string addr = base::Getenv("KELTOVAN_ADDR");
  return addr.empty() ? kDaemonAddr : addr;
}

std::function<void()> PrepareHandOff(std::span<const std::string> words) {
  // The words are not parsed yet: any that may be one of these flags, or
  // its value, keeps the client unloaded here; Run decides on the parsed
  // flags either way.
  constexpr std::string_view kKeepHere[] = {"--no-daemon", "--backend", "--session", "--restore"};
  for (std::string_view w : words) {
    if (w.starts_with("-s")) return {};
    for (std::string_view flag : kKeepHere)
      if (w.starts_with(flag)) return {};
  }
  auto home = layout::HomeRoot();
  if (!home) return {};
  auto token = httpd::ReadToken(*home);
  if (!token || token->empty()) return {};
  return http::LoadWork();
}

std::optional<std::string> BeginHandOff(const store::Store& st) {
  auto token = httpd::ReadToken(st.root);
  if (!token || token->empty()) return std::nullopt;
  http::LoadInBackground();
  return std::move(*token);
}

bool VerifyDaemon(const base::Context& ctx, const std::string& address, const std::string& token) {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return false;
  const std::string nonce = base::HexEncode(*raw);
  // The proof to expect, worked out before the exchange: libcrypto comes
  // with libcurl, and while the client finishes loading (its global set-up
  // after the libraries are in) this runs beside it. Without one (no
  // libcrypto) nothing can be checked: an empty answer must not pass for
  // it.
  const std::string expected = httpd::Proof(token, nonce);
  if (expected.empty()) return false;
  http::Request req;
  req.url = "http://" + address + "/api/handshake?nonce=" + nonce;
  req.connect_timeout = kConnectLimit;
  // The client holds the exchange to the caller's deadline or this one,
  // whichever comes first, without a timer of the context's.
  req.timeout = kHandshakeLimit;
  req.max_redirects = 0;
  req.max_body = kMaxProofBytes;
  auto res = http::Default().Do(ctx, req);
  if (!res || res->status != 200) return false;
  return crypto::ConstantTimeEqual(res->body, expected);
}

std::optional<daemon::RunResponse> TryDaemon(const base::Context& ctx, const store::Store& st,
                                             const std::string& unit, const std::string& prompt,
                                             int64_t max_tokens, const std::string& device,
                                             std::optional<double> temperature) {
  // No token file, or one others may read: no network traffic at all.
  auto token = httpd::ReadToken(st.root);
  if (!token || token->empty()) return std::nullopt;
  return HandOff(ctx, *token, unit, prompt, max_tokens, device, temperature);
}

std::optional<daemon::RunResponse> HandOff(const base::Context& ctx, const std::string& token,
                                           const std::string& unit, const std::string& prompt,
                                           int64_t max_tokens, const std::string& device,
                                           std::optional<double> temperature) {
  daemon::RunRequest run;
  // The daemon works in a folder of its own: a directory goes as an
  // absolute path.
  run.unit = base::IsDir(unit) ? base::AbsPath(unit) : unit;
  run.prompt = prompt;
  run.max_tokens = max_tokens;
  run.device = device;
  run.temperature = temperature;
  // A failure here is followed by a direct run, which keeps the record.
  run.fallback = true;
  const std::string body = base::ToJSON(base::EncodeJson(run), -1);

  const std::string address = DaemonAddr();
  if (!VerifyDaemon(ctx, address, token)) return std::nullopt;

  http::Request req;
  req.method = "POST";
  req.url = "http://" + address + "/api/run";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = body;
  req.connect_timeout = kConnectLimit;
  req.timeout = kRunLimit;
  req.max_redirects = 0;
  auto res = http::Default().Do(ctx, req);
  if (!res || res->status != 200) return std::nullopt;
  auto j = base::ParseJSON(res->body);
  daemon::RunResponse answer;
  if (!j || !base::DecodeJson(*j, &answer)) return std::nullopt;
  return answer;
}

bool UnitNeedsDirectRun(const store::Store& st, const std::string& unit) {
  auto m = runpath::ReadManifest(*base::Context::Background(), st, unit);
  if (!m) return false;
  if (!m->tools.empty() || !m->mcp_servers.empty()) return true;
  if (m->Declares("documents")) return true;
  // A script unit's answer is its script's, which only a direct run gives.
  if (m->entrypoint.type == "script") return true;
  return std::any_of(m->models.begin(), m->models.end(),
                     [](const manifest::Model& model) { return model.Auto(); });
}

base::Result<AgentResult> RunAgentDirect(const base::Context& ctx, const store::Store& st,
                                         const AgentRequest& req) {
  KELTO_TRY_ASSIGN(engine::Result result, runpath::RunDirect(ctx, st, req));
  return AgentResult{.output = result.text,
                     .tokens_out = result.tokens_out,
                     .tok_per_sec = result.eval_tps,
                     .backend = result.backend,
                     .device = result.device};
}

base::Result<DirectOutput> RunUnitDirect(const base::Context& ctx, const store::Store& st,
                                         const std::string& unit, const std::string& prompt,
                                         int64_t max_tokens) {
  KELTO_TRY_ASSIGN(
      AgentResult r,
      RunAgentDirect(ctx, st, {.unit = unit, .max_tokens = max_tokens, .prompt = prompt}));
  return DirectOutput{r.output, r.tok_per_sec};
}

}  // namespace kelto::cmd
