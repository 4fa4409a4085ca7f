/*
 * Runs PDF extraction in a child process. The parent side, Isolation::Extract, writes one JSON
 * request line and then the raw PDF bytes to the child's stdin. It reads back one JSON reply
 * within time and output limits and maps every way the child can end to a coded error. The child
 * side, ServeChild, confines itself with resource limits, a syscall filter and Landlock before
 * reading anything, then parses the request through LineReader. The file bytes are read from that
 * same reader, so bytes buffered past the request's newline come first. IsolatedExtractor wraps
 * the parent side as a PdfExtractor with its defaults filled in.
 */
#include "docs/pdf_child.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "docs/pdf.h"
#include "docs/pdf_reader.h"
#include "platform/landlock.h"
#include "platform/limits.h"
#include "platform/process.h"
#include "platform/seccomp.h"

namespace kelto::docs {
namespace {

constexpr int64_t kMiB = 1 << 20;
// Error output past 64 KiB stops the child and is reported as killed.
constexpr uint64_t kErrOutputLimit = 64 * 1024;
// LineReader fails once more than this is buffered with no newline.
constexpr size_t kRequestLineLimit = 64 * 1024;
// Reasons quoted from the child are cut to their first line and at most this many bytes.
constexpr size_t kFirstLineBytes = 160;
// Enough descriptors for the standard streams and the reader's data files.
constexpr uint64_t kChildOpenFiles = 16;

// The limits as they travel in a request, under their field names.
struct WireLimits {
  // Each field is written and read under the name that Fields gives it, so both sides must keep
  // these names.
  int64_t pdf_bytes = 0;
  int pdf_pages = 0;
  int64_t text_bytes = 0;
  int64_t extracted_bytes = 0;

  bool operator==(const WireLimits&) const = default;

  template <typename V>
  void Fields(V& v) {
    v("PDFBytes", pdf_bytes);
    v("PDFPages", pdf_pages);
    v("TextBytes", text_bytes);
    v("ExtractedBytes", extracted_bytes);
  }
};

// Sent as the first line of the child's stdin; the PDF bytes follow it unframed.
struct ChildRequest {
  std::string name;
  WireLimits limits;

  template <typename V>
  void Fields(V& v) {
    v("name", name);
    v("limits", limits);
  }
};

// Either units and warnings, or a code and message; a non-empty code makes the parent treat the
// reply as a failure. Empty fields are left out of the JSON.
struct ChildResult {
  std::vector<Unit> units;
  std::vector<std::string> warnings;
  std::string code;
  std::string message;

  template <typename V>
  void Fields(V& v) {
    v("units", units, base::kOmitEmpty);
    v("warnings", warnings, base::kOmitEmpty);
    v("code", code, base::kOmitEmpty);
    v("message", message, base::kOmitEmpty);
  }
};

// A failure at any of the three steps, reading the line, parsing JSON or decoding, is returned,
// and Serve turns it into MALFORMED.
base::Result<ChildRequest> ReadRequest(LineReader& in) {
  KELTO_TRY_ASSIGN(std::string line, in.Line());
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(line));
  ChildRequest req;
  KELTO_TRY(base::DecodeJson(j, &req));
  return req;
}

// Confinement comes first, so no request byte is handled before the limits and filters are in
// place.
base::Result<Extracted> Serve(base::Source& in) {
  if (auto st = ConfineChild(); !st) return base::Wrap(st.error(), "confine the PDF reader");
  LineReader reader(in, kRequestLineLimit);
  auto req = ReadRequest(reader);
  if (!req) return base::Unexpected(Errf(kMalformed, msg::kBadRequest, req.error().message()));
  // The braces fill Limits by position, so this relies on its fields being declared in this order.
  Limits limits{req->limits.pdf_bytes, req->limits.pdf_pages, req->limits.text_bytes,
                req->limits.extracted_bytes};
  // More than pdf_bytes bytes fails with TOO_LARGE before extraction starts.
  KELTO_TRY_ASSIGN(std::string data, ReadBounded(reader, limits.pdf_bytes, req->name));
  return ExtractPdf(req->name, data, limits);
}

// A zero or negative timeout falls back to kChildTimeout.
base::Duration TimeoutOf(const Isolation& iso) {
  return iso.timeout > base::Duration::zero() ? iso.timeout : kChildTimeout;
}

// A memory size of 0 falls back to kChildMemBytes.
uint64_t MemBytesOf(const Isolation& iso) {
  return iso.mem_bytes != 0 ? iso.mem_bytes : kChildMemBytes;
}

// Whether a reader's error output says it could not get memory: poppler's
// own allocator, GLib's and the C++ library's words for it.
bool RanOutOfMemory(std::string_view err) {
  for (std::string_view words : {"Out of memory", "failed to allocate", "std::bad_alloc"})
    if (err.find(words) != std::string_view::npos) return true;
  return false;
}

// Says once per process when the child runs without Landlock.
void NoticeUnconfined(const Isolation& iso) {
  // notice is tested before call_once, so an Isolation without one does not use up the single
  // notice.
  static std::once_flag once;
  if (!iso.notice) return;
  std::call_once(once, [&] {
    platform::LandlockStatus st = platform::ProbeLandlock();
    if (!st.Available()) {
      iso.notice("PDF files are read without Landlock confinement (" + st.reason +
                 "); the reader keeps its memory, file and time limits");
    }
  });
}

}  // namespace

// Returns the text before the first newline without the newline, keeping the rest in buf_ for
// later lines and for Read. End of input before any newline fails with "missing request line".
base::Result<std::string> LineReader::Line() {
  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    if (buf_.size() > max_) return base::Fail("request line too long");
    char chunk[4096];
    KELTO_TRY_ASSIGN(size_t n, in_.Read(chunk, sizeof chunk));
    if (n == 0) return base::Fail("missing request line");
    buf_.append(chunk, n);
  }
  std::string line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  return line;
}

// Buffered bytes are served first and never joined with a fresh read in one call, so a call may
// return fewer than n bytes.
base::Result<size_t> LineReader::Read(char* buf, size_t n) {
  if (buf_.empty()) return in_.Read(buf, n);
  size_t k = std::min(n, buf_.size());
  std::copy_n(buf_.data(), k, buf);
  buf_.erase(0, k);
  return k;
}

std::string FirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return std::string(text.substr(0, kFirstLineBytes));
}

base::Status ConfineChild() {
  // The parent puts the size in this variable; a value that is missing, unparsable or 0 uses
  // kChildMemBytes.
  uint64_t mem = base::ParseUint(base::Getenv(kDocsMemEnv)).value_or(0);
  if (mem == 0) mem = kChildMemBytes;
  KELTO_TRY(platform::SetLimit(platform::Resource::kAddressSpace, mem));
  // A core size of 0 means no core dumps, and a file size of 0 means the child cannot write file
  // contents.
  KELTO_TRY(platform::SetLimit(platform::Resource::kCoreSize, 0));
  KELTO_TRY(platform::SetLimit(platform::Resource::kFileSize, 0));
  KELTO_TRY(platform::SetLimit(platform::Resource::kOpenFiles, kChildOpenFiles));
  KELTO_TRY(platform::ForbidNewPrivileges());
  platform::KeepFreedMemory();
  // A reader that cannot be loaded is reported by the extraction.
  (void)LoadPdfReader();
  // No socket of any kind: the reader reaches no network and no local
  // service, whatever Landlock can do here.
  if (platform::ProbeSeccomp().available)
    KELTO_TRY(platform::InstallSyscallFilter({.network = false}));
  platform::LandlockStatus st = platform::ProbeLandlock();
  // Without Landlock the limits above are all; the parent says so.
  if (!st.Available()) return {};
  platform::LandlockRuleset set;
  // Every filesystem right of this ABI is handled, and only reading files and directories under
  // the reader's data directories is granted.
  set.handled_fs = platform::LandlockFsRights(st.abi);
  for (const auto& dir : PdfReaderDataDirs())
    set.rules.push_back({dir, platform::kLandlockFsReadFile | platform::kLandlockFsReadDir});
  // TCP bind and connect are handled with no rule granting them, so both are denied. Abstract Unix
  // sockets and signals are scoped to the child.
  set.handled_net = platform::kLandlockNetBindTCP | platform::kLandlockNetConnectTCP;
  set.scoped = platform::kLandlockScopeAbstractUnixSocket | platform::kLandlockScopeSignal;
  return platform::LandlockRestrictSelf(set, st.abi);
}

// Always writes exactly one reply line; an error without a code is sent as MALFORMED. Only the
// status of that write is returned.
base::Status ServeChild(base::Source& in, base::Sink& out) {
  ChildResult reply;
  if (auto got = Serve(in)) {
    reply.units = std::move(got->units);
    reply.warnings = std::move(got->warnings);
  } else {
    reply.code = CodeOf(got.error());
    if (reply.code.empty()) reply.code = kMalformed;
    reply.message = got.error().message();
  }
  return out.Write(base::ToJSON(base::EncodeJson(reply), -1) + "\n");
}

base::Result<Extracted> Isolation::Extract(std::string_view name, std::string_view data,
                                           const Limits& limits) const {
  NoticeUnconfined(*this);
  // A context of its own: only the time limit and the output limits stop
  // the child, never the caller. Output past a limit stops it at once.
  base::Duration limit = TimeoutOf(*this);
  // Built on Background rather than any caller's context.
  base::ContextPtr ctx = base::Context::Background()->WithTimeout(limit);
  base::StringSink out_bytes, err_bytes;
  const base::Error over("output limit exceeded");
  // Stdout may carry extracted_bytes * 6 + 1 MiB; for example, 10 MiB of text allows 61 MiB of
  // output.
  base::LimitedSink out(out_bytes, static_cast<uint64_t>(limits.extracted_bytes * 6 + kMiB), over);
  base::LimitedSink err(err_bytes, kErrOutputLimit, over);

  ChildRequest req{std::string(name),
                   {limits.pdf_bytes, limits.pdf_pages, limits.text_bytes, limits.extracted_bytes}};
  std::string input = base::ToJSON(base::EncodeJson(req), -1) + "\n";
  // The PDF bytes are appended raw after the request's newline, as the child's ReadBounded
  // expects.
  input.append(data);

  platform::SpawnOptions opts;
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The child's environment is replaced by this single variable.
  opts.env =
      std::vector<std::string>{std::string(kDocsMemEnv) + "=" + std::to_string(MemBytesOf(*this))};
  opts.dir = base::TempRoot();
  opts.in = platform::Stdio::kPipe;
  auto status = platform::Run(*ctx, opts, {.input = input, .out = &out, .err = &err});

  // Stdout over its limit is reported before the deadline is checked.
  if (out.over()) return base::Unexpected(Errf(kLimitExceeded, msg::kProducedTooMuch, name));
  auto ended = ctx->Err();
  if (ended && ended->Is(base::Code::kDeadline)) {
    return base::Unexpected(
        Errf(kLimitExceeded, msg::kTookTooLong, name, base::FormatDuration(limit)));
  }
  ChildResult reply;
  base::Status decoded;
  // A reply that decodes is believed whatever the exit status; a coded reply becomes that coded
  // error.
  if (auto j = base::ParseJSON(out_bytes.data())) {
    decoded = base::DecodeJson(*j, &reply);
  } else {
    decoded = base::Unexpected(j.error());
  }
  if (decoded) {
    if (!reply.code.empty()) return base::Unexpected(CodedError(reply.code, reply.message));
    return Extracted{std::move(reply.units), std::move(reply.warnings)};
  }
  // An allocation that failed under the child's limit ends the reader
  // with the words of whichever library made it.
  if (!err.over() && RanOutOfMemory(err_bytes.data())) {
    return base::Unexpected(
        Errf(kLimitExceeded, msg::kNeedsMemory, name, HumanBytes(MemBytesOf(*this))));
  }
  std::string why;
  // The reason is chosen in order: error output over its limit, a failure to run, an unsuccessful
  // exit, and then the decode error of a child that exited cleanly.
  if (err.over()) {
    why = "signal: killed";  // the error output passed its limit
  } else if (!status) {
    why = status.error().message();
  } else if (!status->Success()) {
    why = status->Text();
  } else {
    why = decoded.error().message();
  }
  return base::Unexpected(Errf(kMalformed, msg::kReaderStopped, name, FirstLine(why)));
}

// Defaults are filled once, and the lambda holds its own copy of iso, so every call uses the same
// timeout and memory size.
PdfExtractor IsolatedExtractor(Isolation iso) {
  iso.timeout = TimeoutOf(iso);
  iso.mem_bytes = MemBytesOf(iso);
  return [iso = std::move(iso)](std::string_view name, std::string_view data,
                                const Limits& limits) { return iso.Extract(name, data, limits); };
}

}  // namespace kelto::docs
