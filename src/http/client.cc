/*
 * Sends HTTP requests through libcurl and follows redirects itself, one hop at a time, so that
 * each new address is checked before anything is sent to it. Client::Impl keeps a pool of easy
 * handles. Run builds a Hop for each address, points libcurl's header, write, read, seek and
 * progress callbacks at it, performs the transfer and turns the flags those callbacks set into
 * errors. The public calls differ only in the HeadFn they pass, which picks per answer whether the
 * body is buffered, streamed to a sink or dropped. URL parsing, origin and credential rules,
 * redaction and the background load of the shared client sit beside it.
 */
#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "http/curl_api.h"
#include "platform/listen.h"

namespace kelto::http {

namespace {

using Clock = std::chrono::steady_clock;

// Receive buffer size; it is also the limit at which an upload gets the larger upload buffer
// below.
constexpr long kBufferSize = 256 * 1024;
// A large upload buffer: a large body goes out in few reads and sends, and
// is still read a piece of at most 1 MiB at a time.
constexpr long kUploadBufferSize = 1024 * 1024;

// Compares ASCII letters without case; other bytes must match exactly, and strings of different
// lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// 304 is not listed, so a Not Modified answer is always the result and never another hop.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get", "Head", "Post": the method as it starts a transport error.
std::string MethodWord(std::string_view method) {
  // "POST" becomes "post" and then "Post"; the first character is shifted as if it were a
  // lowercase letter.
  std::string m = base::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// Whether credentials of the first request may go along to `dst`: the same
// host and port or a host below it, reached over https or on loopback.
bool MayCarryCredentials(const UrlParts& first, const UrlParts& dst) {
  if (dst.scheme != "https" && !IsLoopbackHost(dst.host)) return false;
  if (dst.port != first.port) return false;
  if (dst.host == first.host) return true;
  return dst.host.size() > first.host.size() && dst.host.ends_with(first.host) &&
         dst.host[dst.host.size() - first.host.size() - 1] == '.';
}

// Only these two header names are withheld from hops that may not carry credentials.
bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Cookie");
}

// One exchange with one address: the state the libcurl callbacks share.
struct Hop {
  const base::Context* ctx = nullptr;
  const HeadFn* on_head = nullptr;
  base::Sink* body = nullptr;                // where a streamed answer goes
  base::RewindableSource* upload = nullptr;  // a streamed request body
  bool may_redirect = false;                 // a redirect answer is another hop, not the result
  // Limit for a buffered body; with 0, any body byte fails the transfer.
  size_t max_body = 0;
  // Lets ProgressCallback ask libcurl for the time the request began to go out.
  CURL* handle = nullptr;
  Clock::time_point started;                  // when the transfer began
  std::chrono::milliseconds head_timeout{0};  // for the answer's head, once the request is out
  bool head_timed_out = false;
  std::chrono::milliseconds idle_timeout{0};  // for each stretch of the body without a byte
  curl_off_t body_seen = 0;                   // body bytes when the last one came
  Clock::time_point body_moved;               // when that was
  bool idle_timed_out = false;
  curl_off_t sent_seen = -1;     // request body bytes sent when the last one went
  Clock::time_point sent_moved;  // when that was
  bool send_timed_out = false;   // the server stopped taking the request body

  // Rebuilt from each status line, so it holds the head of the last answer only.
  Response resp;
  // Used only when ReasonPhrase knows no phrase for the status.
  std::string server_reason;
  // Set by FinishHead; keeps the head from being finished twice and starts the idle clock.
  bool head_done = false;
  bool redirect = false;
  // Chosen once per answer by FinishHead; decides where WriteCallback puts body bytes.
  enum class Sink { kDiscard, kBuffer, kStream } sink = Sink::kBuffer;
  // Checked first after the transfer, ahead of every timeout and libcurl error.
  std::optional<base::Error> failure;  // a callback's own error
  bool cancelled = false;
};

// Each status line starts a new head and drops whatever an earlier interim answer set. For
// "HTTP/1.1 404 Not Found", rest is "404 Not Found", the code "404" and the reason "Not Found".
// For "HTTP/2 200" rest is only "200", so no reason is kept. Without a space the status stays 0.
void ParseStatusLine(Hop* hop, std::string_view line) {
  // "HTTP/1.1 404 Not Found" or "HTTP/2 200"
  hop->resp = Response{};
  hop->server_reason.clear();
  hop->head_done = false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  std::string_view code = rest.substr(0, std::min<size_t>(3, rest.size()));
  if (auto n = base::ParseInt(code)) hop->resp.status = static_cast<int>(*n);
  // Offset 4 skips the three digits and the space after them.
  if (rest.size() > 4) hop->server_reason = std::string(base::TrimSpace(rest.substr(4)));
}

// Called once per answer, either at the blank line after the head or at the first body byte. It
// returns false only when on_head fails; the callbacks then return 0 so that libcurl aborts the
// transfer.
bool FinishHead(Hop* hop) {
  hop->head_done = true;
  Response& r = hop->resp;
  // The fixed phrase wins over the server's text, so "200 Okay" is reported as "200 OK".
  r.reason = ReasonPhrase(r.status);
  if (r.reason.empty()) r.reason = hop->server_reason;
  // A negative or unparsable Content-Length leaves content_length as it was.
  if (auto n = base::ParseInt(base::TrimSpace(r.Header("Content-Length"))); n && *n >= 0)
    r.content_length = *n;
  // A redirect is decided before on_head runs, so on_head never sees an answer that will be
  // followed, and its body is dropped.
  if (hop->may_redirect && IsRedirectStatus(r.status) && !r.Header("Location").empty()) {
    hop->redirect = true;
    hop->sink = Hop::Sink::kDiscard;
    return true;
  }
  if (hop->on_head != nullptr && *hop->on_head) {
    auto mode = (*hop->on_head)(r);
    if (!mode) {
      hop->failure = mode.error();
      return false;
    }
    switch (*mode) {
      case BodyMode::kStream:
        hop->sink = Hop::Sink::kStream;
        break;
      case BodyMode::kBuffer:
        hop->sink = Hop::Sink::kBuffer;
        break;
      case BodyMode::kDiscard:
        hop->sink = Hop::Sink::kDiscard;
        break;
    }
  } else {
    // Without an on_head, as in Do, every body is buffered.
    hop->sink = Hop::Sink::kBuffer;
  }
  return true;
}

// libcurl's sockets, opened close-on-exec: no program this process starts
// holds a connection of it.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  // CURL_SOCKET_BAD makes libcurl treat the connect as failed.
  int fd = platform::NewSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// libcurl hands over one header line at a time, with its line ending. Returning a count other than
// len aborts the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ParseStatusLine(hop, line);
    return len;
  }
  if (line.empty()) {
    // End of a header block; 1xx answers are followed by the real one.
    if (hop->resp.status >= 200 && !hop->head_done && !FinishHead(hop)) return 0;
    return len;
  }
  size_t colon = line.find(':');
  // Lines without a colon are ignored. Repeated names are all kept in arrival order; HeaderValue
  // returns the first of them.
  if (colon != std::string_view::npos) {
    hop->resp.headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                   std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// Returning less than len makes libcurl abort with a write error; that is how cancellation and
// every sink failure stop the transfer.
size_t WriteCallback(char* data, size_t size, size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  size_t len = size * n;
  if (hop->ctx->Done()) {
    hop->cancelled = true;
    return 0;
  }
  // If body bytes come before the blank line was seen, the head is finished here so that a sink is
  // chosen before the first byte is stored.
  if (!hop->head_done && !FinishHead(hop)) return 0;
  switch (hop->sink) {
    case Hop::Sink::kDiscard:
      // Counting dropped bytes as taken lets a redirect's body run out without ending the hop.
      return len;
    case Hop::Sink::kBuffer:
      // With max_body 1000, a body of 900 bytes and a chunk of 200 give 1100, which fails the
      // transfer before anything is appended.
      if (hop->resp.body.size() + len > hop->max_body) {
        hop->failure =
            base::Error("response body larger than " + std::to_string(hop->max_body) + " bytes",
                        base::Code::kInvalid);
        return 0;
      }
      hop->resp.body.append(data, len);
      return len;
    case Hop::Sink::kStream:
      // Only reached through an on_head that chose streaming, and Run is given a sink by each
      // public call that passes one.
      if (auto st = hop->body->Write(std::string_view(data, len)); !st) {
        hop->failure = st.error();
        return 0;
      }
      return len;
  }
  return len;
}

// Fills at most size * n bytes. A result of 0 tells libcurl the body has ended.
size_t ReadCallback(char* buf, size_t size, size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  if (hop->ctx->Done()) {
    hop->cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  auto got = hop->upload->Read(buf, size * n);
  if (!got) {
    hop->failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl asks to go back to the start when it must send the body again on
// its own (a connection that was closed under it, for one).
int SeekCallback(void* userp, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(userp);
  // Only a rewind to the start is possible; any other seek is refused.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto st = hop->upload->Rewind(); !st) {
    hop->failure = st.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this often, also while no bytes move, so it serves as the clock for the head and
// idle limits. A non-zero result aborts the transfer.
int ProgressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(userp);
  if (hop->ctx->Done()) {
    hop->cancelled = true;
    return 1;
  }
  auto now = Clock::now();
  // Once the head is in, each change in the received byte count restarts the idle clock. With a 30
  // s limit and a count that stops at 5000 at 10 s, the transfer is aborted at the first call
  // after 40 s.
  if (hop->idle_timeout.count() > 0 && hop->head_done) {
    if (hop->body_moved == Clock::time_point() || dlnow != hop->body_seen) {
      hop->body_seen = dlnow;
      hop->body_moved = now;
    } else if (now - hop->body_moved > hop->idle_timeout) {
      hop->idle_timed_out = true;
      return 1;
    }
  }
  // The head timer matters only until the head arrives. The upload check below also runs when only
  // the idle limit is set.
  if (hop->head_done || (hop->head_timeout.count() == 0 && hop->idle_timeout.count() == 0))
    return 0;
  // libcurl gives the time from the start until the request began to go out
  // (0 while it is still connecting).
  curl_off_t pretransfer_us = 0;
  curlapi::easy_getinfo(hop->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  // 0 means the request has not begun to go out, so no head wait has started.
  if (pretransfer_us <= 0) return 0;
  Clock::time_point sent = hop->started + std::chrono::microseconds(pretransfer_us);
  if (hop->upload != nullptr) {
    // A request body: each stretch in which the server takes none of it
    // counts against the idle limit, and the wait for the answer begins
    // once the last byte went.
    if (hop->sent_seen < 0 || ulnow != hop->sent_seen) {
      // sent_seen starts at -1, so the first call always records a time.
      hop->sent_seen = ulnow;
      hop->sent_moved = now;
    }
    // The head wait runs from the later of the request going out and the last upload progress.
    // With a 10 s limit, a request out at 0.2 s and the last body byte sent at 3 s, the head must
    // arrive before 13 s.
    sent = std::max(sent, hop->sent_moved);
    // While a body of known size is still going out, only the send-idle limit applies. With an
    // unknown size (ultotal 0), the head timer runs at once.
    if (ultotal > 0 && ulnow < ultotal) {
      if (hop->idle_timeout.count() > 0 && now - hop->sent_moved > hop->idle_timeout) {
        hop->send_timed_out = true;
        return 1;
      }
      return 0;
    }
  }
  if (hop->head_timeout.count() > 0 && now - sent > hop->head_timeout) {
    hop->head_timed_out = true;
    return 1;
  }
  return 0;
}

// Client constructors on several threads still run libcurl's global init only once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curlapi::global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The first header whose name matches without case wins. An absent header and an empty one both
// give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

// 404 with "Not Found" gives "404 Not Found"; a status with no reason gives just the number, such
// as "599".
std::string Response::Status() const {
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + reason;
}

// Unlisted codes give "", and FinishHead then falls back to the server's own text.
std::string ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Parsed by libcurl's URL API. CURLU_NON_SUPPORT_SCHEME lets any scheme through, so Run can name
// the scheme it refuses. No result comes back when the handle cannot be made, the URL does not
// parse, or the scheme or host cannot be read.
std::optional<UrlParts> ParseURL(std::string_view url) {
  CURLU* u = curlapi::url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  std::string text(url);
  if (curlapi::url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    if (curlapi::url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curlapi::url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      UrlParts p;
      p.scheme = base::ToLower(scheme);
      p.host = base::ToLower(host);
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
        p.host = p.host.substr(1, p.host.size() - 2);
      if (curlapi::url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
        p.port = port;
      p.has_user_info = curlapi::url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
                        curlapi::url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
      // The raw authority is also checked for '@', so userinfo counts even when libcurl reports
      // neither a user nor a password part.
      if (size_t start = text.find("://"); start != std::string::npos) {
        std::string_view authority = std::string_view(text).substr(start + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos) p.has_user_info = true;
      }
      out = std::move(p);
    }
    curlapi::free(scheme);
    curlapi::free(host);
    curlapi::free(port);
    curlapi::free(user);
    curlapi::free(password);
  }
  curlapi::url_cleanup(u);
  return out;
}

// Exact comparison of the lowercased scheme and host and of the filled-in port.
bool SameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// An address that does not parse on either side is never the same origin.
bool SameOrigin(std::string_view a, std::string_view b) {
  auto pa = ParseURL(a);
  auto pb = ParseURL(b);
  return pa && pb && SameOrigin(*pa, *pb);
}

std::optional<std::string> ResolveURL(std::string_view base, std::string_view location) {
  CURLU* u = curlapi::url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string from(base), to(location);
  char* text = nullptr;
  if (curlapi::url_set(u, CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curlapi::url_set(u, CURLUPART_URL, to.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curlapi::url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = std::string(text);
  }
  curlapi::free(text);
  curlapi::url_cleanup(u);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  auto parts = base::Split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    auto n = base::ParseUint(p);
    if (!n || *n > 255) return false;
  }
  return true;
}

// Either address failing to parse gives false.
bool ForwardsCredentials(std::string_view first_url, std::string_view target_url) {
  auto first = ParseURL(std::string(first_url));
  auto target = ParseURL(std::string(target_url));
  return first && target && MayCarryCredentials(*first, *target);
}

std::string Redact(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  size_t at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + "********" +
         std::string(url.substr(auth_start + at));
}

// Pooled easy handles keep libcurl's connection cache, so a later request to the same host can
// reuse an open connection.
struct Client::Impl {
  std::mutex mu;
  std::vector<CURL*> idle;  // handles kept for their connection caches

  ~Impl() {
    for (CURL* h : idle) curlapi::easy_cleanup(h);
  }

  // The lock is dropped before easy_init, so making a handle never holds up other threads. The
  // result is null when libcurl cannot make one.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curlapi::easy_init();
  }

  // easy_reset clears the options of the finished request before the handle is pooled. At most 8
  // handles are kept; any more are freed.
  void Give(CURL* h) {
    curlapi::easy_reset(h);
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < 8) {
      idle.push_back(h);
      return;
    }
    curlapi::easy_cleanup(h);
  }

  base::Result<Response> Run(const base::Context& ctx, const Request& req, const HeadFn& on_head,
                             base::Sink* body);
};

// Loops once per hop until an answer is not a followed redirect or something fails. method, url,
// body, upload and headers change across redirects; first and deadline stay fixed.
base::Result<Response> Client::Impl::Run(const base::Context& ctx, const Request& req,
                                         const HeadFn& on_head, base::Sink* body_sink) {
  const std::string word = MethodWord(req.method);
  auto transport_error = [&](const std::string& url, const std::string& cause,
                             base::Code code = base::Code::kIO) {
    return base::Fail(word + " " + base::Quote(Redact(url)) + ": " + cause, code);
  };

  // The earlier of the context's deadline and req.timeout wins. A context with 5 s left and a 2 s
  // timeout gives 2 s, and the limit covers all hops together.
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (req.timeout.count() > 0) {
    auto t = Clock::now() + req.timeout;
    if (!deadline || t < *deadline) deadline = t;
  }

  // Without libcurl nothing can be sent: say why, not that the address is bad.
  if (const std::string& why = curlapi::LoadError(); !why.empty())
    return transport_error(req.url, why);
  // Credentials on every later hop are judged against this first address.
  auto first = ParseURL(req.url);
  if (!first) return transport_error(req.url, "invalid address");
  std::string method = base::ToUpper(req.method);
  std::string url = req.url;
  std::string body = req.body;
  base::RewindableSource* upload = req.body_stream;
  Headers headers = req.headers;
  int hops = 0;

  while (true) {
    auto parts = ParseURL(url);
    if (!parts) return transport_error(url, "invalid address");
    if (parts->scheme != "http" && parts->scheme != "https")
      return transport_error(url, "unsupported protocol scheme " + base::Quote(parts->scheme));
    // The context is checked before each hop, so a cancellation between redirects stops the loop
    // before anything more is sent.
    if (auto err = ctx.Err()) return transport_error(url, err->message(), err->code());

    // A redirect that keeps the method sends the streamed body again.
    if (upload != nullptr && hops > 0) {
      if (auto st = upload->Rewind(); !st) return base::Unexpected(st.error());
    }
    CURL* h = Take();
    if (h == nullptr) return transport_error(url, "cannot start a transfer");
    // The guard's lambda hands h back to the pool through Give.
    base::ScopeGuard give_back([this, h] { Give(h); });

    Hop hop;
    hop.ctx = &ctx;
    hop.on_head = &on_head;
    hop.body = body_sink;
    hop.upload = upload;
    // With max_redirects 0, redirect answers come back as the result.
    hop.may_redirect = req.max_redirects > 0;
    hop.max_body = req.max_body;
    hop.handle = h;
    hop.head_timeout = req.head_timeout;
    hop.idle_timeout = req.idle_timeout;

    // libcurl writes its error text here during easy_perform, so the buffer must outlive it.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    base::ScopeGuard free_list([&list] { curlapi::slist_free_all(list); });
    bool carry = req.credential_scope == CredentialScope::kFirstOrigin
                     ? SameOrigin(*first, *parts)
                     : MayCarryCredentials(*first, *parts);
    for (const auto& [k, v] : headers) {
      if (!carry && IsCredentialHeader(k)) continue;
      // "Name;" is libcurl's form for sending a header with an empty value; "Name:" would remove
      // that header instead.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curlapi::slist_append(list, line.c_str());
    }
    // An empty Expect header stops libcurl from adding "Expect: 100-continue", so the body goes
    // out without waiting for the server.
    list = curlapi::slist_append(list, "Expect:");
    std::optional<uint64_t> upload_size = upload ? upload->Size() : std::nullopt;
    if (upload != nullptr && !upload_size)
      list = curlapi::slist_append(list, "Transfer-Encoding: chunked");

    curlapi::easy_setopt(h, CURLOPT_URL, url.c_str());
    curlapi::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curlapi::easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    // Keeps libcurl from using signals, which transfers running on several threads need.
    curlapi::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A small request is sent at once, never held back for an
    // acknowledgement (libcurl's default, asked for by name).
    curlapi::easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    // Redirects are followed by this loop so that every target passes the checks below;
    // CURLINFO_REDIRECT_URL still reports the target.
    curlapi::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curlapi::easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curlapi::easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curlapi::easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    // Keeps a proxy's CONNECT answer out of HeaderCallback, so it never becomes the response.
    curlapi::easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curlapi::easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curlapi::easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curlapi::easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCallback);
    curlapi::easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Without this, libcurl never calls ProgressCallback and neither cancellation nor the head and
    // idle limits work.
    curlapi::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curlapi::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curlapi::easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    // Loopback never goes through a proxy; remote hosts use the
    // environment's proxies (libcurl reads them when nothing is set here).
    if (IsLoopbackHost(parts->host)) curlapi::easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Read again on every hop, so these settings apply to redirect targets as well.
    std::string ca_file = base::Getenv("SSL_CERT_FILE");
    if (!ca_file.empty()) curlapi::easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    std::string ca_dir = base::Getenv("SSL_CERT_DIR");
    if (!ca_dir.empty()) curlapi::easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
    if (req.connect_timeout.count() > 0)
      curlapi::easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(req.connect_timeout.count()));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // A deadline already passed fails before anything is sent, as when earlier hops used it all
      // up.
      if (left.count() <= 0) {
        auto err = ctx.Err();
        return transport_error(url, err ? err->message() : "context deadline exceeded",
                               base::Code::kDeadline);
      }
      curlapi::easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (upload != nullptr) {
      curl_off_t size = upload_size ? static_cast<curl_off_t>(*upload_size) : -1;
      curlapi::easy_setopt(h, CURLOPT_READFUNCTION, ReadCallback);
      curlapi::easy_setopt(h, CURLOPT_READDATA, &hop);
      // Only bodies of unknown size or larger than kBufferSize get the 1 MiB upload buffer.
      if (size < 0 || size > kBufferSize)
        curlapi::easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      curlapi::easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekCallback);
      curlapi::easy_setopt(h, CURLOPT_SEEKDATA, &hop);
      if (method == "POST") {
        curlapi::easy_setopt(h, CURLOPT_POST, 1L);
        curlapi::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
      } else {
        // CURLOPT_UPLOAD sends a PUT; any other method name replaces it through
        // CURLOPT_CUSTOMREQUEST.
        curlapi::easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curlapi::easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
        if (method != "PUT") curlapi::easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (method == "GET") {
      curlapi::easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curlapi::easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curlapi::easy_setopt(h, CURLOPT_POST, 1L);
      curlapi::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl reads the body from this pointer during the transfer, so body must not change
      // before easy_perform returns.
      curlapi::easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
      curlapi::easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      // A PUT with an empty body still sends a zero length; other custom methods send no body when
      // it is empty.
      if (!body.empty() || method == "PUT") {
        curlapi::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curlapi::easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      }
    }

    // ProgressCallback places libcurl's pretransfer time relative to this moment.
    hop.started = Clock::now();
    CURLcode rc = curlapi::easy_perform(h);
    // Callback aborts all end as libcurl errors, so the flags they set are read before rc to
    // report the real cause.
    if (hop.failure) return base::Unexpected(*hop.failure);
    if (hop.head_timed_out)
      return transport_error(url, "timeout awaiting response headers", base::Code::kDeadline);
    if (hop.idle_timed_out || hop.send_timed_out) {
      auto e = transport_error(url,
                               (hop.send_timed_out ? "no data sent for " : "no data for ") +
                                   base::FormatDuration(req.idle_timeout),
                               base::Code::kDeadline);
      // Idle failures are tagged with kIdleReason, which the plain head timeout does not carry.
      return base::Unexpected(
          base::Error(e.error().message(), e.error().code(), std::string(kIdleReason)));
    }
    // If the context reports no error, the libcurl code below decides.
    if (hop.cancelled || (rc != CURLE_OK && ctx.Done())) {
      auto err = ctx.Err();
      if (err) return transport_error(url, err->message(), err->code());
    }
    // Covers CURLOPT_TIMEOUT_MS and the connect timeout. libcurl's error text is preferred as the
    // more specific message.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      std::string cause = errbuf[0] ? errbuf : curlapi::easy_strerror(rc);
      return transport_error(url, cause, base::Code::kDeadline);
    }
    if (rc != CURLE_OK) {
      std::string cause = errbuf[0] ? errbuf : curlapi::easy_strerror(rc);
      return transport_error(url, cause);
    }
    // Status 0 means no status line arrived at all.
    if (!hop.head_done) {
      // A HEAD answer or an empty body: the head was complete at the end.
      if (hop.resp.status == 0) return transport_error(url, "no response");
      if (!FinishHead(&hop)) return base::Unexpected(*hop.failure);
    }
    // The address of the hop that gave the answer, not the one first asked for.
    hop.resp.url = url;

    if (!hop.redirect) return std::move(hop.resp);

    // Follow the redirect ourselves.
    char* next = nullptr;
    curlapi::easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // libcurl found no usable Location, so the redirect answer itself is the result.
    if (next == nullptr) return std::move(hop.resp);
    std::string next_url = next;
    // The hook receives the target and the 1-based number of this redirect, and it runs before the
    // limit is counted.
    if (req.check_redirect) {
      if (auto st = req.check_redirect(next_url, hops + 1); !st)
        return transport_error(next_url, st.error().message(), st.error().code());
    }
    // With max_redirects 3, the fourth redirect raises hops to 4 and fails.
    if (++hops > req.max_redirects)
      return transport_error(next_url,
                             "stopped after " + std::to_string(req.max_redirects) + " redirects");
    auto next_parts = ParseURL(next_url);
    if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https"))
      return transport_error(next_url, "redirect to a scheme other than http or https refused");
    // Both the current address and the target must be https.
    if (req.https_redirects_only && (parts->scheme != "https" || next_parts->scheme != "https"))
      return transport_error(
          next_url, "redirect from " + parts->scheme + " to " + next_parts->scheme + " refused");
    int status = hop.resp.status;
    // 301, 302 and 303 turn any method other than GET or HEAD into a GET without a body. 307 and
    // 308 keep the method and body, and a streamed body is rewound at the start of the next hop.
    // Credential headers stay in the list and are filtered again per hop.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      upload = nullptr;
      std::erase_if(headers, [](const auto& kv) {
        return EqualFold(kv.first, "Content-Type") || EqualFold(kv.first, "Content-Length");
      });
    }
    url = std::move(next_url);
  }
}

// libcurl's global init runs before any handle of this client exists.
Client::Client() : impl_(std::make_unique<Impl>()) { GlobalInit(); }
Client::~Client() = default;

// No on_head, so every body is buffered and max_body applies.
base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  return impl_->Run(ctx, req, nullptr, nullptr);
}

base::Result<Response> Client::Stream(const base::Context& ctx, const Request& req,
                                      const HeadFn& on_head, base::Sink& body) {
  HeadFn head = on_head;
  // The default streams only answers for which r.OK() holds; others are buffered into the returned
  // response.
  if (!head) {
    head = [](const Response& r) -> base::Result<BodyMode> {
      return r.OK() ? BodyMode::kStream : BodyMode::kBuffer;
    };
  }
  return impl_->Run(ctx, req, head, &body);
}

base::Result<Response> Client::StreamLines(const base::Context& ctx, const Request& req,
                                           const LineFn& on_line) {
  // Cuts what is written into lines; Close hands on a last line that has no
  // line break.
  class LineSink : public base::Sink {
   public:
    explicit LineSink(const LineFn& fn) : fn_(fn) {}
    // "a\nb" delivers "a" and keeps "b" until more data or Close arrives.
    base::Status Write(std::string_view data) override {
      pending_.append(data);
      size_t start = 0;
      for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
        KELTO_TRY(Deliver(std::string_view(pending_).substr(start, nl - start)));
      pending_.erase(0, start);
      return {};
    }
    base::Status Close() override {
      if (pending_.empty()) return {};
      return Deliver(std::exchange(pending_, {}));
    }

   private:
    base::Status Deliver(std::string_view line) {
      // A CRLF line ending is passed on without its '\r'.
      if (line.ends_with('\r')) line.remove_suffix(1);
      return fn_(line);
    }
    // A reference is enough: the sink lives only inside StreamLines, while on_line is alive.
    const LineFn& fn_;
    std::string pending_;
  } lines(on_line);
  bool streaming = false;
  auto head = [&](const Response& r) -> base::Result<BodyMode> {
    streaming = r.OK();
    // Answers that are not OK are buffered, so their text ends up in the returned body rather than
    // in on_line.
    return streaming ? BodyMode::kStream : BodyMode::kBuffer;
  };
  KELTO_TRY_ASSIGN(Response resp, impl_->Run(ctx, req, head, &lines));
  // Close runs only after a streamed answer, handing on the last line if it had no line break.
  if (streaming) KELTO_TRY(lines.Close());
  return resp;
}

base::Result<Response> Client::ToFile(const base::Context& ctx, const Request& req,
                                      const std::string& path, unsigned mode) {
  base::AtomicFile out(path, static_cast<mode_t>(mode));
  bool writing = false;
  auto head = [&](const Response& r) -> base::Result<BodyMode> {
    writing = r.OK();
    // Only an OK answer is written to the file; any other is buffered.
    return writing ? BodyMode::kStream : BodyMode::kBuffer;
  };
  KELTO_TRY_ASSIGN(Response resp, impl_->Run(ctx, req, head, &out));
  // Commit runs only after a transfer that streamed into the file.
  if (writing) KELTO_TRY(out.Commit());
  return resp;
}

base::Result<Response> Client::Get(const base::Context& ctx, const std::string& url,
                                   const Headers& headers, std::chrono::milliseconds timeout) {
  Request req;
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  return Do(ctx, req);
}

base::Result<Response> Client::Head(const base::Context& ctx, const std::string& url,
                                    const Headers& headers, std::chrono::milliseconds timeout) {
  Request req;
  req.method = "HEAD";
  req.url = url;
  req.headers = headers;
  req.timeout = timeout;
  return Do(ctx, req);
}

base::Result<Response> Client::PostJSON(const base::Context& ctx, const std::string& url,
                                        std::string json_body, const Headers& headers,
                                        std::chrono::milliseconds timeout) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  // A caller's Content-Type, matched without case, is kept as it is.
  if (HeaderValue(headers, "Content-Type").empty())
    req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(json_body);
  req.timeout = timeout;
  return Do(ctx, req);
}

Client& Default() {
  // Never deleted, so the client can still be used while other static objects are destroyed.
  static Client* client = new Client();  // lives for the whole process
  return *client;
}

namespace {

// Set once some caller has taken over the load, either by running LoadWork's result or through the
// background thread.
std::atomic<bool> g_load_taken{false};

// LoadError makes the first attempt to load libcurl; Default then builds the shared client.
void Load() {
  // libcurl first, before any code of the client's own runs.
  (void)curlapi::LoadError();
  (void)Default();
}

}  // namespace

// After this call, LoadInBackground starts no thread; the caller runs the returned work itself.
std::function<void()> LoadWork() {
  g_load_taken.store(true);
  return Load;
}

// exchange lets only the first of these calls, and none after LoadWork, start the thread.
void LoadInBackground() {
  // Not joined: the thread only builds the client that Default() hands out,
  // and a process that ends first loses nothing. A second thread started
  // while the first loads would wait for the load before it could start.
  if (!g_load_taken.exchange(true)) std::thread(Load).detach();
}

}  // namespace kelto::http
