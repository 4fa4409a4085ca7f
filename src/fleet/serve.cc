#include "fleet/serve.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "engine/backend.h"
#include "fleet/host.h"
#include "fleet/openai.h"
#include "fleet/select.h"
#include "fleet/state.h"
#include "httpd/answer.h"
#include "httpd/guard.h"
#include "httpd/httpd.h"
#include "httpd/router.h"

namespace kelto::fleet {
namespace {

using httpd::WriteJSON;

constexpr size_t kMaxBody = 1 << 20;
constexpr int kThreads = 16;

// The release that answers requests, shared by the request threads. While
// none is loaded (a new release under test that does not fit beside it, or
// none active) requests are refused.
class Loaded {
 public:
  // An agent and the requests that hold it.
  struct Served {
    std::shared_ptr<Agent> agent;
    int in_flight = 0;
  };

  // The agent for one request; returned with Return. Null when none is
  // loaded.
  std::shared_ptr<Served> Lease() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current_) return nullptr;
    ++current_->in_flight;
    return current_;
  }
  void Return(const std::shared_ptr<Served>& served) {
    std::lock_guard<std::mutex> lock(mu_);
    --served->in_flight;
    cv_.notify_all();
  }

  // Stops handing out the agent, waits for the requests that hold it, and
  // closes it (its engine stops).
  void Unload() {
    std::shared_ptr<Served> closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing = std::move(current_);
    }
    Retire(std::move(closing));
  }

  // Hands out `agent` from now on; the one it replaces is closed once the
  // requests that hold it are done.
  void Replace(std::unique_ptr<Agent> agent) {
    auto served = std::make_shared<Served>();
    served->agent = std::move(agent);
    std::shared_ptr<Served> closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing = std::exchange(current_, std::move(served));
    }
    Retire(std::move(closing));
  }

  // The loaded release's ID, or "".
  std::string ReleaseID() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_ ? current_->agent->release().id : "";
  }
  // The memory its model needs loaded, in MB; 0 when none is loaded.
  int64_t MemoryMB() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_ ? current_->agent->MemoryMB() : 0;
  }

 private:
  void Retire(std::shared_ptr<Served> served) {
    if (!served) return;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return served->in_flight == 0; });
    }
    served->agent->Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Served> current_;
};

// One request's hold on the loaded agent.
class Lease {
 public:
  explicit Lease(Loaded& loaded) : loaded_(loaded), served_(loaded.Lease()) {}
  ~Lease() {
    if (served_) loaded_.Return(served_);
  }
  Agent* get() const { return served_ ? served_->agent.get() : nullptr; }

 private:
  Loaded& loaded_;
  std::shared_ptr<Loaded::Served> served_;
};

// One streamed generation: the pieces its engine has made and not yet sent,
// and its result once it ends. The thread it runs on is cancelled and
// joined when the last holder lets go, however the answer went.
class Generation {
 public:
  explicit Generation(base::ContextPtr context) : ctx(std::move(context)) {}
  ~Generation() {
    ctx->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  void Start(std::function<void()> work) { thread_ = std::thread(std::move(work)); }

  void Add(std::string_view piece) {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_.emplace_back(piece);
    cv_.notify_all();
  }
  void Finish(base::Result<agent::Result> result) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(result);
    cv_.notify_all();
  }

  // Waits for a piece or the end; moves the pieces made so far to `*out`,
  // and gives the result once the generation has ended.
  std::optional<base::Result<agent::Result>> Next(std::deque<std::string>* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !pieces_.empty() || result_.has_value(); });
    out->swap(pieces_);
    pieces_.clear();
    return result_;
  }

  const base::ContextPtr ctx;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::optional<base::Result<agent::Result>> result_;
  std::thread thread_;
};

void WriteError(httpd::HttpResponse& res, int status, std::string_view message,
                std::string_view type, std::string_view code = {}, std::string_view param = {}) {
  WriteJSON(res, status, openai::ErrorJSON(message, type, code, param));
}

// The answer to a body longer than a request may carry.
void TooLarge(httpd::HttpResponse& res) {
  WriteError(res, 413, fmt::format("the request body is over {} bytes", kMaxBody),
             "invalid_request_error", "request_too_large");
}

std::string RandomID() {
  auto bytes = crypto::RandomBytes(12);
  return bytes ? base::HexEncode(*bytes) : std::to_string(base::Time::Now().UnixNanos());
}

// The endpoint's routes, behind the request guard and the API key.
class Endpoint {
 public:
  Endpoint(Loaded& loaded, std::string key, base::Duration retry)
      : loaded_(loaded), key_(std::move(key)), retry_(retry) {}

  // Before the body is read: the API key.
  bool Authorized(const httpd::HttpRequest& req, httpd::HttpResponse& res) const {
    const std::string auth = req.Header("Authorization");
    if (const auto given = httpd::BearerCredentials(auth);
        given && crypto::ConstantTimeEqual(*given, key_))
      return true;
    res.Set("WWW-Authenticate", "Bearer");
    WriteError(res, 401, "Incorrect API key provided; use the key kelto fleet key prints",
               "invalid_request_error", "invalid_api_key");
    return false;
  }

  // The routes, and the answers in OpenAI's form to what they do not take.
  httpd::Router Routes() {
    httpd::Router r;
    r.Handle("GET", "/v1/models",
             [this](const httpd::HttpRequest&, httpd::HttpResponse& res) { Models(res); });
    r.Handle(
        "POST", "/v1/chat/completions",
        [this](const httpd::HttpRequest& req, httpd::HttpResponse& res) {
          ChatCompletions(req, res);
        },
        kMaxBody);
    r.OnBodyTooLarge([](const httpd::HttpRequest&, httpd::HttpResponse& res) { TooLarge(res); });
    r.OnNotFound([](const httpd::HttpRequest& req, httpd::HttpResponse& res) {
      WriteError(res, 404, "Unknown request URL: " + req.method + " " + req.path,
                 "invalid_request_error", "unknown_url");
    });
    r.OnNotAllowed([](const httpd::HttpRequest&, httpd::HttpResponse& res) {
      WriteError(res, 405, "method not allowed", "invalid_request_error");
    });
    return r;
  }

 private:
  void Unavailable(httpd::HttpResponse& res) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_).count();
    res.Set("Retry-After", std::to_string(std::max<int64_t>(1, seconds)));
    WriteError(res, 503,
               "no release is loaded: a new release is being tested, or none is active yet",
               "service_unavailable", "release_unavailable");
  }

  void Models(httpd::HttpResponse& res) {
    Lease lease(loaded_);
    if (lease.get() == nullptr) return Unavailable(res);
    WriteJSON(res, 200,
              openai::ModelsJSON(lease.get()->manifest().Ref(), base::Time::Now().unix_seconds));
  }

  void ChatCompletions(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
    auto chat = openai::ParseChatRequest(req.body);
    if (!chat)
      return WriteError(res, 400, chat.error().message(), "invalid_request_error", {},
                        chat.error().reason());
    auto lease = std::make_shared<Lease>(loaded_);
    if (lease->get() == nullptr) return Unavailable(res);
    if (lease->get()->AnswersFromDocuments()) {
      // Its answer is written from its documents, not generated freely.
      if (!chat->stop.empty())
        return WriteError(res, 400,
                          "stop is not supported: this release answers from its documents",
                          "invalid_request_error", {}, "stop");
      if (!chat->json_schema.empty())
        return WriteError(res, 400,
                          "response_format is not supported: this release answers from its "
                          "documents",
                          "invalid_request_error", {}, "response_format");
    }
    const openai::Completion head{.id = "chatcmpl-" + RandomID(),
                                  .created = base::Time::Now().unix_seconds,
                                  .model = lease->get()->manifest().Ref()};
    if (chat->stream) return Stream(req, res, std::move(lease), std::move(*chat), head);
    // The request's own context: a client that hangs up, or the server
    // stopping, ends the generation.
    const base::Context& ctx = *req.ctx;
    auto answer = lease->get()->Answer(ctx, std::move(chat->messages), Asked(*chat));
    if (!answer) return AnswerFailed(res, answer.error(), ctx);
    WriteJSON(res, 200, openai::CompletionJSON(Completed(head, *answer)));
  }

  // The answer as server-sent events, each piece sent as the engine makes
  // it. The generation runs on a thread of its own; the answer's head goes
  // out with its first piece, so that a request the engine refuses before
  // any piece (a prompt longer than the context) is answered with its
  // error status instead.
  void Stream(const httpd::HttpRequest& req, httpd::HttpResponse& res, std::shared_ptr<Lease> lease,
              openai::ChatRequest chat, const openai::Completion& head) {
    auto gen = std::make_shared<Generation>(req.ctx->WithCancel());
    gen->Start([gen = gen.get(), lease = std::move(lease), messages = std::move(chat.messages),
                asked = Asked(chat)]() mutable {
      auto answer = lease->get()->Answer(*gen->ctx, std::move(messages), asked,
                                         [gen](std::string_view piece) { gen->Add(piece); });
      lease.reset();  // the release may unload once the engine is done
      gen->Finish(std::move(answer));
    });
    std::deque<std::string> first;
    std::optional<base::Result<agent::Result>> ended = gen->Next(&first);
    if (first.empty() && ended && !*ended) return AnswerFailed(res, ended->error(), *req.ctx);

    res.status = 200;
    res.Set("Cache-Control", "no-cache");
    res.Set("Content-Type", "text/event-stream");
    res.stream = [gen, head, usage = chat.include_usage, first = std::move(first),
                  ended = std::move(ended)](base::Sink& body, const base::Context&) mutable {
      if (!body.Write(openai::StreamOpening(head))) return;
      for (;;) {
        for (const std::string& piece : first)
          if (!body.Write(openai::StreamPiece(head, piece))) return;
        first.clear();
        if (ended) break;
        ended = gen->Next(&first);
      }
      if (!*ended) {
        (void)body.Write(openai::StreamError(ended->error().message(), "server_error"));
        return;
      }
      const openai::Completion done = Completed(head, **ended);
      if (!body.Write(openai::StreamClosing(done))) return;
      if (usage && !body.Write(openai::StreamUsage(done))) return;
      (void)body.Write(openai::kStreamDone);
    };
  }

  // The answer of a generation that failed: 400 for a prompt the model's
  // context cannot hold (OpenAI clients do not retry it), 503 when the
  // request ended (the server stops), 500 otherwise.
  void AnswerFailed(httpd::HttpResponse& res, const base::Error& err, const base::Context& ctx) {
    if (err.reason() == engine::kReasonContextExceeded)
      return WriteError(res, 400,
                        "the conversation is longer than the model's context: " + err.message(),
                        "invalid_request_error", "context_length_exceeded");
    if (ctx.Done()) return Unavailable(res);
    WriteError(res, 500, err.message(), "server_error");
  }

  static Agent::Asked Asked(const openai::ChatRequest& chat) {
    return {.max_tokens = chat.max_tokens, .stop = chat.stop, .json_schema = chat.json_schema};
  }

  static openai::Completion Completed(openai::Completion head, const agent::Result& answer) {
    head.text = answer.text;
    head.prompt_tokens = answer.prompt_tokens;
    head.completion_tokens = answer.tokens_out;
    head.finish_reason = answer.finish_reason;
    return head;
  }

  Loaded& loaded_;
  const std::string key_;
  const base::Duration retry_;
};

// Loads the active release of `home` into `loaded` unless it is loaded. The
// release loaded goes on answering until the active one is open; when that
// cannot be opened, it goes on answering. Nothing is opened once `ctx` has
// ended (serving stops).
void LoadActive(const base::Context& ctx, const ServeOptions& o, Loaded& loaded) {
  if (ctx.Done()) return;
  auto state = LoadState(o.home);
  if (!state || !state->active) {
    loaded.Unload();
    return;
  }
  const std::string loaded_id = loaded.ReleaseID();
  if (loaded_id == state->active->release.id) return;
  auto agent = OpenActive(ctx, o.home, kServeSlots);
  if (!agent) {
    if (ctx.Done()) return;
    if (o.logf)
      o.logf(fmt::format("cannot load release {}: {}{}", state->active->release.id,
                         agent.error().message(),
                         loaded_id.empty() ? "" : "; still serving release " + loaded_id));
    return;
  }
  if (o.logf)
    o.logf(fmt::format("serving release {} ({})", state->active->release.id,
                       (*agent)->manifest().Ref()));
  loaded.Replace(std::move(*agent));
}

// What a cycle's result says in the log: its line, and when a release is
// held back, for how long.
void LogCycle(const ServeOptions& o, const base::Result<Result>& r) {
  if (!o.logf) return;
  if (!r) return o.logf(r.error().message());
  o.logf(base::ToJSON(base::EncodeJson(*r), -1));
  if (r->retry_in.count() <= 0) return;
  const std::string wait = base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
      r->retry_in + std::chrono::milliseconds(500)));
  if (r->held_back)
    o.logf(fmt::format("release {} is held back after failing here; next try in {}", r->release_id,
                       wait));
  else
    o.logf(
        fmt::format("release {} failed here ({}); next try in {}", r->release_id, r->code, wait));
}

}  // namespace

base::Status Serve(const base::Context& ctx, const ServeOptions& o) {
  KELTO_TRY(httpd::RequireLoopback(o.addr));
  KELTO_TRY_ASSIGN(platform::FileLock lock, Lock(o.home, o.platform));
  if (o.control == nullptr) return base::Fail("fleet serve needs a control service");
  KELTO_TRY_ASSIGN(std::string key, APIKey(o.home));
  const PrepareFn prepare =
      o.prepare ? o.prepare : NativePrepare(o.home, {.platform = o.platform, .cgroup = o.cgroup});

  KELTO_TRY_ASSIGN(std::unique_ptr<httpd::Httpd> server, httpd::NewHttpd());
  KELTO_TRY_ASSIGN(const std::string actual, httpd::BindAddress(*server, o.addr));

  Loaded loaded;
  Endpoint endpoint(loaded, key, o.interval);
  const httpd::Router router = endpoint.Routes();
  // The request guard (Host header, cross-site writes, JSON bodies), then
  // the API key, before any body is read.
  httpd::HttpdOptions options = httpd::Gated(router, [&](httpd::Handler next) {
    return httpd::Guard(
        [&endpoint, next = std::move(next)](const httpd::HttpRequest& req,
                                            httpd::HttpResponse& res) {
          if (endpoint.Authorized(req, res)) next(req, res);
        },
        actual);
  });
  options.threads = kThreads;
  options.header_timeout_sec = 5;

  LoadActive(ctx, o, loaded);
  base::ContextPtr serving = ctx.WithCancel();
  std::thread listener([&] {
    if (!server->Listen(*serving, options)) serving->Cancel();
  });
  if (o.listening) o.listening(actual);
  if (o.logf) {
    o.logf("OpenAI-compatible endpoint at http://" + actual + "/v1");
    if (loaded.ReleaseID().empty())
      o.logf("no release is active yet: requests get 503 until one is");
  }

  // The update cycle, now and then every interval.
  while (!serving->Done()) {
    auto cycle_ctx = serving->WithTimeout(o.timeout);
    // A new release is tested beside the one served when the memory holds
    // both; otherwise the served one is unloaded, and only once the new
    // one is fetched, verified and about to be tested (a preparation that
    // fails before leaves it serving). It is loaded again after the test.
    auto testing = [&](int64_t need_mb) {
      const int64_t served_mb = loaded.MemoryMB();
      if (served_mb == 0) return;
      const int64_t memory_mb = HostMemoryMB(o.cgroup);
      if (memory_mb > 0 && served_mb + need_mb <= memory_mb) {
        if (o.logf) o.logf("testing a new release beside the one served");
        return;
      }
      if (o.logf)
        o.logf(memory_mb > 0
                   ? fmt::format("testing a new release; it and the one served need {} MB "
                                 "together, more than the {} MB usable here, so requests get 503 "
                                 "meanwhile",
                                 served_mb + need_mb, memory_mb)
                   : std::string("testing a new release; this host's memory is unknown, so the "
                                 "one served is unloaded and requests get 503 meanwhile"));
      loaded.Unload();
    };
    auto r = Cycle(*cycle_ctx, o.home, *o.control, HostHardware(), prepare, testing,
                   {.first = o.interval});
    LogCycle(o, r);
    LoadActive(*serving, o, loaded);
    if (serving->WaitFor(o.interval)) break;
  }

  server->Stop();
  listener.join();
  loaded.Unload();
  if (!ctx.Done()) return base::Fail("fleet serve: the listener stopped");
  return base::Ok();
}

}  // namespace kelto::fleet
