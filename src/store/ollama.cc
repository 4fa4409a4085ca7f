// Reading models straight from Ollama's on-disk store, without the daemon.
//
// A root holds manifests/<registry>/<namespace>/<model>/<tag> (JSON with a
// config digest and a list of layers) and blobs/sha256-<hex>. The weights are
// the first layer of the model media type; the config blob names the
// quantisation and the parameter count.

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/digest.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "store/source_internal.h"

namespace kelto::store {

namespace {

// The folder under manifests/ that Ollama names after its default registry.
constexpr std::string_view kDefaultRegistry = "registry.ollama.ai";
// Compared exactly against each layer's mediaType; the first layer that matches is taken as the
// weights.
constexpr std::string_view kWeightsMediaType = "application/vnd.ollama.image.model";
// Manifests and config blobs are small JSON documents.
constexpr uint64_t kMaxJsonBytes = 16 << 20;

// A name is one or more "/"-separated segments, each starting with a letter or digit. So "llama3"
// and "org/llama3" match, but "/x", "x//y", a trailing "/" and segments like ".." or "." do not.
const RE2& NamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)*$");
  return re;
}
// A tag is 1 to 128 characters, starting with a letter or digit, and never contains "/" or ":".
const RE2& TagPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return re;
}

// One entry of the manifest's layers list; a field that is missing or null in the JSON keeps its
// empty or zero value.
struct Layer {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
};

// config_digest stays empty when the manifest has no config or no config digest; layers keep file
// order.
struct OllamaManifest {
  std::string config_digest;
  std::vector<Layer> layers;
};

// A missing or null key reads as an empty string, not an error. Only a value of another JSON type
// fails, so callers cannot tell absent from "".
base::Result<std::string> StringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("field {} is not a string", key);
  return it->get<std::string>();
}

// Every field is optional and only a wrong type fails. A JSON null document yields a manifest with
// no layers, which ResolveOllama then reports as having no weights layer.
base::Result<OllamaManifest> DecodeManifest(std::string_view text) {
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(text));
  OllamaManifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return base::Fail("manifest is not a JSON object");
  if (auto c = j.find("config"); c != j.end() && !c->is_null()) {
    if (!c->is_object()) return base::Fail("field config is not an object");
    KELTO_TRY_ASSIGN(m.config_digest, StringField(*c, "digest"));
  }
  if (auto ls = j.find("layers"); ls != j.end() && !ls->is_null()) {
    if (!ls->is_array()) return base::Fail("field layers is not a list");
    for (const auto& l : *ls) {
      if (!l.is_object()) return base::Fail("a layer is not an object");
      Layer layer;
      KELTO_TRY_ASSIGN(layer.media_type, StringField(l, "mediaType"));
      KELTO_TRY_ASSIGN(layer.digest, StringField(l, "digest"));
      if (auto s = l.find("size"); s != l.end() && !s->is_null()) {
        // Floats such as 1.5 fail here; any integer, negative included, is taken as it stands.
        if (!s->is_number_integer()) return base::Fail("field size is not an integer");
        layer.size = s->get<int64_t>();
      }
      m.layers.push_back(std::move(layer));
    }
  }
  return m;
}

// root/blobs/sha256-<hex> for "sha256:<hex>".
std::string OllamaBlobPath(const std::string& root, const base::Digest& digest) {
  // Example: root "/r" and digest "sha256:ab…" give "/r/blobs/sha256-ab…", with "-" in the file
  // name where the digest text has ":".
  return base::JoinPath(root, "blobs", "sha256-" + std::string(digest.hex()));
}

struct ModelInfo {
  std::string quant;
  std::string params;
};

// The labels of the config blob; empty on any failure.
ModelInfo OllamaModelInfo(const std::string& root, const std::string& config_digest) {
  ModelInfo info;
  // A manifest without a config leaves config_digest empty, which fails to parse here, so the
  // labels simply stay empty rather than stopping resolution.
  auto digest = base::Digest::Parse(config_digest);
  if (!digest) return info;
  // Plain files only: a pipe or device placed in the store would block.
  auto text = base::ReadRegularFile(OllamaBlobPath(root, *digest), kMaxJsonBytes);
  if (!text) return info;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return info;
  auto quant = StringField(*j, "file_type");
  auto params = StringField(*j, "model_type");
  // Both labels or neither: if either field is a non-string, both stay empty.
  if (!quant || !params) return info;
  info.quant = *quant;
  info.params = *params;
  return info;
}

// Files under `dir`, depth first in lexical order, as "/"-joined paths
// relative to it. Unreadable folders are passed over.
void Walk(const std::filesystem::path& dir, const std::string& prefix,
          std::vector<std::string>* out) {
  // Errors go to error_code instead of throwing, so a root with no manifests folder just
  // contributes no files.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::string, bool>> entries;
  for (const auto& e : it) {
    std::error_code sec;
    // A symlink to a folder is not followed; it is listed as if it were a tag file, so the walk
    // cannot loop or leave the tree.
    bool is_dir = e.is_directory(sec) && !e.is_symlink(sec);
    entries.emplace_back(e.path().filename().string(), is_dir);
  }
  // Pairs sort by name first, giving lexical byte order independent of the order the directory
  // returns.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    // The top level has an empty prefix, so paths have no leading "/", e.g.
    // "library/llama3/latest".
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (is_dir) {
      Walk(dir / name, rel, out);
    } else {
      out->push_back(rel);
    }
  }
}

}  // namespace

// Neither folder is checked to exist. If both resolve to the same folder it appears twice;
// ListOllamaModels drops the repeats through its seen set.
std::vector<std::string> OllamaRoots() {
  std::vector<std::string> roots;
  std::string env = base::Getenv("OLLAMA_MODELS");
  if (!env.empty()) roots.push_back(env);
  std::string home = base::HomeDir();
  if (!home.empty()) roots.push_back(base::JoinPath(home, ".ollama/models"));
  return roots;
}

// Splits at the first ":". "llama3:8b" gives model "llama3" and tag "8b", "llama3:" keeps
// "latest", and "a:b:c" gives tag "b:c", which TagPattern rejects. A single-segment name then
// gains "library/", so "llama3" is looked up at manifests/registry.ollama.ai/library/llama3/latest
// under each root.
base::Result<ResolvedModel> ResolveOllama(std::string_view name) {
  std::string model(name);
  std::string tag = "latest";
  if (size_t colon = model.find(':'); colon != std::string::npos) {
    if (colon + 1 < model.size()) tag = model.substr(colon + 1);
    model = model.substr(0, colon);
  }
  if (!RE2::FullMatch(model, NamePattern()) || !RE2::FullMatch(tag, TagPattern()))
    return base::Errorf(base::Code::kInvalid, "invalid Ollama model name {}", base::Quote(name));
  if (model.find('/') == std::string::npos) model = "library/" + model;

  // Every manifest path checked, listed in the not-found message.
  std::vector<std::string> tried;
  for (const std::string& root : OllamaRoots()) {
    std::string path =
        base::JoinPath(base::JoinPath(root, "manifests", kDefaultRegistry), model, tag);
    tried.push_back(path);
    auto text = base::ReadRegularFile(path, kMaxJsonBytes);
    // Only a missing, unreadable or non-regular manifest moves on to the next root. Past this
    // point every path returns, so a broken manifest in an earlier root is reported even if a
    // later root holds a good one.
    if (!text) continue;

    // The first readable manifest decides.
    auto manifest = DecodeManifest(*text);
    if (!manifest) return base::Wrap(manifest.error(), "parse ollama manifest " + path);
    const Layer* weights = nullptr;
    for (const auto& l : manifest->layers) {
      if (l.media_type == kWeightsMediaType) {
        weights = &l;
        break;
      }
    }
    if (weights == nullptr)
      return base::Errorf("ollama model {} has no weights layer", base::Quote(name));
    auto digest = base::Digest::Parse(weights->digest);
    if (!digest)
      return base::Errorf(base::Code::kInvalid, "ollama manifest {} has an invalid layer digest",
                          path);
    // The blob is looked for in the same root as the manifest that named it.
    std::string blob = OllamaBlobPath(root, *digest);
    auto info = Lookup(blob);
    if (!info) return base::Wrap(info.error(), "ollama model layer missing at " + blob);
    // Labels are best effort and never fail resolution.
    ModelInfo labels = OllamaModelInfo(root, manifest->config_digest);

    ResolvedModel m;
    m.path = blob;
    m.digest = std::move(*digest);
    // The size is the one the manifest declares for the layer, not the size Lookup found.
    m.size = weights->size;
    m.source = "ollama:" + std::string(name);
    m.shared = true;
    m.quant = labels.quant;
    m.params = labels.params;
    return m;
  }
  return base::Errorf(base::Code::kNotFound,
                      "model {} is not on this computer; download it with:\n  ollama pull {}\n"
                      "(looked in {})",
                      name, name, base::Join(tried, ", "));
}

// The pin is parsed before any disk read, so a malformed pin fails first. An empty pin skips the
// comparison. The digest compared is the one the manifest names, not a hash of the file.
base::Result<ResolvedModel> ResolvePinnedOllama(std::string_view name, std::string_view pin_text) {
  KELTO_TRY_ASSIGN(std::optional<base::Digest> pin, NormalizeDigest(pin_text));
  KELTO_TRY_ASSIGN(ResolvedModel m, ResolveOllama(name));
  if (pin && m.digest != pin)
    return base::Errorf(base::Code::kInvalid,
                        "ollama model {} on this computer has weights {}, but the unit was built "
                        "and tested with {}; this computer pulled a different version of {}",
                        name, m.digest->str(), pin->str(), name);
  return m;
}

// Each file at least two levels below the registry folder is read as <model path>/<tag>; top-level
// files are skipped and no file is checked to be a manifest. Entries keep the first root's order,
// and the set drops repeats from later roots.
std::vector<std::string> ListOllamaModels() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& root : OllamaRoots()) {
    std::vector<std::string> files;
    Walk(std::filesystem::path(base::JoinPath(root, "manifests", kDefaultRegistry)), "", &files);
    for (const std::string& rel : files) {
      auto parts = base::Split(rel, "/");
      if (parts.size() < 2) continue;
      std::string tag = parts.back();
      parts.pop_back();
      std::string model = base::Join(parts, "/");
      // 8 is the length of "library/", so "library/llama3/latest" lists as "llama3:latest", the
      // short form ResolveOllama accepts.
      if (model.starts_with("library/")) model = model.substr(8);
      std::string entry = model + ":" + tag;
      if (seen.insert(entry).second) out.push_back(entry);
    }
  }
  return out;
}

}  // namespace kelto::store
