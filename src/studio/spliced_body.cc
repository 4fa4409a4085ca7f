/*
 * Splits a JSON body as it streams in. SplicedBody tracks string boundaries and keeps the body's
 * text, but hands the characters of the first long string without a backslash to a Base64Spool.
 * The spool decodes them in whole groups into its sink, and from the first character it cannot
 * decode it keeps raw text instead. Finish runs when that string closes, and Close flushes when
 * the body ends. Whole rebuilds the exact body by re-encoding the sink's bytes through Text.
 */
#include "studio/spliced_body.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace kelto::studio {
namespace {

// Checked only after a bulk decode; bytes from single groups wait in the buffer until then or
// until Finish.
constexpr size_t kFlushAt = 256 * 1024;

// Standard alphabet only; "=" is handled apart, and the URL-safe "-" and "_" make the spool keep
// text.
bool Plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

// ---------------------------------------------------------------- the spool

base::Status Base64Spool::Write(std::string_view text) {
  // Whole groups go through the decoder at once until a group it refuses;
  // from there one character at a time, to find where the plain text ends.
  bool whole_groups = true;
  while (!text.empty()) {
    if (kept_) {
      text_.append(text);
      return {};
    }
    if (group_size_ == 0 && whole_groups) {
      // Example: 10 characters with no pending group give n = 8, decoded in one call as 6 bytes;
      // the last 2 take the per-character path.
      const size_t n = text.size() - text.size() % 4;
      // Padding ends the text, so it is never taken from the middle of it.
      if (n > 0 && text[n - 1] != '=') {
        const size_t before = buffer_.size();
        if (base::Base64DecodeAppend(text.substr(0, n), &buffer_)) {
          bytes_ += n / 4 * 3;
          text.remove_prefix(n);
          if (buffer_.size() >= kFlushAt) KELTO_TRY(Flush());
          continue;
        }
        // The decoder refused these characters, so what it appended is dropped and the bad
        // character is found one at a time for the rest of this call.
        buffer_.resize(before);
      }
      whole_groups = false;
    }
    const char c = text.front();
    if (!padded_ && Plain(c)) {
      group_[group_size_++] = c;
    } else if (c == '=' && ((!padded_ && group_size_ >= 2) || (padded_ && group_size_ == 3))) {
      group_[group_size_++] = c;
      padded_ = true;
    } else {
      // The refused character is still at the front of `text`, so the next pass appends it to
      // text_ after the pending group.
      Keep();
      continue;
    }
    text.remove_prefix(1);
    if (group_size_ == 4 && !padded_) {
      base::Base64DecodeAppend({group_, 4}, &buffer_);
      bytes_ += 3;
      group_size_ = 0;
    }
  }
  return {};
}

base::Status Base64Spool::Finish() {
  if (!kept_ && group_size_ > 0) {
    std::string last;
    // Only a padded group can be pending with four characters, since an unpadded one is decoded at
    // once; its byte count goes to last_bytes_ so that Text re-encodes it from last_ and not from
    // the sink.
    if (group_size_ == 4 && base::Base64DecodeAppend({group_, 4}, &last)) {
      buffer_ += last;
      bytes_ += last.size();
      last_.assign(group_, 4);
      last_bytes_ = last.size();
      group_size_ = 0;
    } else {
      Keep();
    }
  }
  return Flush();
}

base::Status Base64Spool::Flush() {
  if (buffer_.empty()) return {};
  KELTO_TRY(out_.Write(buffer_));
  buffer_.clear();
  return {};
}

void Base64Spool::Keep() {
  kept_ = true;
  text_.assign(group_, group_size_);
  group_size_ = 0;
}

base::Result<std::string> Base64Spool::Text(base::Source& decoded) {
  KELTO_TRY(Flush());
  std::string text;
  uint64_t left = bytes_ - last_bytes_;  // a multiple of 3
  text.reserve(left / 3 * 4 + last_.size() + group_size_ + text_.size());
  // The chunk is a multiple of 3 bytes, so each piece encodes without padding, and the pieces join
  // into the same text the whole would give.
  std::string chunk(3 * 65536, '\0');
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    KELTO_TRY_ASSIGN(size_t got, base::ReadFull(decoded, chunk.data(), want));
    if (got != want) return base::Unexpected(base::UnexpectedEOF());
    text += base::Base64Encode(std::string_view(chunk).substr(0, got));
    left -= got;
  }
  text += last_;
  text.append(group_, group_size_);
  text += text_;
  return text;
}

// ---------------------------------------------------------------- the body

base::Status SplicedBody::Write(std::string_view data) {
  if (error_) return base::Unexpected(*error_);
  base::Status st = Take(data);
  if (!st) error_ = st.error();
  return st;
}

base::Status SplicedBody::Take(std::string_view data) {
  while (!data.empty()) {
    switch (state_) {
      case State::kOutside: {
        // Outside a string JSON has no escapes, so the first quote always opens one; start_ marks
        // the character after it.
        const size_t quote = data.find('"');
        if (quote == std::string_view::npos) {
          kept_.append(data);
          return {};
        }
        kept_.append(data.substr(0, quote + 1));
        data.remove_prefix(quote + 1);
        state_ = State::kString;
        start_ = kept_.size();
        escape_ = backslash_ = false;
        break;
      }
      case State::kString:
        KELTO_TRY(InString(&data));
        break;
      case State::kLong:
        KELTO_TRY(InLong(&data));
        break;
    }
  }
  return {};
}

// A string kept with the body, until it proves to be the long one.
base::Status SplicedBody::InString(std::string_view* data) {
  size_t i = 0;
  for (; i < data->size(); ++i) {
    const char c = (*data)[i];
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = backslash_ = true;
    } else if (c == '"') {
      break;
    }
  }
  kept_.append(data->substr(0, i));
  const bool closed = i < data->size();
  data->remove_prefix(closed ? i + 1 : i);
  // Checked on every piece, so a string moves to the spool on the piece where its kept length
  // first reaches 4096, taking its earlier characters out of kept_; a backslash before that keeps
  // it here.
  if (!backslash_ && kept_.size() - start_ >= kLong) {
    if (long_seen_) {
      spoiled_ = spoiled_ || closed;
    } else {
      // The long string: its characters so far go to the spool.
      KELTO_TRY(spool_.Write(std::string_view(kept_).substr(start_)));
      kept_.resize(start_);
      at_ = start_;
      long_seen_ = true;
      state_ = State::kLong;
      if (!closed) return {};
      KELTO_TRY(spool_.Finish());
    }
  }
  if (closed) {
    kept_.push_back('"');
    state_ = State::kOutside;
  }
  return {};
}

// The long string's characters, straight to the spool.
base::Status SplicedBody::InLong(std::string_view* data) {
  // The previous piece ended in a backslash: the escaped character, even a quote, goes to the
  // spool without ending the string.
  if (escape_) {
    KELTO_TRY(spool_.Write(data->substr(0, 1)));
    data->remove_prefix(1);
    escape_ = false;
    return {};
  }
  const void* quote_at = std::memchr(data->data(), '"', data->size());
  const size_t quote = quote_at == nullptr
                           ? data->size()
                           : static_cast<size_t>(static_cast<const char*>(quote_at) - data->data());
  // Only a backslash before the closing quote counts; the spool stops decoding at it, which keeps
  // the string recoverable for Whole.
  if (const void* slash = std::memchr(data->data(), '\\', quote); slash != nullptr) {
    // Not a plain string after all.
    const size_t n = static_cast<size_t>(static_cast<const char*>(slash) - data->data()) + 1;
    KELTO_TRY(spool_.Write(data->substr(0, n)));
    data->remove_prefix(n);
    escape_ = spoiled_ = true;
    return {};
  }
  KELTO_TRY(spool_.Write(data->substr(0, quote)));
  if (quote == data->size()) {
    *data = {};
    return {};
  }
  data->remove_prefix(quote + 1);
  KELTO_TRY(spool_.Finish());
  kept_.push_back('"');
  state_ = State::kOutside;
  return {};
}

base::Status SplicedBody::Close() { return spool_.Flush(); }

bool SplicedBody::Spliced() const {
  return long_seen_ && !spoiled_ && state_ == State::kOutside && spool_.decoded();
}

std::string SplicedBody::Rest() const {
  std::string rest = kept_;
  if (long_seen_) rest.insert(at_, "\\u0000");
  return rest;
}

base::Result<std::string> SplicedBody::Whole(base::Source& decoded) {
  if (!long_seen_) return kept_;
  KELTO_TRY_ASSIGN(std::string text, spool_.Text(decoded));
  std::string whole;
  whole.reserve(kept_.size() + text.size());
  whole.append(kept_, 0, at_);
  whole += text;
  whole.append(kept_, at_);
  return whole;
}

}  // namespace kelto::studio
