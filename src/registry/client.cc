/*
 * Talks to one repository of a container registry over its /v2/ HTTP API: checking, fetching,
 * mounting and pushing blobs, and resolving, fetching and pushing manifests. Each registry request
 * is described by a Call and goes through Send, which adds an Authorization header from
 * AuthHeader, answers at most one 401 challenge from the registry's own origin through
 * Authenticate, and sends idempotent calls again after transport errors or 429/502/503/504. Bearer
 * tokens (keyed by scope) and the basic-credential flag are state shared by all calls, guarded by
 * mu_. An upload is a POST (StartUpload) whose Location the PATCH chunks and the closing PUT
 * follow in turn. Open streams a Fetch run on its own thread through BlobReader's bounded buffer.
 */
#include "registry/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace kelto::registry {
namespace {

// Redirects a call with `follow` may take; SendOnce gives every other call 0.
constexpr int kMaxRedirects = 10;

// Case-insensitive comparison by lowercasing both sides; header names are compared this way.
bool EqualFold(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

// `location` of an answer to a request for `url`, resolved against it.
base::Result<std::string> ResolveLocation(std::string_view url, std::string_view location) {
  // On failure the error quotes the request's address through http::Redact and the location as the
  // registry gave it.
  auto resolved = http::ResolveURL(url, location);
  if (!resolved)
    return base::Errorf("{}: invalid location {}", base::Quote(http::Redact(url)),
                        base::Quote(location));
  return *resolved;
}

// Joins with '?' when the address has none yet, else with '&': "…/uploads/u" becomes
// "…/uploads/u?digest=…", "…/uploads/u?_state=s" becomes "…/uploads/u?_state=s&digest=…".
std::string AddQuery(const std::string& url, std::string_view param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(param);
}

// Too many requests and the three gateway failures; Send returns any other status as it is.
bool Retryable(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Drops every header of that name in any letter case, so the caller's own Authorization never
// travels beside SendOnce's.
void RemoveHeader(http::Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// `size` bytes of a source from `offset`: one chunk of an upload. Sending
// it again (after an authentication challenge) starts it over, which needs
// a source that can rewind; a first send reads on from where the source is.
class Section : public base::RewindableSource {
 public:
  // `left_` equal to `size_` marks a section nothing has been read from yet, which Rewind relies
  // on.
  Section(base::Source& in, uint64_t offset, uint64_t size)
      : in_(in), offset_(offset), size_(size), left_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // After `size` bytes the section ends even when `in` holds more.
    if (left_ == 0) return size_t{0};
    KELTO_TRY_ASSIGN(size_t got, in_.Read(buf, std::min<uint64_t>(n, left_)));
    // A source that ends before `size` bytes is an error rather than a short chunk.
    if (got == 0) return base::Unexpected(base::UnexpectedEOF());
    left_ -= got;
    return got;
  }
  base::Status Rewind() override {
    // Nothing read yet: the source still stands where this section begins, so there is nothing to
    // undo (the first send of every chunk takes this path).
    if (left_ == size_) return {};
    // A second send rewinds the whole source to its start and skips `offset` bytes; for a chunk at
    // offset 8388608 exactly that many must be skipped, else the source was too short.
    auto* again = dynamic_cast<base::RewindableSource*>(&in_);
    if (again == nullptr) return base::Fail("upload: the blob cannot be sent a second time");
    KELTO_TRY(again->Rewind());
    KELTO_TRY_ASSIGN(uint64_t skipped, again->Skip(offset_));
    if (skipped != offset_) return base::Unexpected(base::UnexpectedEOF());
    left_ = size_;
    return {};
  }
  std::optional<uint64_t> Size() const override { return size_; }

 private:
  base::Source& in_;
  uint64_t offset_;
  uint64_t size_;
  uint64_t left_;
};

// A blob GET read as a stream: the transfer runs on a thread of its own and
// hands its bytes over through a bounded buffer.
class BlobReader : public base::Source {
 public:
  // `ctx_` is a cancellable child of `ctx`, so the destructor can stop the transfer without
  // cancelling the caller's context. `repo` is held by reference and must outlive the reader.
  BlobReader(const base::Context& ctx, Repository& repo, base::Digest digest, int64_t size)
      : ctx_(ctx.WithCancel()) {
    thread_ = std::thread([this, &repo, digest = std::move(digest), size] {
      Feed sink(*this);
      base::Status st = repo.Fetch(*ctx_, digest, size, sink);
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      // A failure after the reader was closed is the closing's own doing and is not kept; Read
      // reports a kept error only once the buffer is drained.
      if (!st && !closed_) error_ = st.error();
      cv_.notify_all();
    });
  }
  // The order matters: `closed_` wakes a Feed waiting for room so it fails at once, the cancel
  // stops a transfer blocked on the network, and only then can the join return.
  ~BlobReader() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    ctx_->Cancel();
    thread_.join();
  }

  // Blocks until bytes are buffered or the transfer has ended; buffered bytes are always handed
  // out before the end (0) or the transfer's error.
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !buffer_.empty() || done_; });
    if (buffer_.empty()) {
      if (error_) return base::Unexpected(*error_);
      return size_t{0};
    }
    // Bytes before `pos_` are already consumed but stay in `buffer_` until all of it is read, so
    // they still count against the Feed's limit.
    size_t take = std::min(n, buffer_.size() - pos_);
    std::memcpy(buf, buffer_.data() + pos_, take);
    pos_ += take;
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    // Wakes a Feed waiting for the buffer to drop below its limit.
    cv_.notify_all();
    return take;
  }

 private:
  // 4 << 20 = 4194304 bytes (4 MiB): a Feed waits while the buffer holds at least this much, but
  // appends a whole write once below it, so the buffer can pass the limit by one write.
  static constexpr size_t kBufferBytes = 4 << 20;

  class Feed : public base::Sink {
   public:
    explicit Feed(BlobReader& r) : r_(r) {}
    base::Status Write(std::string_view data) override {
      std::unique_lock<std::mutex> lock(r_.mu_);
      r_.cv_.wait(lock, [&] { return r_.closed_ || r_.buffer_.size() < kBufferBytes; });
      // Cancelled so that Fetch stops and the thread can end for the destructor's join.
      if (r_.closed_) return base::Fail("blob reader closed", base::Code::kCancelled);
      r_.buffer_.append(data);
      r_.cv_.notify_all();
      return {};
    }

   private:
    BlobReader& r_;
  };

  base::ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  size_t pos_ = 0;
  bool done_ = false;
  bool closed_ = false;
  std::optional<base::Error> error_;
  std::thread thread_;
};

// Checks a digest a registry answered with.
base::Result<base::Digest> AnsweredDigest(std::string_view text) {
  // A text that is not a digest becomes a kInvalid error quoting it.
  auto d = base::Digest::Parse(text);
  if (!d)
    return base::Errorf(base::Code::kInvalid, "registry answered an invalid digest {}",
                        base::Quote(text));
  return d;
}

// Process-wide defaults, read and set only under `limits_mu`; readers get a copy.
std::mutex limits_mu;
Limits default_limits;

// A request's own limits from the repository's.
void ApplyLimits(const Limits& limits, http::Request& req) {
  // Applied to every registry request and to the token request alike.
  req.connect_timeout = limits.connect;
  req.head_timeout = limits.first_byte;
  req.idle_timeout = limits.idle;
}

}  // namespace

Limits DefaultLimits() {
  std::lock_guard<std::mutex> lock(limits_mu);
  return default_limits;
}

void SetDefaultLimitsForTesting(const Limits& limits) {
  std::lock_guard<std::mutex> lock(limits_mu);
  default_limits = limits;
}

// One registry request and how Send treats it; `req` is copied on each send, so attempts never
// change it.
struct Repository::Call {
  http::Request req;
  // Key of `tokens_` and the scope Authenticate asks the token service for, such as
  // "repository:team/app:pull".
  std::string scope;
  // Only idempotent calls are sent again after a failure.
  bool idempotent = false;
  bool follow = false;         // follow redirects here (GET and HEAD)
  base::Sink* sink = nullptr;  // where a 2xx body is streamed
  uint64_t streamed = 0;       // bytes streamed so far
};

Challenge ParseChallenge(std::string_view header) {
  Challenge c;
  header = base::TrimSpace(header);
  size_t sp = header.find(' ');
  c.scheme = base::ToLower(header.substr(0, sp));
  // A bare scheme such as "Basic" has no parameters.
  if (sp == std::string_view::npos) return c;
  std::string_view rest = header.substr(sp + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) ++i;
    size_t eq = rest.find('=', i);
    // A piece without '=' ends the parsing; the pairs read before it are kept.
    if (eq == std::string_view::npos) break;
    std::string name = base::ToLower(base::TrimSpace(rest.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        // A backslash takes the next character as it is, so \" stays inside the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i++]);
      }
      // Steps over the closing quote; with an unterminated quote `i` passes the end and the loop
      // stops.
      ++i;  // closing quote
    } else {
      size_t end = rest.find(',', i);
      value = std::string(base::TrimSpace(rest.substr(i, end - i)));
      // An unquoted value runs to the next comma or the end, trimmed.
      i = end == std::string_view::npos ? rest.size() : end;
    }
    // A repeated name keeps its last value.
    c.params[name] = value;
  }
  return c;
}

// For a 404 whose body holds {"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]}
// the text ends "response status code 404: manifest_unknown: manifest unknown" and the code is
// kNotFound; without usable entries the HTTP reason phrase is used.
base::Error StatusError(std::string_view method, std::string_view url, const http::Response& resp) {
  std::vector<std::string> details;
  if (auto doc = base::ParseJSON(resp.body); doc && doc->is_object()) {
    auto errs = doc->find("errors");
    if (errs != doc->end() && errs->is_array()) {
      for (const auto& e : *errs) {
        if (!e.is_object()) continue;
        // A field of another kind counts as absent: a registry's error body
        // never makes the error itself fail.
        std::string code, msg;
        (void)base::ReadJsonString(e, "code", &code);
        (void)base::ReadJsonString(e, "message", &msg);
        if (code.empty() && msg.empty()) continue;
        details.push_back(code.empty() ? msg
                                       : base::ToLower(code) + (msg.empty() ? "" : ": " + msg));
      }
    }
  }
  std::string why = details.empty() ? resp.reason : base::Join(details, "; ");
  std::string text = fmt::format("{} {}: response status code {}", method,
                                 base::Quote(http::Redact(url)), resp.status);
  if (!why.empty()) text += ": " + why;
  base::Code code = resp.status == 404                         ? base::Code::kNotFound
                    : resp.status == 401 || resp.status == 403 ? base::Code::kPermission
                                                               : base::Code::kUnknown;
  return base::Error(std::move(text), code);
}

Repository::Repository(Reference ref, Options options)
    : ref_(std::move(ref)),
      opt_(std::move(options)),
      client_(opt_.client != nullptr ? *opt_.client : http::Default()) {
  std::string host = ref_.registry;
  // Docker Hub's short name stands for its registry endpoint.
  if (host == "docker.io") host = "registry-1.docker.io";
  origin_ = (opt_.plain_http ? "http://" : "https://") + host;
}

Repository::~Repository() = default;

// Repository "team/app" and path "/blobs/sha256:…" give origin + "/v2/team/app/blobs/sha256:…".
std::string Repository::URL(std::string_view path) const {
  return origin_ + "/v2/" + ref_.repository + std::string(path);
}

// Tried in order: a token of exactly this scope, for a pull scope a token of the same scope with
// push, the basic credential once a challenge asked for it, else "" (no header).
std::string Repository::AuthHeader(const std::string& scope) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = tokens_.find(scope); it != tokens_.end()) return "Bearer " + it->second;
  // A token that may push may also pull.
  if (scope.ends_with(":pull")) {
    if (auto it = tokens_.find(scope + ",push"); it != tokens_.end()) return "Bearer " + it->second;
  }
  if (basic_)
    return "Basic " + base::Base64Encode(opt_.credential.username + ":" + opt_.credential.password);
  return "";
}

// Returns true when the call should be sent again with the new credential, false when the 401
// stands as the answer.
base::Result<bool> Repository::Authenticate(const base::Context& ctx, const http::Response& resp,
                                            const std::string& scope) {
  Challenge ch = ParseChallenge(resp.Header("WWW-Authenticate"));
  if (ch.scheme == "basic") {
    // Without a credential the refusal itself is the answer.
    if (opt_.credential.Empty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    basic_ = true;
    return true;
  }
  if (ch.scheme != "bearer") {
    return base::Errorf(base::Code::kPermission, "{}: unsupported authentication scheme {}",
                        ref_.registry, base::Quote(ch.scheme));
  }
  // An absent realm reads as "", which is refused by one of the two checks below.
  const std::string& realm = ch.params["realm"];
  auto realm_url = http::ParseURL(realm);
  if (!realm_url || (realm_url->scheme != "http" && realm_url->scheme != "https"))
    return base::Errorf(base::Code::kInvalid, "{}: invalid token realm {}", ref_.registry,
                        base::Quote(realm));
  // Plain http is accepted only for a loopback host.
  if (realm_url->scheme != "https" && !http::IsLoopbackHost(realm_url->host)) {
    return base::Errorf(base::Code::kPermission,
                        "refusing to fetch a registry token from {}: not https",
                        base::Quote(realm));
  }
  std::string url = realm;
  if (auto s = ch.params.find("service"); s != ch.params.end())
    url = AddQuery(url, "service=" + base::QueryEscape(s->second));
  // The call's scopes plus those the challenge names that are not already listed, one scope=
  // parameter each; "a:pull" with a challenge scope "a:pull b:pull" gives two.
  std::vector<std::string> scopes = base::Split(scope, " ");
  if (auto s = ch.params.find("scope"); s != ch.params.end()) {
    for (const std::string& extra : base::Split(s->second, " "))
      if (std::find(scopes.begin(), scopes.end(), extra) == scopes.end()) scopes.push_back(extra);
  }
  for (const std::string& s : scopes)
    if (!s.empty()) url = AddQuery(url, "scope=" + base::QueryEscape(s));
  http::Request req;
  req.url = url;
  if (!opt_.credential.Empty()) {
    req.headers.emplace_back(
        "Authorization",
        "Basic " + base::Base64Encode(opt_.credential.username + ":" + opt_.credential.password));
  }
  // Caps the token answer at 1 MiB (1048576 bytes).
  req.max_body = 1 << 20;
  ApplyLimits(opt_.limits, req);
  // The password goes to the token service's own address only.
  req.credential_scope = http::CredentialScope::kFirstOrigin;
  KELTO_TRY_ASSIGN(http::Response answer, client_.Do(ctx, req));
  if (!answer.OK()) return base::Unexpected(StatusError("GET", realm, answer));
  auto doc = base::ParseJSON(answer.body);
  std::string token;
  if (doc && doc->is_object()) {
    (void)base::ReadJsonString(*doc, "token", &token);
    // `access_token` is read only when `token` is absent, empty or not a string.
    if (token.empty()) (void)base::ReadJsonString(*doc, "access_token", &token);
  }
  if (token.empty())
    return base::Errorf(base::Code::kPermission, "{}: the token service answered no token",
                        base::Quote(realm));
  std::lock_guard<std::mutex> lock(mu_);
  // Stored under the call's scope, not the challenge's extra ones, replacing any earlier token.
  tokens_[scope] = std::move(token);
  return true;
}

base::Result<http::Response> Repository::SendOnce(const base::Context& ctx, Call& call,
                                                  const std::string& auth) {
  // The removal and the header below act on this copy only.
  http::Request req = call.req;
  RemoveHeader(req.headers, "Authorization");
  // The credential stays with the registry: neither an upload address the
  // registry names on another host nor a redirect elsewhere gets it.
  if (!auth.empty() && http::SameOrigin(req.url, origin_))
    req.headers.emplace_back("Authorization", auth);
  // Redirects are followed only for calls marked `follow`; others see the 3xx answer.
  req.max_redirects = call.follow ? kMaxRedirects : 0;
  req.credential_scope = http::CredentialScope::kFirstOrigin;
  ApplyLimits(opt_.limits, req);
  // Without a sink the body is kept in the response; with one it is streamed, and the count tells
  // Send that bytes have gone out.
  if (call.sink == nullptr) return client_.Do(ctx, req);
  class Counting : public base::Sink {
   public:
    Counting(base::Sink& out, uint64_t& n) : out_(out), n_(n) {}
    base::Status Write(std::string_view d) override {
      KELTO_TRY(out_.Write(d));
      // Counted only after `out` accepted the bytes.
      n_ += d.size();
      return {};
    }

   private:
    base::Sink& out_;
    uint64_t& n_;
  } counting(*call.sink, call.streamed);
  return client_.Stream(ctx, req, nullptr, counting);
}

// Loops until an answer is returned: one challenge answered at most, and retries within
// `opt_.attempts` attempts.
base::Result<http::Response> Repository::Send(const base::Context& ctx, Call& call) {
  bool answered_challenge = false;
  int attempt = 1;
  for (;;) {
    // Every send starts the body over, the first included, which a Section turns into a no-op.
    if (call.req.body_stream != nullptr) KELTO_TRY(call.req.body_stream->Rewind());
    auto resp = SendOnce(ctx, call, AuthHeader(call.scope));
    // Only the registry's own challenge is answered: another host that a
    // redirect or an upload address leads to never gets the registry's
    // credential.
    if (resp && resp->status == 401 && !answered_challenge &&
        http::SameOrigin(resp->url, origin_)) {
      answered_challenge = true;
      // An Authenticate error ends the call; `answered_challenge` makes a second 401 the call's
      // answer.
      KELTO_TRY_ASSIGN(bool again, Authenticate(ctx, *resp, call.scope));
      if (again) continue;
      return resp;
    }
    // A registry that stalled past a limit has had its time.
    bool stalled = !resp && resp.error().Is(base::Code::kDeadline);
    // No retry once any byte reached the sink, since the sink cannot take those bytes back.
    bool again = call.idempotent && call.streamed == 0 && attempt < opt_.attempts && !ctx.Done() &&
                 !stalled && (!resp || Retryable(resp->status));
    if (!again) return resp;
    // Waits double: with a backoff of 200 ms, 200, 400 and 800 ms after attempts 1 to 3. A
    // Retry-After of up to 10 seconds can lengthen a wait; larger or unparsable values are
    // ignored.
    std::chrono::milliseconds wait = opt_.backoff * (1 << (attempt - 1));
    if (resp) {
      if (auto after = base::ParseUint(resp->Header("Retry-After")); after && *after <= 10)
        wait = std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(*after));
    }
    // A context ended during the wait ends the call with its error.
    if (ctx.WaitFor(wait)) return base::Unexpected(*ctx.Err());
    ++attempt;
  }
}

// A 404 means absent; so does a known length that differs from a known `size` (a negative `size`
// skips that check).
base::Result<bool> Repository::Exists(const base::Context& ctx, const base::Digest& digest,
                                      int64_t size) {
  Call call;
  call.req.method = "HEAD";
  call.req.url = URL("/blobs/" + digest.str());
  call.scope = "repository:" + ref_.repository + ":pull";
  call.idempotent = true;
  call.follow = true;
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  if (resp.status == 404) return false;
  if (!resp.OK()) return base::Unexpected(StatusError("HEAD", call.req.url, resp));
  if (size >= 0 && resp.content_length >= 0 && resp.content_length != size) return false;
  return true;
}

// Bytes past `size` fail through the limit; 900 of an expected 1000 fail with "got 900 bytes,
// expected 1000".
base::Status Repository::Fetch(const base::Context& ctx, const base::Digest& digest, int64_t size,
                               base::Sink& out) {
  std::string what = "blob " + digest.str();
  const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  base::LimitedSink limited(
      out, expected,
      base::Error(fmt::format("{}: more than the {} bytes expected", what, expected),
                  base::Code::kInvalid));
  Call call;
  call.req.url = URL("/blobs/" + digest.str());
  call.scope = "repository:" + ref_.repository + ":pull";
  call.idempotent = true;
  call.follow = true;
  call.sink = &limited;
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  if (!resp.OK()) return base::Unexpected(StatusError("GET", call.req.url, resp));
  if (limited.written() != static_cast<uint64_t>(size)) {
    return base::Errorf(base::Code::kInvalid, "{}: got {} bytes, expected {}", what,
                        limited.written(), size);
  }
  return {};
}

// `status` is set for every answer, before it is checked. A 201 means the blob needs no upload and
// yields ""; a 202 yields the upload address, resolved against the request.
base::Result<std::string> Repository::StartUpload(const base::Context& ctx, std::string_view query,
                                                  int* status) {
  Call call;
  call.req.method = "POST";
  call.req.url = URL("/blobs/uploads/" + std::string(query));
  call.scope = "repository:" + ref_.repository + ":pull,push";
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  *status = resp.status;
  if (resp.status == 201) return std::string();
  if (resp.status != 202 || resp.Header("Location").empty())
    return base::Unexpected(StatusError("POST", call.req.url, resp));
  return ResolveLocation(call.req.url, resp.Header("Location"));
}

// True when the registry mounted the blob from the other repository (201); otherwise the upload it
// opened is cancelled with a DELETE whose outcome is ignored.
base::Result<bool> Repository::Mount(const base::Context& ctx, const base::Digest& digest,
                                     std::string_view from_repository) {
  int status = 0;
  KELTO_TRY_ASSIGN(std::string location,
                   StartUpload(ctx,
                               "?mount=" + base::QueryEscape(digest.str()) +
                                   "&from=" + base::QueryEscape(from_repository),
                               &status));
  if (status == 201) return true;
  // Not mounted: the registry opened an upload instead, which is not used.
  Call cancel;
  cancel.req.method = "DELETE";
  cancel.req.url = location;
  cancel.scope = "repository:" + ref_.repository + ":pull,push";
  (void)Send(ctx, cancel);
  return false;
}

// The reader holds a reference to this Repository, which must outlive it.
std::unique_ptr<base::Source> Repository::Open(const base::Context& ctx, const base::Digest& digest,
                                               int64_t size) {
  return std::make_unique<BlobReader>(ctx, *this, digest, size);
}

// A 201 to the opening POST ends the push with nothing sent. Larger than a positive `chunk_size`,
// the blob goes in PATCH chunks, each to the address the previous answer named, then a PUT with
// the digest.
base::Status Repository::Push(const base::Context& ctx, const base::Digest& digest, int64_t size,
                              base::Source& in) {
  int status = 0;
  KELTO_TRY_ASSIGN(std::string location, StartUpload(ctx, "", &status));
  if (status == 201) return {};
  const std::string scope = "repository:" + ref_.repository + ":pull,push";
  if (opt_.chunk_size > 0 && size > opt_.chunk_size) {
    // Size 10 with chunks of 4 sends ranges 0-3, 4-7 and 8-9.
    for (int64_t offset = 0; offset < size; offset += opt_.chunk_size) {
      int64_t n = std::min<int64_t>(opt_.chunk_size, size - offset);
      // Chunks read `in` in order from where the last one ended; only a resend rewinds and skips
      // to the offset.
      Section chunk(in, static_cast<uint64_t>(offset), static_cast<uint64_t>(n));
      Call call;
      call.req.method = "PATCH";
      call.req.url = location;
      call.req.headers = {{"Content-Type", "application/octet-stream"},
                          {"Content-Range", fmt::format("{}-{}", offset, offset + n - 1)}};
      call.req.body_stream = &chunk;
      call.scope = scope;
      KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
      if (resp.status != 202 || resp.Header("Location").empty())
        return base::Unexpected(StatusError("PATCH", location, resp));
      KELTO_TRY_ASSIGN(location, ResolveLocation(location, resp.Header("Location")));
    }
    Call done;
    done.req.method = "PUT";
    done.req.url = AddQuery(location, "digest=" + base::QueryEscape(digest.str()));
    done.scope = scope;
    KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, done));
    if (resp.status != 201) return base::Unexpected(StatusError("PUT", done.req.url, resp));
    return {};
  }
  // A single PUT carries the whole blob from where `in` stands.
  Section whole(in, 0, static_cast<uint64_t>(size));
  Call call;
  call.req.method = "PUT";
  call.req.url = AddQuery(location, "digest=" + base::QueryEscape(digest.str()));
  call.req.headers = {{"Content-Type", "application/octet-stream"}};
  call.req.body_stream = &whole;
  call.scope = scope;
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  if (resp.status != 201) return base::Unexpected(StatusError("PUT", call.req.url, resp));
  return {};
}

// Answers the digest the registry names, else the reference itself when it is a digest; the body
// is left empty and the size is the answer's Content-Length.
base::Result<Manifest> Repository::Resolve(const base::Context& ctx, std::string_view reference) {
  Call call;
  call.req.method = "HEAD";
  call.req.url = URL("/manifests/" + std::string(reference));
  call.req.headers = {{"Accept", std::string(kManifestAccept)}};
  call.scope = "repository:" + ref_.repository + ":pull";
  call.idempotent = true;
  call.follow = true;
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  if (!resp.OK()) return base::Unexpected(StatusError("HEAD", call.req.url, resp));
  std::string named = resp.Header("Docker-Content-Digest");
  if (named.empty()) {
    if (!reference.starts_with(base::Digest::kPrefix))
      return base::Errorf(base::Code::kInvalid, "manifest {}: the registry named no digest",
                          reference);
    named = std::string(reference);
  }
  KELTO_TRY_ASSIGN(base::Digest digest, AnsweredDigest(named));
  std::string type = resp.Header("Content-Type");
  // "application/x; charset=utf-8" becomes "application/x".
  type = std::string(base::TrimSpace(type.substr(0, type.find(';'))));
  return Manifest{std::move(type), std::move(digest), {}, resp.content_length};
}

base::Result<Manifest> Repository::FetchManifest(const base::Context& ctx,
                                                 std::string_view reference, int64_t limit) {
  Call call;
  call.req.url = URL("/manifests/" + std::string(reference));
  call.req.headers = {{"Accept", std::string(kManifestAccept)}};
  // The client stops reading past `limit`; the size check below repeats it on the body received.
  call.req.max_body = static_cast<size_t>(limit);
  call.scope = "repository:" + ref_.repository + ":pull";
  call.idempotent = true;
  call.follow = true;
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  if (!resp.OK()) return base::Unexpected(StatusError("GET", call.req.url, resp));
  if (static_cast<int64_t>(resp.body.size()) > limit)
    return base::Errorf(base::Code::kInvalid, "manifest {}: larger than {} bytes", reference,
                        limit);
  // The content's own digest must equal both the one the registry names and, when the reference is
  // a digest, the reference.
  KELTO_TRY_ASSIGN(base::Digest digest, crypto::DigestOf(resp.body));
  std::string named = resp.Header("Docker-Content-Digest");
  if (!named.empty()) {
    KELTO_TRY_ASSIGN(base::Digest answered, AnsweredDigest(named));
    if (answered != digest) {
      return base::Errorf(base::Code::kInvalid,
                          "manifest {}: content is {} but the registry names {}", reference,
                          digest.str(), answered.str());
    }
  }
  if (reference.starts_with(base::Digest::kPrefix) && reference != digest.str()) {
    return base::Errorf(base::Code::kInvalid, "manifest {}: content does not match its digest ({})",
                        reference, digest.str());
  }
  std::string type = resp.Header("Content-Type");
  type = std::string(base::TrimSpace(type.substr(0, type.find(';'))));
  int64_t size = static_cast<int64_t>(resp.body.size());
  return Manifest{std::move(type), std::move(digest), std::move(resp.body), size};
}

base::Status Repository::PushManifest(const base::Context& ctx, std::string_view reference,
                                      std::string_view media_type, std::string_view bytes) {
  Call call;
  call.req.method = "PUT";
  call.req.url = URL("/manifests/" + std::string(reference));
  call.req.headers = {{"Content-Type", std::string(media_type)}};
  call.req.body = std::string(bytes);
  call.scope = "repository:" + ref_.repository + ":pull,push";
  // A PUT of the same bytes can be repeated, so it is retried like a read.
  call.idempotent = true;
  KELTO_TRY_ASSIGN(http::Response resp, Send(ctx, call));
  if (!resp.OK()) return base::Unexpected(StatusError("PUT", call.req.url, resp));
  std::string named = resp.Header("Docker-Content-Digest");
  if (!named.empty()) {
    KELTO_TRY_ASSIGN(base::Digest answered, AnsweredDigest(named));
    // A digest the registry names must be the digest of the bytes sent.
    KELTO_TRY_ASSIGN(base::Digest mine, crypto::DigestOf(bytes));
    if (answered != mine) {
      return base::Errorf(base::Code::kInvalid, "manifest {}: the registry stored {} for {}",
                          reference, answered.str(), mine.str());
    }
  }
  return {};
}

}  // namespace kelto::registry
