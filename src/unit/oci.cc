/*
 * Turns OCI image manifests and indexes into JSON bytes and back. Decoding parses the JSON, and
 * manifests are first rejected if they look like an index. The bytes then go through the generic
 * field decoder, after which every descriptor's digest is checked, each failure naming its
 * position.
 */
#include "unit/oci.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace kelto::unit {
namespace {

base::Status CheckDigest(const Descriptor& d, std::string_view where) {
  if (base::Digest::Valid(d.digest)) return {};
  // The digest is quoted so that an empty or odd value stays visible in the message.
  return base::Errorf(base::Code::kInvalid, "{}: invalid digest {}", where, base::Quote(d.digest));
}

}  // namespace

std::string Descriptor::Annotation(std::string_view key) const {
  // A std::string is built from the key because the map is keyed by std::string.
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

std::string ImageManifest::Annotation(std::string_view key) const {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

// The -1 indent gives the compact form the header describes.
std::string EncodeManifest(const ImageManifest& m) { return base::ToJSON(base::EncodeJson(m), -1); }

bool IsIndexMediaType(std::string_view media_type) {
  return media_type == kImageIndexMediaType || media_type == kDockerManifestListMediaType;
}

base::Result<ImageManifest> DecodeManifest(std::string_view bytes) {
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(bytes));
  if (j.is_object()) {
    auto type = j.find("mediaType");
    // An index is recognised by its media type, or by its shape: "manifests" present with no
    // "config". The shape check catches indexes that omit mediaType.
    if ((type != j.end() && type->is_string() && IsIndexMediaType(type->get<std::string>())) ||
        (!j.contains("config") && j.contains("manifests")))
      return base::Unexpected(
          base::Error("image manifest: an image index (a list of manifests) is not a unit artifact",
                      base::Code::kInvalid, std::string(kIndexReason)));
  }
  ImageManifest m;
  // The OCI default the struct starts with is cleared, so the field holds only what the decoder
  // takes from the input.
  m.media_type.clear();
  KELTO_TRY_WRAP(base::DecodeJson(j, &m), "image manifest");
  KELTO_TRY(CheckDigest(m.config, "image manifest: config"));
  // Each failure names its position, e.g. "image manifest: layers[2]: invalid digest ...".
  for (size_t i = 0; i < m.layers.size(); ++i)
    KELTO_TRY(CheckDigest(m.layers[i], "image manifest: layers[" + std::to_string(i) + "]"));
  return m;
}

std::string EncodeIndex(const ImageIndex& index) {
  // Indented by two with a trailing newline, as index.json is written.
  return base::ToJSON(base::EncodeJson(index), 2) + "\n";
}

base::Result<ImageIndex> DecodeIndex(std::string_view bytes) {
  KELTO_TRY_ASSIGN(base::Json j, base::ParseJSON(bytes));
  ImageIndex index;
  KELTO_TRY_WRAP(base::DecodeJson(j, &index), "image index");
  for (size_t i = 0; i < index.manifests.size(); ++i)
    KELTO_TRY(CheckDigest(index.manifests[i], "image index: manifests[" + std::to_string(i) + "]"));
  return index;
}

}  // namespace kelto::unit
