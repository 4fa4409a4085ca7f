#include "http/loopback.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/loopback_conn.h"

namespace kelto::http {
namespace {

// The status line and headers of an answer.
constexpr size_t kMaxHeadBytes = 64 << 10;
// Bytes asked of each Read; the buffer grows by this much before every read and shrinks back to
// what arrived.
constexpr size_t kReadChunk = 64 << 10;

// The parts of a loopback address that the request line and Host header need; `port` stays 80 when
// none is written.
struct Target {
  std::string authority;  // host and port as written, for the Host header
  std::string host;
  int port = 80;
  std::string path;  // with the query, "/" when empty
};

// Parsed here rather than by the general client, whose parser is part of
// the libraries this one does without.
std::optional<Target> ParseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || base::ToLower(url.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  Target t;
  std::string_view authority = rest.substr(0, end);
  // User info is refused rather than stripped, so credentials in the address never reach the Host
  // header.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  t.authority = std::string(authority);
  std::string_view host = authority, port;
  // A bracketed IPv6 host keeps its brackets in `host`, and only a colon right after ']' starts
  // the port: "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !IsLoopbackHost(host)) return std::nullopt;
  t.host = base::ToLower(host);
  if (!port.empty()) {
    auto n = base::ParseUint(port);
    // Port 0 and anything above 65535 are refused; a bare trailing colon leaves the default 80.
    if (!n || *n == 0 || *n > 65535) return std::nullopt;
    t.port = static_cast<int>(*n);
  }
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  path = path.substr(0, path.find('#'));
  t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

// The body of a chunked answer; nullopt when it is cut short or damaged.
std::optional<std::string> Dechunk(std::string_view in, size_t max_body, bool* too_large) {
  std::string out;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = in.substr(0, eol);
    // Chunk extensions after ';' are ignored.
    size_text = size_text.substr(0, size_text.find(';'));
    size_t size = 0;
    if (size_text.empty()) return std::nullopt;
    for (char c : base::TrimSpace(size_text)) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      // Digits stop being accepted once size passes max_body/16 + 1, which keeps size * 16 near
      // max_body so that a long run of hex digits cannot wrap size_t. With max_body 64 MiB, that
      // cut-off is 4 MiB + 1.
      if (d < 0 || size > (max_body >> 4) + 1) return std::nullopt;
      size = size * 16 + static_cast<size_t>(d);
    }
    in.remove_prefix(eol + 2);
    // A zero-size chunk ends the body; anything after it, trailers included, is not read.
    if (size == 0) return out;
    // Each chunk's data must be whole and followed by CRLF; otherwise the body counts as cut
    // short.
    if (in.size() < size + 2 || in.substr(size, 2) != "\r\n") return std::nullopt;
    // too_large lets the caller report the size rather than a damaged answer.
    if (out.size() + size > max_body) {
      *too_large = true;
      return std::nullopt;
    }
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

// Uses the same parsing as DoLoopback, so an address accepted here is one DoLoopback will send.
bool IsLoopbackURL(std::string_view url) { return ParseTarget(url).has_value(); }

base::Result<Response> DoLoopback(const base::Context& ctx, const Request& req) {
  std::string word = base::ToLower(req.method);
  // The method is lower-cased and its first letter raised, so "post" and "POST" both read "Post"
  // in messages.
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  auto fail = [&](const std::string& cause, base::Code code = base::Code::kIO) {
    return base::Fail(word + " " + base::Quote(Redact(req.url)) + ": " + cause, code);
  };
  auto target = ParseTarget(req.url);
  if (!target) return fail("not an http address on this host");
  if (req.body_stream != nullptr) return fail("a streamed body is not sent to a local server");

  // Every dial, write and read below uses `limited`, so req.timeout bounds the whole exchange;
  // without a timeout, a cancel-only child keeps the same handle.
  base::ContextPtr limited =
      req.timeout.count() > 0 ? ctx.WithTimeout(req.timeout) : ctx.WithCancel();
  // Once `limited` has ended, its error and code (deadline or cancellation) replace the I/O error
  // that the ending caused.
  auto cause_of = [&](const base::Error& e) {
    if (auto err = limited->Err()) return fail(err->message(), err->code());
    return fail(e.message(), e.code());
  };

  const std::string method = base::ToUpper(req.method);
  std::string out =
      method + " " + target->path + " HTTP/1.1\r\nHost: " + target->authority + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : req.headers) {
    const std::string lower = base::ToLower(name);
    // Host and Connection are written from the address and as close, so caller copies are dropped
    // to avoid duplicates.
    if (lower == "host" || lower == "connection") continue;
    if (lower == "content-length") has_length = true;
    out += name + ": " + value + "\r\n";
  }
  // A caller's own Content-Length wins; otherwise one is added, and an empty POST or PUT still
  // gets "Content-Length: 0".
  if (!has_length && (!req.body.empty() || method == "POST" || method == "PUT"))
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  // Connection: close lets the read loop treat EOF as the end of a body whose length is not
  // announced.
  out += "Connection: close\r\n\r\n";
  out += req.body;

  auto conn =
      platform::LoopbackConnection::Dial(*limited, target->host, target->port, req.connect_timeout);
  if (!conn) return cause_of(conn.error());
  if (auto st = conn->WriteAll(*limited, out); !st) return cause_of(st.error());

  // Read until the head is whole, then until the body is.
  std::string in;
  size_t head_end = std::string::npos;
  std::optional<size_t> want;  // the whole answer's size, when known
  Response res;
  bool chunked = false;
  while (true) {
    // Stops as soon as the known size is in, without waiting for the server to close.
    if (want && in.size() >= *want) break;
    // A chunked body is checked once decoded; its framing may add as much
    // again as small chunks carry.
    const size_t limit = head_end == std::string::npos ? kMaxHeadBytes
                         : chunked                     ? head_end + 2 * req.max_body + kMaxHeadBytes
                                                       : head_end + req.max_body;
    // Before the head ends, at most kMaxHeadBytes are kept. After it the cap is head plus
    // max_body, or for chunked answers head plus twice max_body plus kMaxHeadBytes. The check runs
    // before each read, so the buffer may pass the cap by up to one kReadChunk.
    if (in.size() > limit) {
      if (head_end == std::string::npos) return fail("answer head too large");
      return fail("answer body larger than " + std::to_string(req.max_body) + " bytes");
    }
    const size_t at = in.size();
    // Grows by a full chunk and then shrinks to what arrived, so Read writes straight into the
    // string.
    in.resize(at + kReadChunk);
    auto n = conn->Read(*limited, in.data() + at, kReadChunk);
    if (!n) return cause_of(n.error());
    in.resize(at + *n);
    // EOF ends the loop; whether the answer is complete is checked afterwards.
    if (*n == 0) break;
    // Once the head is parsed, reading simply continues until `want` or EOF.
    if (head_end != std::string::npos) continue;
    head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    // head_end now points at the first body byte.
    head_end += 4;

    std::string_view head(in.data(), head_end - 4);
    std::string_view status_line = head.substr(0, head.find("\r\n"));
    // "HTTP/1.1 200 OK"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
      return fail("malformed answer: " + base::Quote(status_line));
    // The three digits after "HTTP/1.x " are the code, e.g. "HTTP/1.1 200 OK" gives 200; the
    // server's phrase is ignored and the standard one is used.
    auto code = base::ParseUint(status_line.substr(9, 3));
    if (!code || *code < 100 || *code > 999)
      return fail("malformed answer: " + base::Quote(status_line));
    res.status = static_cast<int>(*code);
    res.reason = ReasonPhrase(res.status);
    std::string_view rest = head.substr(status_line.size());
    // Each pass drops the CRLF before a line; lines without a colon are skipped, and names and
    // values are trimmed.
    while (!rest.empty()) {
      rest.remove_prefix(std::min<size_t>(2, rest.size()));  // the line break
      std::string_view line = rest.substr(0, rest.find("\r\n"));
      rest.remove_prefix(line.size());
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      res.headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                               std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    // Any Transfer-Encoding that names chunked counts, and then Content-Length is ignored.
    chunked = base::Contains(base::ToLower(res.Header("Transfer-Encoding")), "chunked");
    // These answers carry no body, so the answer ends with its head even while the connection
    // stays open.
    const bool no_body = method == "HEAD" || res.status == 204 || res.status == 304 ||
                         (res.status >= 100 && res.status < 200);
    if (no_body) {
      want = head_end;
    } else if (const std::string cl = res.Header("Content-Length"); !chunked && !cl.empty()) {
      auto len = base::ParseUint(cl);
      if (!len) return fail("malformed answer: Content-Length " + base::Quote(cl));
      // A declared length above max_body fails before any of the body is read.
      if (*len > req.max_body)
        return fail("answer body larger than " + std::to_string(req.max_body) + " bytes");
      res.content_length = static_cast<int64_t>(*len);
      want = head_end + *len;
    }
  }
  // EOF before the blank line or before the declared length is an error; a body with neither a
  // length nor chunking runs to EOF.
  if (head_end == std::string::npos) return fail("unexpected EOF");
  if (want && in.size() < *want) return fail("unexpected EOF");
  std::string_view body(in);
  body.remove_prefix(head_end);
  // Bytes past the declared length are dropped.
  if (want) body = body.substr(0, *want - head_end);
  res.url = req.url;
  // A HEAD answer may name chunked yet carry no body, so it is not decoded.
  if (chunked && method != "HEAD") {
    bool too_large = false;
    auto decoded = Dechunk(body, req.max_body, &too_large);
    if (!decoded) {
      return fail(too_large ? "answer body larger than " + std::to_string(req.max_body) + " bytes"
                            : "malformed chunked answer");
    }
    res.body = std::move(*decoded);
  } else {
    res.body = std::string(body);
  }
  return res;
}

}  // namespace kelto::http
