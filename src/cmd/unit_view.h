#pragma once

// The texts of `list` and `inspect`: one row per tag of the unit store and
// the layout of one stored unit or workflow.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "unit/layout.h"
#include "unit/oci.h"

namespace kelto::cmd {

// What `list` and `inspect` show of a workflow artifact.
struct WorkflowView {
  std::string ref;  // "name:version"
  std::string description;
  std::string state;      // the shared-state backend, defaults applied
  std::string isolation;  // the network isolation, defaults applied
  size_t agent_count = 0;
  struct Agent {
    std::string name;
    std::string unit;
    std::string model;  // the agent's model override, or empty
  };
  // The agents in run order; empty when they depend on each other in a
  // circle.
  std::vector<Agent> ordered;
};

// The workflow `ref` names in the unit store `layout`. `list` and `inspect`
// try it first and read every tag it fails on as a unit.
base::Result<WorkflowView> ResolveWorkflow(const base::Context& ctx, const unit::Layout& layout,
                                           std::string_view ref);

// The header of `list`.
std::string ListHeader();
// The row of a unit tagged `tag`: "sealed" or "linked", the size of its
// layers, its description.
std::string ListUnitRow(const std::string& tag, const manifest::Manifest& m,
                        const unit::ImageManifest& image);
// The row of a workflow tagged `tag`.
std::string ListWorkflowRow(const std::string& tag, const WorkflowView& w);
// The row of a tag that is neither a workflow nor a readable unit.
std::string ListUnreadableRow(const std::string& tag);

// `inspect` of a unit: its manifest as stored in the artifact's config and
// its image manifest's artifact type and layers.
std::string InspectUnit(const manifest::Manifest& m, const unit::ImageManifest& image);
// `inspect` of a workflow; it has no layers to show.
std::string InspectWorkflow(const WorkflowView& w);

}  // namespace kelto::cmd
