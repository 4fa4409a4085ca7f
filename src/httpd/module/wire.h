#pragma once

// The bytes of HTTP/1.1 on a connection of the server module, apart from
// its sockets: requests read through Boost.Beast's parser, with the framing
// checks HTTP/1.1 asks of a server that the parser leaves to its user, and
// the heads of answers. Nothing here blocks or keeps a connection; the
// fuzz target of request reading drives it alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::httpd::wire {

// The most a request's line and header fields may take.
inline constexpr size_t kMaxHead = 64 << 10;

using Field = std::pair<std::string, std::string>;

// Why a request is refused before anything of it reaches the program: its
// framing cannot be trusted, so the answer ends the connection.
enum class Refusal {
  kNone,
  kMalformed,      // 400: the line, a field, the body's length or its chunks
  kHeadTooLarge,   // 431: a head over kMaxHead
  kUnknownCoding,  // 501: a transfer coding other than chunked, once
};

// The status a refusal answers with (0 for none).
int RefusalStatus(Refusal refusal);

// A request's line and header fields, as sent.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  std::vector<Field> fields;
  // Framing, from the fields: the body's announced length, or chunks.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // The client keeps the connection open after the answer (HTTP/1.1 unless
  // it says "Connection: close"; HTTP/1.0 never here).
  bool keep_alive = false;
  // "Expect: 100-continue": the client waits to be asked for its body.
  bool expect_continue = false;

  // Whether a body follows the head.
  bool HasBody() const { return chunked || content_length.value_or(0) > 0; }
};

// Reads one request from a connection's bytes: its head, then its body as
// it arrives. Refuses, beyond what the parser itself refuses (a line end
// other than CR LF inside the line or a field, a field name followed by
// anything but its colon, a length that is not a number or disagrees with
// itself, Transfer-Encoding with Content-Length, malformed chunks):
// Content-Length given more than once or as a list, Host given more than
// once, a bare line feed anywhere in the head, and a transfer coding other
// than chunked.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can of `data`, the connection's bytes not taken yet: the
  // head once all of it is there, then as much of the body as has come,
  // appended to `*body`. Gives how many bytes it took; what is left belongs
  // to the next request or waits for more to come. After the request has
  // failed or ended it takes nothing.
  size_t Take(std::string_view data, std::string* body);

  bool HeadDone() const;
  // The request has ended: its head and all of its body have been taken.
  bool Done() const;
  // Why the request failed (kNone while it has not).
  Refusal refusal() const { return refusal_; }
  // The head, once HeadDone().
  const RequestHead& head() const { return head_; }
  // Bytes of the body taken so far.
  uint64_t body_bytes() const { return body_bytes_; }
  // Bytes the body is announced to hold so far: its length, or the sizes of
  // the chunks that have begun.
  uint64_t announced_bytes() const { return announced_; }

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  RequestHead head_;
  Refusal refusal_ = Refusal::kNone;
  uint64_t body_bytes_ = 0;
  uint64_t announced_ = 0;
};

// A request target split into its path, percent-decoded, and its query's
// parameters, decoded with '+' as a space, in the order given (a parameter
// without a name is left out).
void SplitTarget(std::string_view target, std::string* path, std::vector<Field>* params);

// The head of an answer: the status line, then the fields sorted by name
// (letter case aside; fields of one name in the order given), and the
// empty line.
std::string AnswerHead(int status, std::vector<Field> fields);

// The reason phrase of a status ("Internal Server Error" for one without).
std::string_view Reason(int status);

// The interim answer that asks a client for its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A whole answer to a refused request: the status, a plain-text message
// and the end of the connection.
std::string RefusalAnswer(Refusal refusal);

}  // namespace kelto::httpd::wire
