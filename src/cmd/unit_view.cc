/*
 * Builds the text of `list` and `inspect` from a unit's manifest and image manifest, or from a
 * WorkflowView. Every list row goes through Row, which pads the ref, kind and size to fixed widths
 * so the columns line up under ListHeader. The unreadable row pads only the tag, to the same 28
 * columns. The inspect texts append sections to one string. A section is printed only when the
 * manifest has something for it, except the Models and Layers headings, which always appear.
 */
#include "cmd/unit_view.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/output.h"

namespace kelto::cmd {
namespace {

// Pads the first three columns to 28, 10 and 10 characters and leaves the description unpadded.
// The format string always puts one space between columns and ends the row with a newline.
std::string Row(const std::string& ref, const std::string& kind, const std::string& size,
                const std::string& description) {
  return fmt::format("{} {} {} {}\n", base::PadRight(ref, 28), base::PadRight(kind, 10),
                     base::PadRight(size, 10), description);
}

// The parts of a model entry's requirements that set a bar.
std::vector<std::string> RequirementParts(const manifest::Requirements& r) {
  std::vector<std::string> parts;
  // A part is added only when its field sets a limit: a zero context or score, a size below 1 MB
  // and an empty tool_calling add nothing. A requirements block with none of them set yields an
  // empty list.
  if (r.min_context > 0) parts.push_back(fmt::format("context \u2265 {}", r.min_context));
  if (r.max_size_mb >= 1) parts.push_back(fmt::format("\u2264 {} MB", r.max_size_mb));
  if (r.min_quality_score > 0)
    parts.push_back(fmt::format("eval \u2265 {} cases", r.min_quality_score));
  if (!r.tool_calling.empty()) parts.push_back("tool calling " + r.tool_calling);
  return parts;
}

}  // namespace

// Uses Row with the column titles, so the header widths always match the data rows.
std::string ListHeader() { return Row("REF", "KIND", "SIZE", "DESCRIPTION"); }

std::string ListUnitRow(const std::string& tag, const manifest::Manifest& m,
                        const unit::ImageManifest& image) {
  // The size shown is the sum of all layer sizes; an image with no layers shows the HumanSize of
  // 0.
  int64_t size = 0;
  for (const auto& layer : image.layers) size += layer.size;
  // Only the annotation value "true" counts as sealed; a missing annotation or any other value
  // lists the unit as linked.
  bool sealed = image.Annotation(unit::kAnnotationSealed) == "true";
  return Row(tag, sealed ? "sealed" : "linked", HumanSize(size), m.description);
}

std::string ListWorkflowRow(const std::string& tag, const WorkflowView& w) {
  // A workflow fills the size column with its agent count, for example "3 agents".
  return Row(tag, "workflow", fmt::format("{} agents", w.agent_count), w.description);
}

std::string ListUnreadableRow(const std::string& tag) {
  // There is no kind, size or description column here, only the padded tag and the marker.
  return base::PadRight(tag, 28) + " (unreadable)\n";
}

std::string InspectUnit(const manifest::Manifest& m, const unit::ImageManifest& image) {
  std::string out = fmt::format("Unit:        {}\n", m.Ref());
  if (!m.description.empty()) out += fmt::format("Description: {}\n", m.description);
  out += fmt::format("Artifact:    {}\n", image.artifact_type);
  // The preferred hardware is joined in order, with an arrow between entries.
  out += fmt::format("Prefer:      {}\n\nModels:\n", base::Join(m.hardware.prefer, " \u2192 "));
  for (const auto& model : m.models) {
    // A model that is not Auto prints one line with its fixed source and format. An Auto model
    // prints its strategy, then its requirements, then one indented line per candidate source.
    if (!model.Auto()) {
      out +=
          fmt::format("  {} {} ({})\n", base::PadRight(model.id, 10), model.source, model.format);
      continue;
    }
    out += fmt::format("  {} selected on this machine ({})\n", base::PadRight(model.id, 10),
                       model.Strategy());
    if (model.requirements) {
      auto parts = RequirementParts(*model.requirements);
      // The requires line is dropped when no requirement sets a bar, even though the requirements
      // block exists.
      if (!parts.empty())
        out += fmt::format("  {} requires: {}\n", base::PadRight("", 10), base::Join(parts, ", "));
    }
    // Candidates sit under the id column, indented by a blank 10-wide pad so they align with the
    // model lines.
    for (const auto& c : model.candidates)
      out += fmt::format("  {}   \u00b7 {}\n", base::PadRight("", 10), c.source);
  }

  // Needs appears when there is at least one secret or config value; secrets are listed before
  // config.
  if (!m.secrets.empty() || !m.config.empty()) {
    out += "\nNeeds:\n";
    for (const auto& s : m.secrets) {
      // A secret with a mount path is delivered as a file at that path; otherwise it goes into the
      // environment variable its EnvName gives.
      std::string where = s.mount_path.empty() ? "env " + s.EnvName() : "file " + s.mount_path;
      out += fmt::format("  {} {} \u2192 {}\n", base::PadRight(s.name, 24),
                         base::PadRight(s.required ? "secret, required" : "secret, optional", 18),
                         where);
    }
    for (const auto& c : m.config) {
      // An empty default prints as "config = " with nothing after it.
      out += fmt::format("  {} {} \u2192 env {}\n", base::PadRight(c.name, 24),
                         base::PadRight("config = " + c.default_value, 18), c.EnvName());
    }
  }

  if (!m.tools.empty()) {
    out += "\nTools:\n";
    for (const auto& t : m.tools) {
      out += fmt::format("  {} {}\n", base::PadRight(t.name, 24), t.description);
      if (!t.capabilities.empty())
        out += fmt::format("  {}   needs: {}\n", base::PadRight("", 24),
                           base::Join(t.capabilities, ", "));
    }
  }

  if (!m.mcp_servers.empty()) {
    out += "\nMCP servers:\n";
    // Servers are printed in the order MCPNames gives, and each is looked up by name in
    // mcp_servers.
    for (const auto& name : m.MCPNames()) {
      const auto& server = m.mcp_servers.at(name);
      out += fmt::format("  {} {}\n", base::PadRight(name, 24), server.source);
      // Sandbox lines appear only for granted paths and enabled network; a server with neither
      // shows just its source.
      if (!server.sandbox.allowed_paths.empty())
        out += fmt::format("  {}   may read: {}\n", base::PadRight("", 24),
                           base::Join(server.sandbox.allowed_paths, ", "));
      if (server.sandbox.network)
        out += fmt::format("  {}   network: yes\n", base::PadRight("", 24));
    }
  }

  out += "\nLayers:\n";
  for (const auto& layer : image.layers) {
    out += fmt::format("  {} {} {}\n", base::PadRight(layer.media_type, 52),
                       base::PadRight(HumanSize(layer.size), 10), ShortDigest(layer.digest));
  }
  return out;
}

std::string InspectWorkflow(const WorkflowView& w) {
  // Only the description is optional here. An empty ordered list leaves the Agents heading with no
  // lines beneath it.
  std::string out = fmt::format("Workflow:    {}\n", w.ref);
  if (!w.description.empty()) out += fmt::format("Description: {}\n", w.description);
  out += fmt::format("State:       {}\nIsolation:   {}\n\nAgents:\n", w.state, w.isolation);
  for (const auto& a : w.ordered) {
    out += fmt::format("  {} {}", base::PadRight(a.name, 16), a.unit);
    // The model appears in parentheses only when the agent overrides it.
    if (!a.model.empty()) out += fmt::format(" (model: {})", a.model);
    out += "\n";
  }
  return out;
}

}  // namespace kelto::cmd
