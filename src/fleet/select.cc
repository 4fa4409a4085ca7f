/*
 * Decides which model of a release a host can run. ReleaseModels checks the release's shape and
 * pairs each declared candidate with its one sealed model layer through the layer's model ID
 * annotation. PlanSelection then skips candidates by context, size or memory, where memory is the
 * detected total capped by the tightest cgroup v2 memory.max. After testing fills in each
 * candidate's passed and total, Choose picks the winner. PublishWarnings runs ReleaseModels and
 * PlanSelection ahead of publication to predict hosts that cannot run anything.
 */
#include "fleet/select.h"

#include <fmt/format.h>

#include <map>

#include "automodel/automodel.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "hardware/hardware.h"

namespace kelto::fleet {
namespace {

// Byte sizes become MB by integer division, so a 1.9 MiB layer counts as 1 MB in size_mb.
constexpr int64_t kMiB = 1 << 20;

constexpr std::string_view kErrShape =
    "fleet release must be a sealed single-model chat unit without MCP servers";
constexpr std::string_view kErrTools =
    "fleet release tools must be script tools shipped in the unit";
constexpr std::string_view kErrSealed = "fleet release requires sealed model weights";
constexpr std::string_view kErrLayerPerCandidate =
    "fleet release requires one sealed layer for each candidate model";
constexpr std::string_view kErrSingleLayer =
    "fleet release requires exactly one matching sealed model layer";

// Every shape rule fails with Code::kInvalid and its fixed text.
base::UnexpectedError Refuse(std::string_view text) {
  return base::Fail(std::string(text), base::Code::kInvalid);
}

// A layer needs a quarter more memory than its size.
bool FitsMemory(int64_t memory_mb, int64_t size_mb) {
  // A memory_mb of 0 or less means unknown and fits anything. With integer division, a 10 MB layer
  // needs 10*5/4 = 12 MB, so 12 fits and 11 does not.
  return memory_mb <= 0 || memory_mb >= size_mb * 5 / 4;
}

// One memory.max value in MB; 0 when it limits nothing.
int64_t LimitAt(const std::string& file) {
  // A file that is missing, says "max" or holds anything unparsable or non-positive counts as no
  // limit.
  auto text = base::ReadRegularFile(file, 4096);
  if (!text) return 0;
  auto value = base::ParseInt(base::TrimSpace(*text));
  if (!value || *value <= 0) return 0;
  // Rounds down, so 536870912 bytes gives 512.
  return *value / kMiB;
}

}  // namespace

base::Result<ReleaseChoices> ReleaseModels(const manifest::Manifest& m,
                                           const unit::ImageManifest& image) {
  // The rules are checked in order, so an artifact that breaks several reports the first.
  if (m.models.size() != 1 || m.entrypoint.type != "chat" || !m.mcp_servers.empty())
    return Refuse(kErrShape);
  for (const manifest::Tool& tool : m.tools)
    if (tool.exec.type != "script") return Refuse(kErrTools);
  if (image.Annotation(unit::kAnnotationSealed) != "true") return Refuse(kErrSealed);

  // Groups model layers by their model ID annotation. layers counts every model layer, so a layer
  // matching no candidate still fails the count checks below.
  std::map<std::string, std::vector<const unit::Descriptor*>> by_id;
  size_t layers = 0;
  for (const unit::Descriptor& d : image.layers) {
    if (d.media_type != unit::kModelMediaType) continue;
    by_id[d.Annotation(unit::kAnnotationModelID)].push_back(&d);
    ++layers;
  }

  // model refers to out's own copy of the single model entry.
  ReleaseChoices out{.model = m.models.front()};
  const manifest::Model& model = out.model;
  if (model.Auto()) {
    if (model.candidates.size() > kMaxCandidates)
      return base::Fail(fmt::format("fleet release declares {} candidate models; at most {} are "
                                    "allowed",
                                    model.candidates.size(), kMaxCandidates),
                        base::Code::kInvalid);
    if (layers != model.candidates.size()) return Refuse(kErrLayerPerCandidate);
    for (size_t k = 0; k < model.candidates.size(); ++k) {
      const manifest::Candidate& c = model.candidates[k];
      // Candidate k must be the only layer with ID "<id>.<k>", such as "main.2" for the third, and
      // that layer's source annotation must equal the candidate's source.
      auto it = by_id.find(fmt::format("{}.{}", model.id, k));
      if (it == by_id.end() || it->second.size() != 1 ||
          it->second.front()->Annotation(unit::kAnnotationModelSource) != c.source)
        return base::Fail(fmt::format("candidate {} has no matching sealed model layer", c.source),
                          base::Code::kInvalid);
      // A candidate's context falls back to the entry's when it gives 0 or less. The descriptor is
      // copied, so choices do not depend on image.
      out.choices.push_back(ModelChoice{.source = c.source,
                                        .context = c.context > 0 ? c.context : model.context,
                                        .weight = c.weight,
                                        .layer = *it->second.front()});
    }
    return out;
  }
  auto it = by_id.find(model.id);
  // Without candidates, there must be exactly one model layer in the image, and it must carry the
  // entry's own ID.
  if (layers != 1 || it == by_id.end()) return Refuse(kErrSingleLayer);
  out.choices.push_back(ModelChoice{
      .source = model.source, .context = model.context, .weight = 1, .layer = *it->second.front()});
  return out;
}

int64_t CgroupMemoryLimitMB(const CgroupFiles& files) {
  auto text = base::ReadRegularFile(files.membership, 1 << 20);
  if (!text) return 0;
  std::string path;
  bool found = false;
  // Only the "0::" line, the cgroup v2 entry, is used. If several appear, the last one wins.
  for (const std::string& line : base::Split(*text, "\n")) {
    if (line.starts_with("0::")) {
      path = line.substr(3);
      found = true;
    }
  }
  if (!found || !path.starts_with('/')) return 0;
  path = base::CleanPath(path);
  int64_t limit = 0;
  // Walks from the process's cgroup up to "/", keeping the smallest positive limit. With 2048 MB
  // set at /a and 1024 MB at /a/b, the result is 1024. The root is read too, and it ends the walk.
  for (;;) {
    int64_t here = LimitAt(base::JoinPath(base::JoinPath(files.root, path), "memory.max"));
    if (here > 0 && (limit == 0 || here < limit)) limit = here;
    if (path == "/") break;
    path = base::DirPath(path);
  }
  return limit;
}

int64_t UsableMemoryMB(int64_t total_mb, const CgroupFiles& files) {
  int64_t limit = CgroupMemoryLimitMB(files);
  // With a total of 16000, a limit of 4096 gives 4096, while a limit of 20000 gives 16000. When
  // the total is 0 (unknown), any positive limit wins.
  if (limit < 1 || (total_mb > 0 && limit >= total_mb)) return total_mb;
  return limit;
}

int64_t HostMemoryMB(const CgroupFiles& files) {
  return UsableMemoryMB(hardware::Detect().total_ram_mb, files);
}

int64_t MemoryNeedMB(int64_t size_bytes) {
  // Rounds bytes up to whole MB, then adds a quarter, rounded up. For 10 MiB plus 1 byte: 11 MB,
  // then (55+3)/4 = 14 MB.
  const int64_t mb = (size_bytes + kMiB - 1) / kMiB;
  return (mb * 5 + 3) / 4;
}

Plan PlanSelection(const manifest::Model& model, const std::vector<ModelChoice>& choices,
                   int64_t memory_mb) {
  // Missing requirements act as zeros, which turns off the context and size rules.
  const manifest::Requirements req = model.requirements.value_or(manifest::Requirements{});
  Plan plan;
  plan.selection.strategy = model.Strategy();
  plan.selection.candidates.set_given(true);
  for (const ModelChoice& c : choices) {
    CandidateResult r{.source = c.source, .layer = c.layer.digest, .size_mb = c.layer.size / kMiB};
    // The first rule a candidate breaks names its reason. The context rule applies only when both
    // contexts are known, and the size rule compares bytes against max_size_mb MiB.
    if (req.min_context > 0 && c.context > 0 && c.context < req.min_context) {
      r.status = "skipped";
      r.reason = "context";
    } else if (req.max_size_mb > 0 && c.layer.size > req.max_size_mb * kMiB) {
      r.status = "skipped";
      r.reason = "size";
    } else if (!FitsMemory(memory_mb, r.size_mb)) {
      r.status = "skipped";
      r.reason = "memory";
    } else {
      // Fitting candidates keep status "". Choices that share a digest share one entry in fitting.
      plan.fitting.insert(c.layer.digest);
    }
    plan.selection.candidates.push_back(std::move(r));
  }
  return plan;
}

base::Result<size_t> Choose(Selection& selection, const manifest::Model& model,
                            const std::vector<ModelChoice>& choices) {
  std::vector<automodel::Considered> rows;
  // Rows follow the selection's order, and Pick's index is used for both selection.candidates and
  // choices. Any status other than "passed" becomes the row's rejection.
  for (size_t i = 0; i < selection.candidates.size(); ++i) {
    const CandidateResult& c = selection.candidates[i];
    rows.push_back(automodel::Considered{
        .source = c.source,
        .rejected = c.status == "passed" ? "" : c.status,
        .passed = c.passed,
        .total = c.total,
        .tok_per_sec = c.tok_per_sec,
        .size_bytes = i < choices.size() ? choices[i].layer.size : 0,
        .weight = i < choices.size() ? choices[i].weight : 0,
    });
  }
  auto picked = automodel::Pick(rows, model.requirements, selection.strategy);
  if (!picked)
    return base::Fail("no candidate model passed every acceptance test on this host: " +
                      Summary(selection));
  size_t index = picked->first;
  CandidateResult& winner = selection.candidates[index];
  winner.status = "selected";
  selection.model = winner.source;
  selection.layer = winner.layer;
  return index;
}

std::string NoFitCode(const Selection& selection) {
  // A single memory skip makes the code "hardware", even if other candidates failed their tests.
  for (const CandidateResult& c : selection.candidates)
    if (c.status == "skipped" && c.reason == "memory") return "hardware";
  return "evaluation";
}

std::string Summary(const Selection& selection) {
  std::vector<std::string> parts;
  for (const CandidateResult& c : selection.candidates) {
    // For example, "m1 skipped (memory); m2 failed 3/5". The count appears only when cases ran.
    std::string part = c.source + " " + c.status;
    if (!c.reason.empty()) part += " (" + c.reason + ")";
    if (c.total > 0) part += fmt::format(" {}/{}", c.passed, c.total);
    parts.push_back(std::move(part));
  }
  return base::Join(parts, "; ");
}

std::vector<std::string> PublishWarnings(const manifest::Manifest& m,
                                         const std::vector<ChannelHost>& hosts,
                                         const unit::ImageManifest& image) {
  auto release = ReleaseModels(m, image);
  // An artifact that breaks a shape rule yields this one warning, carrying the rule's text.
  if (!release) return {"every host will reject this artifact: " + release.error().message()};
  if (!release->model.Auto()) return {};
  // Memory 0 never skips for memory, so an empty fitting set here means context or size rules out
  // every candidate.
  Plan any = PlanSelection(release->model, release->choices, 0);
  if (any.fitting.empty())
    return {"every host will reject this release, whatever its memory: " + Summary(any.selection)};
  std::vector<std::string> warnings;
  for (const ChannelHost& h : hosts) {
    // A host reporting ram_mb 0 is never warned about, because 0 is treated as unknown memory.
    if (!PlanSelection(release->model, release->choices, h.ram_mb).fitting.empty()) continue;
    warnings.push_back(fmt::format(
        "no candidate model fits {} ({} MB); it will keep its current release", h.name, h.ram_mb));
  }
  // With no hosts there are no warnings, so this line needs at least one host, and every host
  // warned.
  if (!hosts.empty() && warnings.size() == hosts.size())
    warnings.push_back(
        "no host in this channel can run any candidate, so the release cannot activate anywhere");
  return warnings;
}

}  // namespace kelto::fleet
