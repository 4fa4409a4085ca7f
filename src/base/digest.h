#pragma once

// Content digests: "sha256:" followed by 64 lower-case hex digits, the
// identity of model weights and of everything else the program addresses by
// content. A Digest is always well formed: the only ways to make one are
// the parsers below and hashing (crypto::HashingSink), so a digest that
// reaches a path (a blob's file name) cannot climb out of its folder.

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::base {

class Digest {
 public:
  // Parses "sha256:<64 lower-case hex digits>" and nothing else (no other
  // algorithm, no upper case, no short or long hex). Fails with "invalid
  // digest %q" (code kInvalid).
  static Result<Digest> Parse(std::string_view text);
  // A pin: the same, with the "sha256:" prefix optional.
  static Result<Digest> ParsePin(std::string_view text);
  // `text` with one leading "sha256:" removed, unchecked: how digests that
  // the program's own files may write with or without the prefix compare.
  static std::string_view WithoutPrefix(std::string_view text) {
    if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    return text;
  }
  // A digest text as people see it, unchecked: without one leading
  // "sha256:", cut to its first 12 characters.
  static std::string ShortOf(std::string_view text) {
    return std::string(WithoutPrefix(text).substr(0, 12));
  }
  // Whether `text` parses.
  static bool Valid(std::string_view text) { return Parse(text).has_value(); }

  // "sha256:<hex>".
  const std::string& str() const { return text_; }
  // The 64 hex digits.
  std::string_view hex() const { return std::string_view(text_).substr(kPrefix.size()); }
  // The first 12 hex digits, as digests are shown to people.
  std::string Short() const { return std::string(hex().substr(0, 12)); }

  bool operator==(const Digest& o) const { return text_ == o.text_; }
  std::strong_ordering operator<=>(const Digest& o) const { return text_ <=> o.text_; }

  static constexpr std::string_view kPrefix = "sha256:";

 private:
  explicit Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace kelto::base
