#pragma once

// Runtime packages for tests: a small valid package whose archive entries a
// test can add to, drop or damage, written as a gzip tar with our own
// archive writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/host.h"
#include "runtime/runtime.h"

namespace kelto::runtime::testpkg {

struct Entry {
  archive::TarHeader h;
  std::string content;
};

inline archive::TarHeader Header(std::string name, archive::EntryType type, int64_t size = 0,
                                 uint32_t mode = 0755) {
  archive::TarHeader h;
  h.name = std::move(name);
  h.type = type;
  h.size = size;
  h.mode = mode;
  h.mtime = 1765647901;
  return h;
}

inline Entry FileEntry(std::string name, std::string content, uint32_t mode = 0755) {
  archive::TarHeader h = Header(std::move(name), archive::EntryType::kRegular,
                                static_cast<int64_t>(content.size()), mode);
  return {h, std::move(content)};
}

inline Entry DirEntry(std::string name) {
  return {Header(std::move(name), archive::EntryType::kDirectory), ""};
}

inline std::string Hex(std::string_view content) {
  return std::string((*crypto::DigestOf(content)).hex());
}

// A package: its metadata, the payload files it declares and whatever else
// the archive holds. Archive() puts runtime.json first unless a test set
// `metadata_json` to its own text or `metadata_name` elsewhere.
struct Package {
  Metadata md;
  std::vector<Entry> entries;
  std::string metadata_name = "runtime.json";
  std::string metadata_json;  // empty: FormatMetadata(md)

  // Declares `content` as payload file `path` (appended to "files" and to
  // the payload digest) and adds it to the archive.
  void AddPayload(const std::string& path, const std::string& content, uint32_t mode = 0755) {
    md.files.push_back({path, Hex(content), static_cast<int64_t>(content.size()), mode});
    payload_ += content;
    md.payload_digest = "sha256:" + Hex(payload_);
    entries.push_back(FileEntry(path, content, mode));
  }

  std::string Archive() const {
    base::StringSink out;
    archive::GzipWriter gz(out);
    archive::TarWriter tar(gz);
    if (!metadata_name.empty()) {
      std::string json = metadata_json.empty() ? FormatMetadata(md) : metadata_json;
      (void)tar.WriteFile(Header(metadata_name, archive::EntryType::kRegular, 0, 0644), json);
    }
    for (const Entry& e : entries) {
      (void)tar.WriteHeader(e.h);
      (void)tar.Write(e.content);
    }
    (void)tar.Close();
    (void)gz.Close();
    return out.data();
  }

 private:
  std::string payload_;
};

// A valid llama.cpp package for `os`/`arch` (the host's by default): a
// server, a one-shot executable, a library folder and a licence notice,
// every file declared.
inline Package Basic(std::string os = platform::HostOS(), std::string arch = platform::HostArch()) {
  Package p;
  Metadata& m = p.md;
  m.schema = std::string(kSchema);
  m.engine = "llama.cpp";
  m.version = "b9637";
  m.upstream_revision = "3f545bec";
  m.os = std::move(os);
  m.arch = std::move(arch);
  m.accelerator = "cpu";
  m.libc = "glibc";
  m.executable = "bin/llama-server";
  m.cli_executable = "bin/llama-cli";
  m.library_paths = {"lib"};
  m.protocol = "llama-server";
  m.licenses = {"MIT"};
  m.notices = {"LICENSE"};
  m.build_provenance = "test";
  p.entries.push_back(DirEntry("bin/"));
  p.AddPayload("bin/llama-server", "#!/bin/sh\necho server\n");
  p.AddPayload("bin/llama-cli", "#!/bin/sh\necho cli\n");
  p.AddPayload("lib/libggml.so", std::string(3000, 'g'), 0644);
  p.AddPayload("LICENSE", "MIT licence text\n", 0644);
  return p;
}

}  // namespace kelto::runtime::testpkg
