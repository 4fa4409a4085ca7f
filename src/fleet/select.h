#pragma once

// Which model of a release a host runs. A release is a sealed unit whose one
// model entry may list up to eight candidate models, each sealed into the
// artifact as its own model layer. Each host decides for itself which
// candidates it can even try (their context, size and its memory), fetches
// only those layers, tests them, and keeps the best one that passes.
//
// The artifact conventions read here are the ones a sealed build writes:
// the manifest annotation "spec-keltovan.sealed" = "true", model layers of
// type "application/vnd.keltovan.model.v1.gguf", each annotated with its
// model ID ("main", or "main.<k>" for the k-th candidate from 0) and its
// source.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet/records.h"
#include "manifest/manifest.h"
#include "unit/oci.h"

namespace kelto::fleet {

// The most candidate models a release may declare.
inline constexpr size_t kMaxCandidates = 8;

// One candidate model of a release as the artifact carries it.
struct ModelChoice {
  std::string source;      // the candidate's source as the manifest states it
  int64_t context = 0;     // the candidate's own, else the model entry's
  double weight = 0;       // as written (1 for a model entry without candidates)
  unit::Descriptor layer;  // its sealed model layer
};

// The one model entry of a release and its choices, in manifest order.
struct ReleaseChoices {
  manifest::Model model;
  std::vector<ModelChoice> choices;
};

// The model entry and choices of a release, or the first rule it breaks:
//   "fleet release must be a sealed single-model chat unit without MCP servers"
//   "fleet release tools must be script tools shipped in the unit"
//   "fleet release requires sealed model weights"
//   "fleet release declares %d candidate models; at most 8 are allowed"
//   "fleet release requires one sealed layer for each candidate model"
//   "candidate %s has no matching sealed model layer" (its source)
//   "fleet release requires exactly one matching sealed model layer"
base::Result<ReleaseChoices> ReleaseModels(const manifest::Manifest& m,
                                           const unit::ImageManifest& image);

// Where the cgroup v2 memory limit is read.
struct CgroupFiles {
  std::string membership = "/proc/self/cgroup";  // the "0::<path>" line
  std::string root = "/sys/fs/cgroup";           // the cgroup file system
};

// The tightest memory.max in MB (bytes / 2^20) of this process's cgroup and
// its ancestors up to "/", or 0 when none limits it. What cannot be read,
// says "max", does not parse or is not positive limits nothing.
int64_t CgroupMemoryLimitMB(const CgroupFiles& files = {});

// `total_mb` with the cgroup limit applied: the limit when it is set and
// below a known total (or the total is unknown), else the total.
int64_t UsableMemoryMB(int64_t total_mb, const CgroupFiles& files = {});

// This host's usable memory in MB (the hardware report's total RAM, detected
// afresh, with the cgroup limit applied); 0 when unknown. Never fails.
int64_t HostMemoryMB(const CgroupFiles& files = {});

// What a host plans to test: one result per choice (status "" when it fits,
// "skipped" with the reason "context", "size" or "memory" otherwise) and the
// digests of the fitting layers.
struct Plan {
  Selection selection;
  std::set<std::string> fitting;
};

// The memory in MB a model of `size_bytes` needs loaded: a quarter more
// than its size in whole MB, rounded up.
int64_t MemoryNeedMB(int64_t size_bytes);

// Plans the choices for `memory_mb` (0: unknown, never skips for memory). A
// layer of s whole MB needs s × 5 / 4 MB.
Plan PlanSelection(const manifest::Model& model, const std::vector<ModelChoice>& choices,
                   int64_t memory_mb);

// Picks the winner among the candidates marked "passed" (automodel::Pick
// with the entry's requirements and the selection's strategy), marks it
// "selected" and names it in the selection; gives its index. Fails with "no
// candidate model passed every acceptance test on this host: " and Summary.
base::Result<size_t> Choose(Selection& selection, const manifest::Model& model,
                            const std::vector<ModelChoice>& choices);

// "hardware" when a candidate was skipped for memory, else "evaluation".
std::string NoFitCode(const Selection& selection);

// "<source> <status>[ (<reason>)][ <passed>/<total>]" per candidate, joined
// with "; ".
std::string Summary(const Selection& selection);

// One host of a channel as the control service reports it.
struct ChannelHost {
  std::string name;
  int64_t ram_mb = 0;  // usable memory in MB; 0 when unknown
};

// What the release command warns about before it publishes: an artifact
// every host will reject, candidates no memory can run, and each host
// (in order) that no candidate fits. Never stops a publication.
std::vector<std::string> PublishWarnings(const manifest::Manifest& m,
                                         const std::vector<ChannelHost>& hosts,
                                         const unit::ImageManifest& image);

}  // namespace kelto::fleet
