/*
 * Build and Resolve store a workflow in the unit store and read it back. Build loads and validates
 * the file, pushes its raw bytes as the layer and the loaded spec as compact JSON config, then
 * pushes an annotated image manifest, adds it to the store and tags it with the spec's
 * name:version. Resolve finds a manifest by reference and reads it and its config through
 * ReadBounded. It then checks the artifact type and rebuilds the Spec from the config alone,
 * validating it before applying defaults.
 */
#include "workflow/pack.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "unit/build.h"
#include "unit/oci.h"

namespace kelto::workflow {
namespace {

// The bytes of a blob of the artifact, when neither its descriptor nor the
// stored file holds more than kMaxConfigBytes; `too_large` otherwise.
base::Result<std::string> ReadBounded(const unit::Layout& layout, const unit::Descriptor& d,
                                      std::string_view too_large) {
  // Refuses when the descriptor claims more than kMaxConfigBytes (4 << 20 = 4,194,304) or the
  // stored blob is larger. A failed Stat leaves only the descriptor check, and ReadBlob still gets
  // the same limit.
  KELTO_TRY_ASSIGN(base::Digest digest, d.Digest());
  auto info = base::Stat(layout.BlobPath(digest));
  if (d.size > kMaxConfigBytes || (info && info->size > static_cast<uint64_t>(kMaxConfigBytes))) {
    return base::Fail(std::string(too_large), base::Code::kInvalid);
  }
  return layout.ReadBlob(digest, kMaxConfigBytes);
}

}  // namespace

base::Result<Built> Build(const base::Context&, const store::Store& store,
                          const std::string& location) {
  // Load runs first, so a file that does not parse or validate returns before anything is pushed.
  // The raw read is separate because the layer keeps the file's bytes as they are, while the
  // config is the loaded spec.
  KELTO_TRY_ASSIGN(Spec spec, Load(location));
  KELTO_TRY_ASSIGN(std::string raw, ReadSpecFile(location));

  auto opened = unit::OpenUnitStore(store);
  if (!opened) return base::Wrap(opened.error(), "open unit store");
  unit::Layout& layout = *opened;

  unit::ImageManifest image;
  image.artifact_type = std::string(unit::kWorkflowArtifactType);
  KELTO_TRY_ASSIGN(
      unit::Descriptor layer,
      layout.PushBytes(kComposeMediaType, raw,
                       {{std::string(unit::kAnnotationTitle), std::string(kFileName)}}));
  image.layers.push_back(std::move(layer));
  // An indent of -1 is the compact JSON form that Resolve decodes back through FromJson.
  KELTO_TRY_ASSIGN(image.config,
                   layout.PushBytes(kConfigMediaType, base::ToJSON(ToJson(spec), -1)));

  image.annotations = {
      {std::string(unit::kAnnotationTitle), spec.name},
      {std::string(unit::kAnnotationVersion), spec.version},
      {std::string(unit::kAnnotationDescription), spec.description},
      {std::string(unit::kAnnotationCreated), base::FormatRFC3339(base::Time::Now().UTC())},
      {std::string(kAnnotationAgents), std::to_string(spec.agents.size())},
  };
  // Authors and licenses are set only when non-empty, while description is always present, even
  // when empty.
  if (!spec.author.empty()) image.annotations[std::string(unit::kAnnotationAuthors)] = spec.author;
  if (!spec.license.empty()) {
    image.annotations[std::string(unit::kAnnotationLicenses)] = spec.license;
  }

  auto pushed = layout.PushBytes(unit::kImageManifestMediaType, unit::EncodeManifest(image));
  if (!pushed) return base::Wrap(pushed.error(), "pack manifest");
  // The descriptor PushBytes returned gets the manifest's artifact type and annotations before it
  // is added and tagged, so the store's entry carries them too.
  unit::Descriptor desc = *pushed;
  desc.artifact_type = image.artifact_type;
  desc.annotations = image.annotations;
  if (auto st = layout.AddManifest(desc); !st) return base::Wrap(st.error(), "pack manifest");

  const std::string ref = spec.Ref();
  // Tagging comes last, so a failure anywhere earlier leaves any existing tag on its earlier
  // build.
  if (auto st = layout.Tag(desc, ref); !st) return base::Wrap(st.error(), "tag " + ref);
  // The agent count here matches the agents annotation written above.
  return Built{.ref = ref,
               .digest = desc.digest,
               .size = desc.size,
               .agents = static_cast<int64_t>(spec.agents.size())};
}

base::Result<Spec> Resolve(const base::Context& ctx, const store::Store& store,
                           std::string_view ref) {
  KELTO_TRY_ASSIGN(unit::Layout layout, unit::OpenUnitStore(store));
  return Resolve(ctx, layout, ref);
}

base::Result<Spec> Resolve(const base::Context&, const unit::Layout& layout, std::string_view ref) {
  auto found = layout.Resolve(ref);
  if (!found) {
    return base::Wrap(found.error(),
                      fmt::format("workflow {} not found locally", base::Quote(ref)));
  }
  // The manifest comes from the store as input from elsewhere, so it is size-checked before it is
  // decoded.
  KELTO_TRY_ASSIGN(std::string bytes,
                   ReadBounded(layout, *found, "workflow manifest is larger than 4 MiB"));
  KELTO_TRY_ASSIGN(unit::ImageManifest image, unit::DecodeManifest(bytes));
  // A unit or other artifact stored under the same reference is refused here, before its config is
  // read.
  if (image.artifact_type != unit::kWorkflowArtifactType) {
    return base::Errorf(base::Code::kInvalid,
                        "{} is not a workflow (artifact type {}) \u2014 `kelto run` handles "
                        "units, `kelto compose up` handles workflows",
                        ref, image.artifact_type);
  }
  KELTO_TRY_ASSIGN(std::string config,
                   ReadBounded(layout, image.config, "workflow config is larger than 4 MiB"));
  auto json = base::ParseJSON(config);
  if (!json) return base::Wrap(json.error(), "decode workflow config");
  auto spec = FromJson(*json);
  if (!spec) return base::Wrap(spec.error(), "decode workflow config");
  // The stored config is validated before defaults are applied, so defaults never mask a config
  // that no longer validates.
  KELTO_TRY(spec->Validate());
  spec->ApplyDefaults();
  return spec;
}

}  // namespace kelto::workflow
