#pragma once

// The OCI records a unit artifact is made of: descriptors, the image
// manifest and the image index, with the media types, artifact types and
// annotation keys the program writes. Manifests are written compact, members
// in the order the records declare them and annotation keys in byte order,
// so the same content always gives the same bytes and digest.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"

namespace kelto::unit {

// Media types.
inline constexpr std::string_view kImageManifestMediaType =
    "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kImageIndexMediaType = "application/vnd.oci.image.index.v1+json";
// The reason of the error of decoding an image index as a manifest.
inline constexpr std::string_view kIndexReason = "IMAGE_INDEX";
// Docker's form of an image index.
inline constexpr std::string_view kDockerManifestListMediaType =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kConfigMediaType = "application/vnd.keltovan.unit.config.v1+json";
inline constexpr std::string_view kSourceMediaType =
    "application/vnd.keltovan.unit.source.v1.tar+gzip";
inline constexpr std::string_view kModelMediaType = "application/vnd.keltovan.model.v1.gguf";

// Artifact types.
inline constexpr std::string_view kUnitArtifactType = "application/vnd.keltovan.unit.v1";
inline constexpr std::string_view kWorkflowArtifactType = "application/vnd.keltovan.workflow.v1";

// Annotation keys.
inline constexpr std::string_view kAnnotationTitle = "org.opencontainers.image.title";
inline constexpr std::string_view kAnnotationVersion = "org.opencontainers.image.version";
inline constexpr std::string_view kAnnotationDescription = "org.opencontainers.image.description";
inline constexpr std::string_view kAnnotationCreated = "org.opencontainers.image.created";
inline constexpr std::string_view kAnnotationAuthors = "org.opencontainers.image.authors";
inline constexpr std::string_view kAnnotationLicenses = "org.opencontainers.image.licenses";
inline constexpr std::string_view kAnnotationRefName = "org.opencontainers.image.ref.name";
inline constexpr std::string_view kAnnotationSealed = "spec-keltovan.sealed";
inline constexpr std::string_view kAnnotationModelID = "spec-keltovan.model.id";
inline constexpr std::string_view kAnnotationModelSource = "spec-keltovan.model.source";

// Annotations, always in byte order of their keys.
using Annotations = std::map<std::string, std::string>;

// What a blob is: its media type, digest and size, and annotations. In an
// image index an entry also names the manifest's artifact type.
struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:<hex>"; checked by every decoder
  int64_t size = 0;
  Annotations annotations;
  std::string artifact_type;

  template <typename V>
  void Fields(V& v) {
    v("mediaType", media_type);
    v("digest", digest);
    v("size", size);
    v("annotations", annotations, base::kOmitEmpty);
    v("artifactType", artifact_type, base::kOmitEmpty);
  }

  // The digest as a value: "invalid digest %q" unless well formed. The
  // decoders below and every descriptor the program makes hold one.
  base::Result<base::Digest> Digest() const { return base::Digest::Parse(digest); }
  // The annotation `key`, or "" when absent.
  std::string Annotation(std::string_view key) const;

  bool operator==(const Descriptor&) const = default;
};

// An OCI image manifest (image-spec 1.1): the artifact's root.
struct ImageManifest {
  int64_t schema_version = 2;
  std::string media_type = std::string(kImageManifestMediaType);
  std::string artifact_type;
  Descriptor config;
  std::vector<Descriptor> layers;
  Annotations annotations;

  template <typename V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("mediaType", media_type);
    v("artifactType", artifact_type, base::kOmitEmpty);
    v("config", config);
    v("layers", layers);
    v("annotations", annotations, base::kOmitEmpty);
  }

  std::string Annotation(std::string_view key) const;
};

// An OCI image index: the list of manifests a layout holds.
struct ImageIndex {
  int64_t schema_version = 2;
  std::string media_type = std::string(kImageIndexMediaType);
  std::vector<Descriptor> manifests;

  template <typename V>
  void Fields(V& v) {
    v("schemaVersion", schema_version);
    v("mediaType", media_type);
    v("manifests", manifests);
  }
};

// The compact JSON bytes of a manifest (no spaces, no final line break;
// "<", ">" and "&" in strings as \u escapes).
std::string EncodeManifest(const ImageManifest& m);
// Reads a manifest. Unknown members are ignored; a member of the wrong
// kind or a digest that is not "sha256:" and 64 lower-case hex digits fails.
// An image index (its media type one of an index, or a list of manifests
// and no config) fails with "image manifest: an image index (a list of
// manifests) is not a unit artifact", reason kIndexReason.
base::Result<ImageManifest> DecodeManifest(std::string_view bytes);
// Whether `media_type` is that of an image index (OCI's or Docker's).
bool IsIndexMediaType(std::string_view media_type);

// The index.json bytes: indented by two spaces, with a final line break.
std::string EncodeIndex(const ImageIndex& index);
// Reads an index, checking every entry's digest as DecodeManifest does.
base::Result<ImageIndex> DecodeIndex(std::string_view bytes);

}  // namespace kelto::unit
