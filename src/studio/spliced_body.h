#pragma once

// Large JSON request bodies read as they arrive. Such a body carries a file
// as one long base64 string beside a few short fields: the file is decoded
// into its sink while its bytes come in, and only the rest of the body is
// kept, to be read as usual. A body of any other shape is still had back
// whole, byte for byte, so that it is answered exactly as if it had been
// read whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kelto::studio {

// Decodes standard base64 text, given a piece at a time, into `out` (not
// owned), in writes of up to 256 KiB. From the first character that is
// not plain base64 (the alphabet, with "=" or "==" only to end the last
// group) it keeps the text as it arrives instead; the text given so far
// can always be had back.
class Base64Spool {
 public:
  explicit Base64Spool(base::Sink& out) : out_(out) {}
  Base64Spool(const Base64Spool&) = delete;
  Base64Spool& operator=(const Base64Spool&) = delete;

  // Takes the next piece of the text. Fails only when `out` fails.
  base::Status Write(std::string_view text);
  // The text has ended: decodes a last group with padding and writes what
  // is buffered. An unfinished group is kept as text.
  base::Status Finish();
  // Writes what is buffered.
  base::Status Flush();

  // Whether every character given so far was decoded (after Finish: the
  // whole text was plain base64).
  bool decoded() const { return !kept_; }
  // The decoded bytes written, or buffered for writing, so far.
  uint64_t bytes() const { return bytes_; }
  // The text given so far, given `decoded`, a source of the bytes `out`
  // was written (from the first); what was decoded is encoded again, which
  // gives the very text back.
  base::Result<std::string> Text(base::Source& decoded);

 private:
  // Keeps the text as it comes from now on.
  void Keep();

  base::Sink& out_;
  std::string buffer_;  // decoded, not yet written
  char group_[4] = {};  // a group not yet decoded
  size_t group_size_ = 0;
  bool padded_ = false;  // the group holds "="
  bool kept_ = false;
  std::string text_;  // the text from the first character not decoded
  std::string last_;  // a last group with padding, as given, once decoded
  uint64_t last_bytes_ = 0;
  uint64_t bytes_ = 0;
};

// Reads a JSON body as it arrives. The one string that is at least 4096
// bytes long and holds no backslash has its characters handed to a
// Base64Spool; everything else is kept, with "\u0000" (a text no plain
// string can hold) standing in for that string's characters. Strings are
// found as the JSON reader finds them: a quote after a backslash is inside.
class SplicedBody : public base::Sink {
 public:
  static constexpr size_t kLong = 4096;

  explicit SplicedBody(Base64Spool& spool) : spool_(spool) {}
  // Fails only when the spool fails; every later write fails the same way.
  base::Status Write(std::string_view data) override;
  // The body has ended: what the spool buffers is written.
  base::Status Close() override;
  // Why a write failed.
  const std::optional<base::Error>& error() const { return error_; }

  // After the whole body: whether it was split, which needs exactly one
  // such string, the body ending outside any string, and every character
  // of that string decoded by the spool.
  bool Spliced() const;
  // The body with the stand-in in place of the long string's characters.
  std::string Rest() const;
  // Where the stand-in string (its opening quote) begins in Rest().
  size_t StandInAt() const { return at_ - 1; }
  // The body as it came, after Close; `decoded` as for Base64Spool::Text.
  base::Result<std::string> Whole(base::Source& decoded);

 private:
  enum class State { kOutside, kString, kLong };
  base::Status Take(std::string_view data);
  base::Status InString(std::string_view* data);
  base::Status InLong(std::string_view* data);

  Base64Spool& spool_;
  State state_ = State::kOutside;
  std::string kept_;        // the body but for the long string's characters
  size_t at_ = 0;           // where in kept_ they belong
  size_t start_ = 0;        // where the string being read begins in kept_
  bool escape_ = false;     // the next character is escaped
  bool backslash_ = false;  // the string being read holds a backslash
  bool long_seen_ = false;  // a long string went to the spool
  bool spoiled_ = false;    // it held a backslash, or another long string came
  std::optional<base::Error> error_;
};

}  // namespace kelto::studio
