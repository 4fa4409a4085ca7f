#include "httpd/module/wire.h"

#include <strings.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <limits>

namespace kelto::httpd::wire {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `rest`, bytes of a head not taken yet, holds a line feed without
// its carriage return or a carriage return without its line feed. (What
// was taken ends with a whole line.)
bool BareLineEnd(std::string_view rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) return true;
    if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] != '\n') return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hexadecimal digits at `s`, or -1.
long Hex(std::string_view s, size_t n) {
  if (s.size() < n) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Percent-decoding: "%XX" is a byte, "%uXXXX" a character (in UTF-8); a
// '%' that begins neither stays as it is.
std::string Decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 1 < s.size() && s[i + 1] == 'u') {
      if (const long cp = Hex(s.substr(i + 2), 4); cp >= 0) {
        AppendUtf8(out, cp);
        i += 5;
        continue;
      }
    } else if (c == '%') {
      if (const long b = Hex(s.substr(i + 1), 2); b >= 0) {
        out += static_cast<char>(b);
        i += 2;
        continue;
      }
    } else if (c == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

int RefusalStatus(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      return 0;
    case Refusal::kMalformed:
      return 400;
    case Refusal::kHeadTooLarge:
      return 431;
    case Refusal::kUnknownCoding:
      return 501;
  }
  return 400;
}

// Beast's request parser, keeping what the server needs of the head and
// handing the body on as it comes. What the parser leaves to its user is
// checked here as the fields go by and once the head has ended.
class RequestReader::Parser : public http::basic_parser<true> {
 public:
  explicit Parser(RequestReader& reader) : reader_(reader) {
    header_limit(static_cast<std::uint32_t>(kMaxHead));
    // The body's limit is the route's, applied by whoever reads it. (No
    // limit at all would be taken as a limit below every length.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

  std::string* body = nullptr;   // where the body's bytes go, during Take
  Refusal own = Refusal::kNone;  // set with the error it stops the parser with

  // The refusal for an error of the parser.
  Refusal Why(const beast::error_code& ec) const {
    if (own != Refusal::kNone) return own;
    if (ec == http::error::header_limit) return Refusal::kHeadTooLarge;
    // The parser refuses a second Transfer-Encoding after chunks: like any
    // coding but chunked once, one it does not read. With a length it is a
    // contradiction.
    if (ec == http::error::bad_transfer_encoding && lengths_ == 0) return Refusal::kUnknownCoding;
    return Refusal::kMalformed;
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    RequestHead& h = reader_.head_;
    h.method.assign(method.data(), method.size());
    h.target.assign(target.data(), target.size());
    h.version = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code&) override {
    if (is_header_done()) return;  // a trailer: nothing of it is used
    const std::string_view v(value.data(), value.size());
    switch (name) {
      case http::field::host:
        ++hosts_;
        break;
      case http::field::content_length:
        ++lengths_;
        // The parser takes a list of one value repeated; HTTP/1.1 lets a
        // server refuse it, and a length that needs mending is not trusted.
        if (v.find(',') != std::string_view::npos) list_ = true;
        break;
      case http::field::transfer_encoding:
        ++codings_;
        coding_.assign(Trimmed(v));
        break;
      case http::field::expect:
        if (SameText(Trimmed(v), "100-continue")) reader_.head_.expect_continue = true;
        break;
      default:
        break;
    }
    reader_.head_.fields.emplace_back(std::string(name_text.data(), name_text.size()),
                                      std::string(v));
  }

  void on_header_impl(beast::error_code& ec) override {
    RequestHead& h = reader_.head_;
    if (hosts_ > 1 || lengths_ > 1 || list_ || (lengths_ > 0 && codings_ > 0)) {
      own = Refusal::kMalformed;
    } else if (codings_ > 0 && !(codings_ == 1 && SameText(coding_, "chunked"))) {
      own = Refusal::kUnknownCoding;
    }
    if (own != Refusal::kNone) {
      ec = http::error::bad_value;
      return;
    }
    if (auto length = content_length()) {
      h.content_length = *length;
      reader_.announced_ = *length;
    }
    h.chunked = chunked();
    h.keep_alive = h.version >= 11 && keep_alive();
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    Give(data);
    return data.size();
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    reader_.announced_ += size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    Give(data);
    return data.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  void Give(beast::string_view data) {
    if (body != nullptr) body->append(data.data(), data.size());
    reader_.body_bytes_ += data.size();
  }

  RequestReader& reader_;
  int hosts_ = 0;
  int lengths_ = 0;
  bool list_ = false;
  int codings_ = 0;
  std::string coding_;
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>(*this)) {}
RequestReader::~RequestReader() = default;

bool RequestReader::HeadDone() const {
  return refusal_ == Refusal::kNone && parser_->is_header_done();
}

bool RequestReader::Done() const { return refusal_ == Refusal::kNone && parser_->is_done(); }

size_t RequestReader::Take(std::string_view data, std::string* body) {
  if (refusal_ != Refusal::kNone || parser_->is_done() || data.empty()) return 0;
  parser_->body = body;
  beast::error_code ec;
  const size_t used = parser_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  parser_->body = nullptr;
  if (ec == http::error::need_more) ec = {};
  if (ec) {
    refusal_ = parser_->Why(ec);
    return used;
  }
  // The parser waits for the end of a head before it looks at all of it:
  // a line end it would never accept is refused as soon as it comes.
  if (!parser_->is_header_done() && BareLineEnd(data.substr(used))) refusal_ = Refusal::kMalformed;
  return used;
}

void SplitTarget(std::string_view target, std::string* path, std::vector<Field>* params) {
  const size_t question = target.find('?');
  *path = Decode(target.substr(0, question), false);
  params->clear();
  if (question == std::string_view::npos) return;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (name.empty()) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params->emplace_back(Decode(name, true), Decode(value, true));
  }
}

std::string_view Reason(int status) {
  // A status without a phrase of its own is called what a server's failure
  // is, as it always has been here.
  constexpr std::string_view kUnknown = "Internal Server Error";
  // Nor does one that no standard names.
  if (status < 100 || status > 511 || status == 444 || status == 499) return kUnknown;
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return kUnknown;
  return {text.data(), text.size()};
}

std::string AnswerHead(int status, std::vector<Field> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end(),
                                        [](char x, char y) { return Lower(x) < Lower(y); });
  });
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += Reason(status);
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string RefusalAnswer(Refusal refusal) {
  const int status = RefusalStatus(refusal);
  std::string body;
  std::vector<Field> fields = {{"Connection", "close"},
                               {"Content-Type", "text/plain; charset=utf-8"}};
  switch (refusal) {
    case Refusal::kHeadTooLarge:
      body = "request header fields too large\n";
      break;
    case Refusal::kUnknownCoding:
      body = "transfer coding not supported\n";
      fields.emplace_back("Keep-Alive", "timeout=5, max=5");
      break;
    default:
      body = "bad request\n";
      break;
  }
  fields.emplace_back("Content-Length", std::to_string(body.size()));
  return AnswerHead(status, std::move(fields)) + body;
}

}  // namespace kelto::httpd::wire
