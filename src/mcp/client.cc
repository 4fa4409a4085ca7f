/*
 * Runs an MCP server as a child process and speaks JSON-RPC with it, one JSON object per line over
 * its standard input and output. Connect pipes all three streams, starts a reader thread and a
 * standard-error drain thread, then handshakes: initialize, the initialized notification, then
 * tools/list. Each Request registers a Slot under a fresh id in pending_, writes its line and
 * waits. ReadLoop passes answers to Dispatch, which fills the matching slot, and when output ends
 * it marks every waiting slot closed. mu_ guards closed_, next_id_, pending_ and read_err_;
 * write_mu_ guards the input pipe; io_mu_ and io_cv_ count the running I/O threads for Close.
 */
#include "mcp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/fdread.h"
#include "base/strings.h"

namespace kelto::mcp {
namespace {

using namespace std::chrono_literals;

// Only the last 64 KiB of the server's standard error are kept, and the lines quoted on a failed
// handshake come from them.
constexpr size_t kStderrKeep = 64 << 10;
// These are the longest prefixes of a request or answer line, and of a notification line, copied
// into the debug log.
constexpr size_t kDebugRequest = 400;
constexpr size_t kDebugNotify = 200;

// A string member of a decoded object: absent or null leaves it empty;
// another kind fails "<key>: expected a string".
base::Status ReadString(const base::Json& j, const char* key, std::string* out) {
  return base::ReadJsonString(j, key, out);
}

// A null result decodes to an empty CallResult. Each content item must be an object whose type and
// text, if present, are strings. Any failure rejects the whole answer rather than skipping the
// item.
base::Result<CallResult> DecodeCallResult(const base::Json& result) {
  CallResult out;
  if (result.is_null()) return out;
  if (!result.is_object()) return base::Fail("expected an object");
  if (auto it = result.find("content"); it != result.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("content: expected an array");
    for (const base::Json& item : *it) {
      if (!item.is_object()) return base::Fail("content: expected objects");
      Content c;
      KELTO_TRY_WRAP(ReadString(item, "type", &c.type), "content");
      KELTO_TRY_WRAP(ReadString(item, "text", &c.text), "content");
      out.content.push_back(std::move(c));
    }
  }
  // isError is taken only when present and not null; otherwise the field keeps its default.
  if (auto it = result.find("isError"); it != result.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("isError: expected a boolean");
    out.is_error = it->get<bool>();
  }
  return out;
}

// A null result, or a missing or null tools member, gives an empty list rather than an error.
base::Result<std::vector<Tool>> DecodeTools(const base::Json& result) {
  std::vector<Tool> tools;
  if (result.is_null()) return tools;
  if (!result.is_object()) return base::Fail("expected an object");
  auto it = result.find("tools");
  if (it == result.end() || it->is_null()) return tools;
  if (!it->is_array()) return base::Fail("tools: expected an array");
  for (const base::Json& item : *it) {
    if (!item.is_object()) return base::Fail("tools: expected objects");
    Tool t;
    KELTO_TRY_WRAP(ReadString(item, "name", &t.name), "tools");
    KELTO_TRY_WRAP(ReadString(item, "description", &t.description), "tools");
    if (auto s = item.find("inputSchema"); s != item.end() && !s->is_null()) {
      if (!s->is_object()) return base::Fail("tools: inputSchema: expected an object");
      // An empty schema object is left unset, the same as an absent one.
      if (!s->empty()) t.input_schema = *s;
    }
    tools.push_back(std::move(t));
  }
  // Tools come out sorted by name. Stable sorting keeps two tools with the same name in the
  // server's order.
  std::stable_sort(tools.begin(), tools.end(),
                   [](const Tool& a, const Tool& b) { return a.name < b.name; });
  return tools;
}

}  // namespace

// One answer as read from the server.
struct Client::Reply {
  // has_result tells an answer whose result is null apart from one with no result member at all.
  bool has_result = false;
  base::Json result;
  std::optional<base::Error> error;  // "mcp error <code>: <message>"
};

// Where a waiting call receives its one answer, or learns that none will
// come.
struct Client::Slot {
  std::mutex mu;
  std::condition_variable cv;
  // Filled at most once, by Dispatch, and read by the waiting Request under mu.
  std::optional<Reply> reply;
  // Set by ReadLoop when the server's output ends before this slot got its answer.
  bool closed = false;
};

// Text parts are joined with newlines and empty ones are skipped, so "a", "", "b" give "a\nb".
std::string CallResult::Text() const {
  std::vector<std::string> parts;
  for (const Content& c : content)
    if (!c.text.empty()) parts.push_back(c.text);
  return base::Join(parts, "\n");
}

std::string TailLines(std::string_view text, size_t n) {
  // Trailing newlines are trimmed first so they leave no empty last line. For "x\ny\nz\n" and n =
  // 2 this gives "y\n  z"; the two-space join indents the lines under the heading they follow.
  text = base::TrimRight(text, "\n");
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  return base::Join(lines, "\n  ");
}

// For "abcdef" and n = 3 this gives "abc…"; n counts bytes.
std::string Truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "\u2026";
}

Client::Client(std::string name, LogFn debug) : name_(std::move(name)), debug_(std::move(debug)) {}

Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::Connect(const base::Context& ctx, std::string name,
                                                      platform::SpawnOptions command, LogFn debug) {
  std::unique_ptr<Client> c(new Client(std::move(name), std::move(debug)));
  // The client needs all three streams, so any pipe or file choices already in command are
  // overridden.
  command.in = platform::Stdio::kPipe;
  command.out = platform::Stdio::kPipe;
  command.err = platform::Stdio::kPipe;
  command.out_file.clear();
  command.err_file.clear();
  auto child = platform::Spawn(command);
  if (!child) return base::Errorf("start mcp server {}: {}", c->name_, child.error().message());
  c->child_ = std::move(*child);
  c->pid_ = c->child_.pid();
  c->stdin_.reset(c->child_.TakeStdin());
  c->stdout_.reset(c->child_.TakeStdout());
  c->stderr_.reset(c->child_.TakeStderr());
  Client* self = c.get();
  // Cancelling the caller's context kills the server until Close resets this handle.
  c->kill_on_cancel_ = ctx.OnCancel([self] { self->child_.Kill(); });
  // The I/O threads use their own context derived from Background, so they keep running after ctx
  // ends; only Close cancels it.
  c->io_ctx_ = base::Context::Background()->WithCancel();
  // Counts the two threads started next. Each decrements it on exit, and Close waits for it to
  // reach zero.
  c->io_running_ = 2;
  c->reader_ = std::thread([self] { self->ReadLoop(); });
  c->drain_ = std::thread([self] { self->DrainStderr(); });

  // The handshake's requests only get answers because the reader thread is already running.
  if (auto st = c->Handshake(ctx); !st) {
    // Closed first, so the process has ended and its standard error is
    // complete.
    c->Close();
    std::string said(base::TrimSpace(c->StderrText()));
    // If the server wrote nothing to standard error, the handshake error is returned unchanged;
    // otherwise its last five lines are appended.
    if (said.empty()) return base::Unexpected(st.error());
    return base::Errorf("{}\n  {} said: {}", st.error().message(), c->name_, TailLines(said, 5));
  }
  return c;
}

base::Status Client::Handshake(const base::Context& ctx) {
  // One 30-second limit covers initialize and tools/list together, since RefreshTools gets the
  // same context.
  auto hctx = ctx.WithTimeout(30s);
  base::Json params = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", {{"tools", base::Json::object()}}},
      {"clientInfo", {{"name", "keltovan"}, {"version", "1"}}},
  };
  auto init = Request(*hctx, "initialize", params);
  if (!init) return base::Errorf("mcp handshake with {} failed: {}", name_, init.error().message());
  // A null initialize result is accepted without decoding. Otherwise protocolVersion must be a
  // string, and serverInfo, if present, must be an object whose name and version fill server_name_
  // and server_version_.
  if (!init->is_null()) {
    auto decoded = [&]() -> base::Status {
      if (!init->is_object()) return base::Fail("expected an object");
      std::string version;
      KELTO_TRY(ReadString(*init, "protocolVersion", &version));
      if (auto info = init->find("serverInfo"); info != init->end() && !info->is_null()) {
        if (!info->is_object()) return base::Fail("serverInfo: expected an object");
        KELTO_TRY_WRAP(ReadString(*info, "name", &server_name_), "serverInfo");
        KELTO_TRY_WRAP(ReadString(*info, "version", &server_version_), "serverInfo");
      }
      return {};
    }();
    if (!decoded)
      return base::Errorf("mcp handshake with {} failed: decode initialize answer: {}", name_,
                          decoded.error().message());
  }
  // The initialized notification goes out before tools/list, the first request after initialize.
  KELTO_TRY(Notify("notifications/initialized", base::Json::object()));
  return RefreshTools(*hctx);
}

base::Status Client::RefreshTools(const base::Context& ctx) {
  auto result = Request(ctx, "tools/list", base::Json::object());
  if (!result) return base::Errorf("list tools from {}: {}", name_, result.error().message());
  auto tools = DecodeTools(*result);
  if (!tools)
    return base::Errorf("list tools from {}: decode tools/list answer: {}", name_,
                        tools.error().message());
  // tools_ is replaced only after a successful decode; a failure leaves the previous list in
  // place.
  tools_ = std::move(*tools);
  return {};
}

base::Result<CallResult> Client::Call(const base::Context& ctx, std::string_view tool,
                                      const base::Json& arguments, base::Duration limit) {
  // A zero or negative limit means the default call limit.
  if (limit <= base::Duration::zero()) limit = kDefaultCallLimit;
  auto cctx = ctx.WithTimeout(limit);
  // Null arguments are sent as an empty object.
  base::Json params = {
      {"name", tool},
      {"arguments", arguments.is_null() ? base::Json::object() : arguments},
  };
  KELTO_TRY_ASSIGN(base::Json result, Request(*cctx, "tools/call", params));
  auto decoded = DecodeCallResult(result);
  if (!decoded)
    return base::Errorf("decode tools/call answer from {}: {}", name_, decoded.error().message());
  return decoded;
}

base::Result<base::Json> Client::Request(const base::Context& ctx, std::string_view method,
                                         const base::Json& params) {
  // The slot is shared so Dispatch, ReadLoop and the cancel callback can still reach it after this
  // call has removed it from pending_ or returned.
  auto slot = std::make_shared<Slot>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Errorf("mcp server {} is closed", name_);
    // Ids start at 1 and grow by one per request, so no two requests of this client share one.
    id = ++next_id_;
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  // Keys are sorted, so the same params always give the same line, e.g.
  // {"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}.
  std::string line =
      fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id,
                  base::ToJSON(base::Json(method), -1), base::ToJSON(base::SortKeys(params), -1));
  if (debug_) debug_(fmt::format("[{}] \u2192 {}", name_, Truncate(line, kDebugRequest)));
  if (auto st = WriteLine(line); !st) {
    // A failed write removes the entry at once, since no answer can come.
    forget();
    return base::Errorf("write to mcp server {}: {}", name_, st.error().message());
  }

  // The handle goes after the lock below, so a running callback (which takes
  // the slot's lock) is never waited for while that lock is held.
  base::Context::CancelHandle wake = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // ctx.Done() is part of the predicate, so the cancel callback's notify ends the wait and
  // spurious wakeups only re-test it.
  slot->cv.wait(lock, [&] { return slot->reply.has_value() || slot->closed || ctx.Done(); });
  if (slot->reply) {
    Reply& r = *slot->reply;
    if (r.error) return base::Unexpected(*r.error);
    // An answer with neither result nor error is reported to the caller as an error.
    if (!r.has_result)
      return base::Errorf("decode {} answer from {}: the answer has no result", method, name_);
    return std::move(r.result);
  }
  // A deadline that ends the server also closes its output: the deadline is
  // the cause then, not the closing.
  if (slot->closed && !ctx.Done()) {
    std::lock_guard guard(mu_);
    return base::Errorf("mcp server {} stopped responding: {}", name_,
                        read_err_ ? read_err_->message() : std::string("server closed its output"));
  }
  // The slot's lock is dropped before forget takes mu_, so the two are never held together here.
  lock.unlock();
  forget();
  // Once forgotten, a late answer with this id finds no entry in Dispatch and is dropped.
  return base::Unexpected(*ctx.Err());
}

base::Status Client::Notify(std::string_view method, const base::Json& params) {
  std::string line =
      fmt::format(R"({{"jsonrpc":"2.0","method":{},"params":{}}})",
                  base::ToJSON(base::Json(method), -1), base::ToJSON(base::SortKeys(params), -1));
  if (debug_) debug_(fmt::format("[{}] \u2192 {}", name_, Truncate(line, kDebugNotify)));
  return WriteLine(line);
}

base::Status Client::WriteLine(std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  // write_mu_ keeps lines from concurrent calls from interleaving and keeps Close from resetting
  // the pipe in the middle of a write.
  std::lock_guard lock(write_mu_);
  if (!stdin_.valid()) return base::Fail("the server's input is closed");
  return base::FdSink(stdin_.get(), "server input").Write(data);
}

void Client::ReadLoop() {
  base::LineReader reader(stdout_.get(), "server output", kMaxLine);
  base::Error why("server closed its output");
  for (;;) {
    auto line = reader.Next(*io_ctx_);
    if (!line) {
      why = line.error();
      break;
    }
    // An empty line value marks the end of output, and why keeps its default reason then.
    if (!*line) break;
    Dispatch(**line);
  }
  // A server still writing (the rest of an overlong line) gets a broken
  // pipe instead of blocking for good.
  stdout_.reset();
  std::map<int64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(mu_);
    // read_err_ is set under mu_ before any slot is marked closed, so a woken Request can read the
    // reason.
    read_err_ = why;
    // Swapping takes every waiting slot out of pending_ at once, leaving the map empty.
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) {
    std::lock_guard lock(slot->mu);
    slot->closed = true;
    slot->cv.notify_all();
  }
  std::lock_guard lock(io_mu_);
  --io_running_;
  io_cv_.notify_all();
}

void Client::Dispatch(std::string_view raw) {
  // Blank lines, and lines that do not parse as a JSON object, are dropped silently.
  std::string_view line = base::TrimSpace(raw);
  if (line.empty()) return;
  if (debug_) debug_(fmt::format("[{}] \u2190 {}", name_, Truncate(line, kDebugRequest)));
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return;
  const base::Json& msg = *parsed;
  // Notifications and the server's own requests carry a method; they are
  // never answers, whatever identifier they carry.
  if (msg.contains("method")) return;
  auto id_it = msg.find("id");
  // Only integer ids can match, since Request issues only integers; JsonInt64 drops one that does
  // not fit.
  if (id_it == msg.end() || !id_it->is_number_integer()) return;
  auto id = base::JsonInt64(*id_it);
  if (!id) return;

  Reply reply;
  // A result member counts even when it is null.
  if (auto r = msg.find("result"); r != msg.end()) {
    reply.has_result = true;
    reply.result = *r;
  }
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    // An error member that is not {code, message} makes the line unreadable.
    if (!e->is_object()) return;
    int64_t code = 0;
    std::string message;
    // A missing or null code becomes 0. {"code": -32601, "message": "no such method"} gives "mcp
    // error -32601: no such method".
    if (auto c = e->find("code"); c != e->end() && !c->is_null()) {
      if (!c->is_number_integer()) return;
      code = c->get<int64_t>();
    }
    // A message that is not a string drops the line; a missing one leaves it empty.
    if (!ReadString(*e, "message", &message)) return;
    reply.error = base::Error(fmt::format("mcp error {}: {}", code, message));
  }

  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;  // a call that has given up
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // The reply is stored under the slot's lock, so the waiting Request sees it together with the
  // wakeup.
  std::lock_guard lock(slot->mu);
  slot->reply = std::move(reply);
  slot->cv.notify_all();
}

void Client::DrainStderr() {
  char buf[16 << 10];
  for (;;) {
    auto got = base::ReadSome(*io_ctx_, stderr_.get(), buf, sizeof buf, "server error output");
    if (!got || *got == 0) break;
    std::lock_guard lock(stderr_mu_);
    stderr_tail_.append(buf, *got);
    // Only the newest bytes are kept: after 16 KiB are appended to a full 64 KiB tail, the oldest
    // 16 KiB are erased.
    if (stderr_tail_.size() > kStderrKeep) stderr_tail_.erase(0, stderr_tail_.size() - kStderrKeep);
  }
  std::lock_guard lock(io_mu_);
  --io_running_;
  io_cv_.notify_all();
}

std::string Client::StderrText() {
  std::lock_guard lock(stderr_mu_);
  return stderr_tail_;
}

// Only the first call does any work; later ones return at once. It closes the input, waits up to
// three seconds for the server to exit before killing it, gives the I/O threads a second to finish
// before cancelling their context, then joins both threads.
void Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    // A well-behaved server exits at the end of its input.
    std::lock_guard lock(write_mu_);
    stdin_.reset();
  }
  // From here on, cancelling the caller's context no longer kills the server.
  kill_on_cancel_.Reset();
  if (child_.running() && !child_.WaitFor(3000ms)) {
    child_.Kill();
    (void)child_.Wait();
  }
  if (io_ctx_) {
    // The pipes end with the server; a descendant that keeps them open is
    // not waited for long.
    std::unique_lock lock(io_mu_);
    if (!io_cv_.wait_for(lock, 1s, [&] { return io_running_ == 0; })) io_ctx_->Cancel();
  }
  if (reader_.joinable()) reader_.join();
  if (drain_.joinable()) drain_.join();
}

}  // namespace kelto::mcp
