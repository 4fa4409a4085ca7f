#pragma once

// Model sources: turning the source a manifest names (plus an optional
// SHA-256 pin) into a local weights file.
//
// Source forms, the first that fits decides (prefixes compared exactly):
//   "ollama:<name>[:<tag>]"            a model in Ollama's on-disk store
//   "hf:<org>/<repo>[@<rev>]/<file>"   a file on the Hugging Face hub
//   "http://..." or "https://..."      a file at that address
//   anything else                      a local file path
//
// Hub and URL files are downloaded once into the blob store (blobs/sha256),
// hashed while they arrive and checked against the pin; unpinned downloads
// are remembered in downloads.json so the next resolve needs no network.
// Every call is independent and safe from several threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "http/client.h"
#include "store/blob.h"
#include "store/store.h"

namespace kelto::store {

// A source resolved to a local file.
struct ResolvedModel {
  std::string path;                    // the file to load; absolute for local sources
  std::optional<base::Digest> digest;  // none for local files
  int64_t size = 0;                    // bytes
  std::string source;                  // as the caller wrote it ("ollama:" + name for Ollama)
  // True when the file belongs to the user or to Ollama rather than being a
  // blob of the store.
  bool shared = false;
  std::string quant;   // Ollama's quantisation label; empty otherwise
  std::string params;  // Ollama's parameter-count label; empty otherwise
};

// Resolves `source` with the optional `pin` ("sha256:<hex>" or the bare
// 64 hex digits; empty for none). May download hub and URL sources; `ctx`
// cancels a download, and a failed or cancelled one leaves no file and no
// record behind. Errors carry the messages users see, for example
// "download <source>: 404 Not Found" or the three-line integrity message.
base::Result<ResolvedModel> ResolveContext(const Store& store, const base::Context& ctx,
                                           std::string_view source, std::string_view pin,
                                           const Progress& progress = nullptr);
// ResolveContext with a context that is never cancelled.
base::Result<ResolvedModel> Resolve(const Store& store, std::string_view source,
                                    std::string_view pin, const Progress& progress = nullptr);

// The model when the source is present on this machine, found without any
// network access; nothing otherwise. Writes nothing and never fails.
std::optional<ResolvedModel> Cached(const Store& store, std::string_view source,
                                    std::string_view pin);

// Bytes the source would download: for hub and URL sources the length the
// server announces to a HEAD request (-1 when none), asked every time; for
// other sources the size of what is present, else 0.
base::Result<int64_t> DownloadSize(const Store& store, const base::Context& ctx,
                                   std::string_view source);

// An Ollama model by name[:tag] (without "ollama:"), read from Ollama's
// on-disk stores without the daemon. A missing model fails with a message
// containing "is not on this computer".
base::Result<ResolvedModel> ResolveOllama(std::string_view name);
// ResolveOllama plus the comparison with `pin` (empty: none).
base::Result<ResolvedModel> ResolvePinnedOllama(std::string_view name, std::string_view pin);
// name:tag of every model in Ollama's stores, in discovery order, each once.
std::vector<std::string> ListOllamaModels();

// Ollama's store folders, in order: $OLLAMA_MODELS when set and not empty,
// then ~/.ollama/models.
std::vector<std::string> OllamaRoots();

// The digest a pin names, with or without the "sha256:" prefix; nothing for
// an empty pin. Anything else fails with "sha256 pin %q must be 64 lowercase
// hex digits, optionally prefixed with sha256:".
base::Result<std::optional<base::Digest>> NormalizeDigest(std::string_view pin);

// The file address of an "hf:" source (`rest` is the text after "hf:").
base::Result<std::string> HfResolveURL(std::string_view rest);
// Escapes each "/"-separated piece of a repository file path as a path
// segment, keeping the "/" between them.
std::string HfEscapeFilePath(std::string_view path);
// Headers of hub requests: User-Agent, and Authorization from HF_TOKEN,
// HUGGING_FACE_HUB_TOKEN or HUGGINGFACE_TOKEN (the first set and not empty).
http::Headers HfHeaders();

// The hub's base address, "https://huggingface.co" unless replaced (tests
// point it at a loopback server). Not thread-safe against concurrent
// resolves; set it once before use.
std::string HubEndpoint();
void SetHubEndpoint(std::string endpoint);

}  // namespace kelto::store
