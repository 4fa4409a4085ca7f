/*
 * Packs a unit directory into the unit store as one image manifest. Builder::Run loads the
 * manifest, checks its documents, then stores blobs in this order: the source layer, any model
 * layers, then the config. It then stores and indexes the manifest, tags it with the manifest's
 * ref, and can export it. Builder keeps only references to its arguments, so Build constructs it
 * and runs it in a single expression. Failures return at once, and nothing stored before them is
 * removed.
 */
#include "unit/build.h"

#include <fmt/format.h>

#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/resolve.h"
#include "unit/export.h"
#include "unit/source.h"
#include "unitdocs/sources.h"

namespace kelto::unit {
namespace {

// One model file to embed.
struct SealTarget {
  std::string id;
  std::string source;
  std::string sha;
};

// A plain model yields one target under its own id. An auto model yields one per candidate, named
// by index: id "llm" with two candidates gives "llm.0" and "llm.1".
std::vector<SealTarget> TargetsOf(const manifest::Model& m) {
  if (!m.Auto()) return {{m.id, m.source, m.sha256}};
  std::vector<SealTarget> out;
  for (size_t i = 0; i < m.candidates.size(); ++i)
    out.push_back({fmt::format("{}.{}", m.id, i), m.candidates[i].source, m.candidates[i].sha256});
  return out;
}

class Builder {
 public:
  Builder(const base::Context& ctx, const store::Store& store, const std::string& dir,
          const BuildOptions& options)
      : ctx_(ctx), store_(store), dir_(dir), options_(options) {}

  base::Result<Built> Run() {
    KELTO_TRY_ASSIGN(manifest::Manifest m, manifest::Load(dir_));
    if (m.documents) KELTO_TRY(CheckDocuments(m.documents->sources));

    // OpenUnitStore also removes stale ingest leftovers before anything is written.
    auto opened = OpenUnitStore(store_);
    if (!opened) return base::Wrap(opened.error(), "open unit store");
    Layout& layout = *opened;

    ImageManifest image;
    image.artifact_type = std::string(kUnitArtifactType);

    Log("packing source from {}", dir_);
    KELTO_TRY_ASSIGN(BlobWriter source_blob, layout.NewBlob());
    KELTO_TRY(WriteSourceLayer(ctx_, dir_, source_blob));
    KELTO_TRY_ASSIGN(
        Descriptor source,
        source_blob.Commit(kSourceMediaType, {{std::string(kAnnotationTitle), "source.tar.gz"}}));
    Log("source layer {} ({})", source.Digest()->Short(), base::HumanSize(source.size));
    image.layers.push_back(std::move(source));

    // Model layers are added after the source layer, so the source is always layer 0.
    for (const manifest::Model& model : m.models) KELTO_TRY(Model(layout, model, &image.layers));

    KELTO_TRY_ASSIGN(image.config, layout.PushBytes(kConfigMediaType, EncodeConfig(m)));

    image.annotations = {
        {std::string(kAnnotationTitle), m.name},
        {std::string(kAnnotationVersion), m.version},
        {std::string(kAnnotationDescription), m.description},
        {std::string(kAnnotationCreated), base::FormatRFC3339(base::Time::Now().UTC())},
        {std::string(kAnnotationSealed), options_.seal ? "true" : "false"},
    };
    // Author and license are added only when set; the other five annotations are always present.
    if (!m.author.empty()) image.annotations[std::string(kAnnotationAuthors)] = m.author;
    if (!m.license.empty()) image.annotations[std::string(kAnnotationLicenses)] = m.license;

    std::string bytes = EncodeManifest(image);
    auto pushed = layout.PushBytes(kImageManifestMediaType, bytes);
    if (!pushed) return base::Wrap(pushed.error(), "pack manifest");
    Descriptor desc = *pushed;
    // The index entry carries the artifact type and annotations, so they can be read without
    // opening the manifest.
    desc.artifact_type = image.artifact_type;
    desc.annotations = image.annotations;
    if (auto st = layout.AddManifest(desc); !st) return base::Wrap(st.error(), "pack manifest");

    std::string ref = m.Ref();
    if (auto st = layout.Tag(desc, ref); !st) return base::Wrap(st.error(), "tag " + ref);

    Built built{.ref = ref,
                .digest = desc.digest,
                .size = desc.size,
                .sealed = options_.seal,
                .layer_count = static_cast<int>(image.layers.size())};
    // The export runs after tagging because ExportFile reads the artifact by `ref`.
    if (!options_.output.empty()) {
      KELTO_TRY(ExportFile(ctx_, store_, ref, options_.output));
      Log("exported portable artifact to {}", options_.output);
    }
    return built;
  }

 private:
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) const {
    // With no log function set, the message is not even formatted.
    if (options_.log) options_.log(fmt::format(f, std::forward<Args>(args)...));
  }

  base::Status CheckDocuments(const std::vector<std::string>& sources) {
    KELTO_TRY_ASSIGN(auto files, unitdocs::ReadSources(dir_, sources));
    for (const unitdocs::SourceFile& f : files) {
      // The first document in an ignored folder fails the build before any blob is written.
      if (IsIgnored(f.path))
        return base::Errorf(base::Code::kInvalid,
                            "documents: {} is in a folder the unit packer leaves out; move it",
                            f.path);
    }
    Log("shipping {} document(s) from {}", files.size(), base::Join(sources, ", "));
    return {};
  }

  base::Status Model(const Layout& layout, const manifest::Model& model,
                     std::vector<Descriptor>* layers) {
    std::vector<SealTarget> targets = TargetsOf(model);
    // A linked build only logs what it would do and adds no layers.
    if (!options_.seal) {
      if (model.Auto()) {
        Log("model {} selects from {} candidate(s) at run time, all linked", base::Quote(model.id),
            targets.size());
      } else {
        Log("model {} linked (source: {})", base::Quote(model.id), model.source);
      }
      return {};
    }
    if (model.Auto()) {
      Log("model {} is auto-selecting; sealing all {} candidate(s) so the target can still choose "
          "offline",
          base::Quote(model.id), targets.size());
    }
    for (const SealTarget& t : targets) {
      Log("resolving model {} for sealing\u2026", base::Quote(t.id));
      // Each target is resolved by source and sha256 through the store, under the build's context.
      auto resolved = store::ResolveContext(store_, ctx_, t.source, t.sha);
      if (!resolved) return base::Wrap(resolved.error(), "seal model " + base::Quote(t.id));
      Log("embedding {} ({}) \u2014 this copies the weights into the artifact", t.id,
          base::HumanSize(resolved->size));
      // The file is stored as it is, with its size taken from the resolved file and a title of
      // "<id>.gguf".
      KELTO_TRY_ASSIGN(Descriptor layer,
                       layout.PushFile(ctx_, kModelMediaType, resolved->path, resolved->size,
                                       {{std::string(kAnnotationTitle), t.id + ".gguf"},
                                        {std::string(kAnnotationModelID), t.id},
                                        {std::string(kAnnotationModelSource), t.source}}));
      layers->push_back(std::move(layer));
    }
    return {};
  }

  // These are references into Build's arguments, valid only while that call runs.
  const base::Context& ctx_;
  const store::Store& store_;
  const std::string& dir_;
  const BuildOptions& options_;
};

}  // namespace

base::Result<Layout> OpenUnitStore(const store::Store& store) {
  KELTO_TRY_ASSIGN(Layout layout, Layout::Open(store.UnitsDir()));
  layout.RemoveStaleIngest();
  return layout;
}

std::string EncodeConfig(const manifest::Manifest& m) {
  // The -1 argument gives the compact form that the header describes.
  return base::ToJSON(manifest::ToJson(m), -1);
}

base::Result<Built> Build(const base::Context& ctx, const store::Store& store,
                          const std::string& dir, const BuildOptions& options) {
  return Builder(ctx, store, dir, options).Run();
}

}  // namespace kelto::unit
