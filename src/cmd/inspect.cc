// list and inspect: what the local unit store holds, workflows and units.

#include <string>

#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "cmd/unit_view.h"
#include "store/store.h"
#include "unit/build.h"
#include "unit/local.h"
#include "workflow/pack.h"

namespace kelto::cmd {

// Lists and inspects what the local unit store holds, trying each tag or ref as a workflow first
// and as a unit second. ResolveWorkflow turns a resolved workflow spec into the WorkflowView used
// by the listing and inspect printers, with its agents in the spec's run order. ListUnits opens
// the unit store once and builds one row per tag. InspectRef prints the workflow or unit a single
// ref names. The two Command values register the list and inspect commands.
base::Result<WorkflowView> ResolveWorkflow(const base::Context& ctx, const unit::Layout& layout,
                                           std::string_view ref) {
  KELTO_TRY_ASSIGN(workflow::Spec spec, workflow::Resolve(ctx, layout, ref));
  WorkflowView view{.ref = spec.Ref(),
                    .description = spec.description,
                    .state = spec.shared_state.backend,
                    .isolation = spec.network.isolation,
                    .agent_count = spec.agents.size()};
  // A cycle leaves the agents out.
  if (auto order = spec.Order()) {
    // Each ordered name is expected to be a key of spec.agents; at() throws otherwise.
    for (const std::string& name : *order) {
      const workflow::Agent& agent = spec.agents.at(name);
      view.ordered.push_back({.name = name, .unit = agent.unit, .model = agent.model});
    }
  }
  return view;
}

namespace {

base::Status ListUnits(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  // The index is read once, here; every row reads only its own blobs.
  KELTO_TRY_ASSIGN(unit::Layout layout, unit::OpenUnitStore(st));
  std::vector<std::string> tags = layout.Tags();
  if (tags.empty())
    return inv.Write("No units yet. Create one:\n  kelto init my-agent && kelto build my-agent\n");
  std::string out = ListHeader();
  for (const auto& tag : tags) {
    // A tag that is not a workflow is tried as a unit. One that is neither still gets an
    // unreadable row, so a single bad tag does not end the listing.
    if (auto w = ResolveWorkflow(inv.ctx(), layout, tag)) {
      out += ListWorkflowRow(tag, *w);
      continue;
    }
    auto u = unit::Resolve(inv.ctx(), layout, tag);
    out += u ? ListUnitRow(tag, u->manifest, u->image) : ListUnreadableRow(tag);
  }
  return inv.Write(out);
}

base::Status InspectRef(Invocation& inv) {
  KELTO_TRY_ASSIGN(store::Store st, store::Open());
  KELTO_TRY_ASSIGN(unit::Layout layout, unit::OpenUnitStore(st));
  // The workflow error is dropped; only the unit's resolve error reaches the user when both fail.
  if (auto w = ResolveWorkflow(inv.ctx(), layout, inv.arg(0)))
    return inv.Write(InspectWorkflow(*w));
  KELTO_TRY_ASSIGN(unit::Resolved u, unit::Resolve(inv.ctx(), layout, inv.arg(0)));
  return inv.Write(InspectUnit(u.manifest, u.image));
}

}  // namespace

extern const Command kListCmd{
    .use = "list",
    .aliases = "ls",
    .short_help = "List locally stored units",
    .run = ListUnits,
};

extern const Command kInspectCmd{
    .use = "inspect <ref>",
    .short_help = "Show a unit's manifest and OCI layers",
    .args = Args::Exact(1),
    .run = InspectRef,
};

}  // namespace kelto::cmd
