/*
 * Loads a kelto.yaml manifest through three entry points that share the strict decoder. Parse
 * decodes, validates and then fills defaults; DecodeStrict stops after decoding; DecodeAll keeps
 * going past problems and reports all of them with the lines of keys. Load reads a file or a unit
 * directory's kelto.yaml and hands the bytes to Parse.
 */
#include "manifest/manifest.h"

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "strictyaml/strictyaml.h"

namespace kelto::manifest {

namespace {

// Runs after Validate, so validation sees the manifest as written and defaults cannot hide missing
// fields; each default fills only an empty value.
void ApplyDefaults(Manifest& m) {
  if (m.hardware.prefer.empty()) m.hardware.prefer = {"npu", "gpu", "cpu"};
  for (Model& model : m.models) {
    if (model.format.empty()) model.format = "gguf";
    if (model.id.empty()) model.id = "main";
  }
  if (m.entrypoint.type.empty()) m.entrypoint.type = "chat";
}

}  // namespace

std::string Model::Strategy() const {
  return selection_strategy.empty() ? "best_eval_score" : selection_strategy;
}

std::string Model::ProfileName() const { return profile.empty() ? "default" : profile; }

bool Manifest::Declares(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

std::vector<std::string> Manifest::MCPNames() const {
  std::vector<std::string> names;
  names.reserve(mcp_servers.size());
  for (const auto& entry : mcp_servers) names.push_back(entry.first);
  std::sort(names.begin(), names.end());  // std::map already is; keep the promise explicit
  return names;
}

std::string Manifest::Ref() const { return name + ":" + version; }

base::Result<std::string> Manifest::Marshal() const { return strictyaml::EncodeDocument(*this); }

base::Result<Manifest> Load(const std::string& path) {
  std::string file = path;
  // A directory path means its kelto.yaml; any other path is read as the manifest file itself,
  // capped at kMaxFileBytes.
  if (base::IsDir(path)) file = base::JoinPath(path, kFileName);
  KELTO_TRY_ASSIGN(std::string bytes, base::ReadRegularFile(file, kMaxFileBytes));
  return Parse(bytes);
}

base::Result<Manifest> DecodeStrict(std::string_view bytes) {
  Manifest m;
  strictyaml::Decoder d;
  auto decoded = strictyaml::DecodeDocument(d, bytes, &m);
  if (!decoded) return base::Wrap(decoded.error(), "parse kelto.yaml");
  return m;
}

base::Outcome<Decoded> DecodeAll(std::string_view bytes) {
  Decoded out;
  strictyaml::Decoder d(strictyaml::Mode::kEveryProblem);
  auto decoded = strictyaml::DecodeDocument(d, bytes, &out.manifest);
  out.problems = d.problems().items();
  out.lines = d.lines();
  // A failure that ended decoding is appended after the collected problems, so it is always last.
  if (!decoded) out.problems.push_back(decoded.error().message());
  base::Problems problems;
  problems.Append(out.problems);
  if (problems.empty()) return out;
  // The partial manifest and line index are returned alongside the error, so an editor still gets
  // them.
  return {std::move(out), problems.ToStatus("parse kelto.yaml:").error()};
}

base::Result<Manifest> Parse(std::string_view bytes) {
  KELTO_TRY_ASSIGN(Manifest m, DecodeStrict(bytes));
  KELTO_TRY(m.Validate());
  ApplyDefaults(m);
  return m;
}

}  // namespace kelto::manifest
