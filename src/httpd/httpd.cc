#include "httpd/httpd.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "httpd/httpd_abi.h"
#include "platform/dynlib.h"
#include "platform/hangup.h"
#include "platform/limits.h"
#include "platform/process.h"

namespace kelto::httpd {
namespace {

constexpr char kModule[] = "libkelto-httpd.so";

std::string Find(const HeaderList& list, std::string_view name, bool fold) {
  for (const auto& [k, v] : list)
    if (fold ? base::ToLower(k) == base::ToLower(name) : k == name) return v;
  return "";
}

std::string Str(kelto_httpd_text t) { return std::string(t.data, t.size); }
kelto_httpd_text Text(std::string_view s) { return {s.data(), s.size()}; }

HttpRequest Convert(const kelto_httpd_request& r) {
  HttpRequest req;
  req.method = Str(r.method);
  req.path = Str(r.path);
  req.remote_addr = Str(r.remote_addr);
  for (size_t i = 0; i < r.header_count; ++i)
    req.headers.emplace_back(Str(r.headers[i].name), Str(r.headers[i].value));
  for (size_t i = 0; i < r.param_count; ++i)
    req.params.emplace_back(Str(r.params[i].name), Str(r.params[i].value));
  return req;
}

// The status, headers and (unless streamed) body of an answer.
void Apply(const kelto_httpd_api& api, const HttpResponse& from, kelto_httpd_answer* to) {
  api.set_status(to, from.status);
  for (const auto& [k, v] : from.headers) api.add_header(to, Text(k), Text(v));
  if (!from.stream) api.set_body(to, Text(from.body));
}

void Fail500(const kelto_httpd_api& api, kelto_httpd_answer* to) {
  HttpResponse res;
  res.status = 500;
  res.SetContent("internal error\n", "text/plain; charset=utf-8");
  Apply(api, res, to);
}

}  // namespace

struct Httpd::Impl {
  const kelto_httpd_api* api = nullptr;
  kelto_httpd_server* server = nullptr;
  platform::HangUpWatcher watcher;
  const HttpdOptions* options = nullptr;
  std::mutex mu;
  base::ContextPtr serving;  // ends when serving stops
  bool stopped = false;

  ~Impl() {
    if (server != nullptr) api->destroy(server);
  }

  // One exchange between its admission and the end of its answer.
  struct Exchange {
    Impl* impl;
    HttpRequest req;
    platform::HangUpWatcher::Watch watch;
    StreamFn stream;
  };

  // The streamed body's sink: each write goes out at once.
  class BodySink : public base::Sink {
   public:
    BodySink(const kelto_httpd_api* api, kelto_httpd_writer* writer, base::Context& ctx)
        : api_(api), writer_(writer), ctx_(ctx) {}
    base::Status Write(std::string_view data) override {
      if (api_->write(writer_, data.data(), data.size()) != 0) return {};
      ctx_.Cancel();
      return base::Fail("client went away");
    }

   private:
    const kelto_httpd_api* api_;
    kelto_httpd_writer* writer_;
    base::Context& ctx_;
  };

  static int Admit(void* user, const kelto_httpd_request* r, kelto_httpd_answer* answer,
                   uint64_t* max_body) noexcept {
    Impl& impl = *static_cast<Impl*>(user);
    try {
      HttpRequest req = Convert(*r);
      HttpResponse res;
      if (impl.options->admit(req, res, max_body)) return 1;
      Apply(*impl.api, res, answer);
    } catch (...) {
      Fail500(*impl.api, answer);
    }
    return 0;
  }

  // Hands each piece of a body to a sink, on the module's side of the
  // boundary: nothing may unwind out of it.
  static int Take(void* user, const char* data, size_t size) noexcept {
    try {
      return static_cast<base::Sink*>(user)->Write({data, size}) ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }

  static BodyEnd ReadBody(const kelto_httpd_api& api, kelto_httpd_body* body, base::Sink& to) {
    switch (api.read_body(body, Take, &to)) {
      case KELTO_HTTPD_BODY_WHOLE:
        return BodyEnd::kWhole;
      case KELTO_HTTPD_BODY_LONGER:
        return BodyEnd::kTooLarge;
      case KELTO_HTTPD_BODY_STOPPED:
        return BodyEnd::kStopped;
      default:
        return BodyEnd::kBroken;
    }
  }

  static void Handle(void* user, const kelto_httpd_request* r,
                     kelto_httpd_answer* answer) noexcept {
    Impl& impl = *static_cast<Impl*>(user);
    try {
      auto ex = std::make_unique<Exchange>(Exchange{&impl, Convert(*r), {}, {}});
      // The body can be read only while `handle` runs.
      ex->req.read_body = [api = impl.api, body = r->body](base::Sink& to) {
        return ReadBody(*api, body, to);
      };

      {
        std::lock_guard<std::mutex> lock(impl.mu);
        ex->req.ctx = impl.serving->WithCancel();
      }
      if (r->socket >= 0) {
        auto watch = impl.watcher.Add(r->socket, [ctx = ex->req.ctx] { ctx->Cancel(); });
        if (watch) ex->watch = std::move(*watch);
      }
      HttpResponse res;
      impl.options->handle(ex->req, res);
      ex->req.read_body = nullptr;
      Apply(*impl.api, res, answer);
      if (res.stream) {
        ex->stream = std::move(res.stream);
        impl.api->set_stream(answer, {ex.release(), Produce, Release});
      }
      // Otherwise the exchange (and its watch) ends here, before the
      // module answers and may close the connection.
    } catch (...) {
      Fail500(*impl.api, answer);
    }
  }

  static void Produce(void* user, const kelto_httpd_api* api, kelto_httpd_writer* writer) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    try {
      BodySink sink(api, writer, *ex->req.ctx);
      ex->stream(sink, *ex->req.ctx);
    } catch (...) {
      // The status went out already; the body ends where it is.
    }
  }

  static void Release(void* user) noexcept { delete static_cast<Exchange*>(user); }
};

std::string HttpRequest::Header(std::string_view name) const { return Find(headers, name, true); }
std::string HttpRequest::Param(std::string_view name) const { return Find(params, name, false); }
std::string HttpRequest::PathValue(std::string_view name) const {
  return Find(path_values, name, false);
}
std::string HttpResponse::Header(std::string_view name) const { return Find(headers, name, true); }

void HttpResponse::Set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (base::ToLower(k) == base::ToLower(name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpResponse::SetContent(std::string body_text, std::string_view content_type) {
  body = std::move(body_text);
  Set("Content-Type", content_type);
}

Httpd::Httpd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Httpd::~Httpd() = default;

int Httpd::Bind(const std::string& host, int port, std::string* why) {
  // Each connection costs a descriptor, and so does every file and engine
  // the handlers open: a server takes all the process may have rather than
  // the soft 1024 most systems start it with. Short of that it serves
  // within what it has.
  (void)platform::RaiseToHardLimit(platform::Resource::kOpenFiles);
  char text[256] = {};
  int bound = impl_->api->bind(impl_->server, host.c_str(), port, text, sizeof text);
  if (bound <= 0) *why = text;
  return bound;
}

bool Httpd::Listen(const base::Context& ctx, const HttpdOptions& options) {
  Impl& impl = *impl_;
  base::ContextPtr serving;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.serving = serving = ctx.WithCancel();
    if (impl.stopped) serving->Cancel();
  }
  impl.options = &options;
  const kelto_httpd_options o{options.threads, options.header_timeout_sec, options.max_body,
                              options.max_connections};
  const kelto_httpd_handler h{&impl, Impl::Admit, Impl::Handle};
  // Stops the module's server once serving ends, again and again until it
  // has returned: a stop before its listener runs would be lost.
  std::atomic<bool> returned = false;
  std::thread stopper([&impl, serving, &returned] {
    serving->Wait();
    while (!returned) {
      impl.api->stop(impl.server);
      serving->WaitFor(std::chrono::milliseconds(50));
      if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool ok = impl.api->listen(impl.server, &o, &h) != 0;
  returned = true;
  serving->Cancel();
  stopper.join();
  return ok;
}

void Httpd::Stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stopped = true;
  if (impl_->serving) impl_->serving->Cancel();
}

base::Result<std::unique_ptr<Httpd>> NewHttpd() {
  // Beside the executable first, then wherever the loader looks.
  std::string beside = kModule;
  if (auto exe = platform::ExecutablePath()) beside = base::JoinPath(base::DirPath(*exe), kModule);
  KELTO_TRY_ASSIGN(platform::SharedLibrary lib,
                   platform::SharedLibrary::Open({beside.c_str(), kModule}));
  using Entry = const kelto_httpd_api* (*)();
  auto entry = reinterpret_cast<Entry>(lib.Symbol("kelto_httpd_api_v1"));
  if (entry == nullptr) return base::Errorf("load {}: kelto_httpd_api_v1 is missing", kModule);
  const kelto_httpd_api* api = entry();
  if (api == nullptr || api->version != KELTO_HTTPD_ABI_VERSION)
    return base::Errorf("load {}: the module speaks another version of its interface", kModule);
  auto impl = std::make_unique<Httpd::Impl>();
  impl->api = api;
  impl->server = api->create();
  return std::unique_ptr<Httpd>(new Httpd(std::move(impl)));
}

}  // namespace kelto::httpd
