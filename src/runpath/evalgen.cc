/*
 * Builds the evaluation hook of a documents unit. Source files come from the suite or else from
 * the unit, and are indexed into a collection inside an owned temporary folder. One shared_ptr to
 * that folder is captured by both the generate and the cleanup lambdas, so the folder lasts as
 * long as any copy of the hook unless cleanup takes it first. SnapshotGenerator turns each request
 * into a grounded Ask whose model calls go through the caller's backend, and it sums their tokens.
 */
#include "runpath/evalgen.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "docs/build.h"
#include "docs/collection.h"
#include "docs/ground.h"
#include "engine/backend.h"
#include "platform/owned_temp.h"
#include "unitdocs/sources.h"

namespace kelto::runpath {

// Compilation stops if these two constants ever differ, because a mismatch would let grounded
// answering miss an engine's context-exceeded errors.
static_assert(docs::kReasonContextExceeded == engine::kReasonContextExceeded,
              "grounded answering knows an engine's too-long prompt by its reason");

namespace {

constexpr std::string_view kCollectionName = "evaluation";

}  // namespace

base::Result<EvalHook> EvalGenerator(const eval::Suite& suite, const manifest::Manifest& m,
                                     const std::string& unit_dir) {
  std::vector<docs::SourceFile> files;
  for (const eval::InputFile& f : suite.DocumentFiles()) files.push_back({f.path, f.data});
  // The unit's own sources are read only when the suite lists no documents; the suite's documents
  // always win.
  if (files.empty() && m.documents) {
    std::vector<std::string> entries(m.documents->sources.begin(), m.documents->sources.end());
    KELTO_TRY_ASSIGN(files, unitdocs::ReadSources(unit_dir, entries));
  }
  if (files.empty()) {
    return base::Errorf(
        "{} answers from documents, so its eval suite must list documents: to index, or the unit "
        "must ship some (documents.sources)",
        m.Ref());
  }
  // The folder goes with the last copy of the hook, or earlier by cleanup.
  KELTO_TRY_ASSIGN(base::TempDir made, platform::MakeOwnedTempDir(platform::OwnedTemp::kDocsEval));
  // Shared so that the two lambdas below hold the same folder; if BuildCollection fails, this is
  // the only reference and it goes out of scope on return.
  auto folder = std::make_shared<base::TempDir>(std::move(made));
  KELTO_TRY_ASSIGN(docs::Snapshot snap,
                   docs::BuildCollection(docs::Store(folder->path()), kCollectionName, files));
  EvalHook hook;
  // The folder is captured only to keep the collection's files alive while the generator exists;
  // the call itself just forwards.
  hook.generate = [generate = SnapshotGenerator(std::move(snap), m.entrypoint.system_prompt),
                   folder](const base::Context& ctx, engine::Backend& backend,
                           const engine::Request& request) {
    return generate(ctx, backend, request);
  };
  hook.cleanup = [folder]() -> base::Status {
    // Release hands over the path, so a second cleanup gets an empty one and removes nothing.
    std::string path = folder->Release();
    if (path.empty()) return {};
    return base::RemoveAll(path);
  };
  return hook;
}

eval::GenerateFn SnapshotGenerator(docs::Snapshot snapshot, std::string system_prompt) {
  // Shared and const, so copies of the returned GenerateFn all read one snapshot.
  auto snap = std::make_shared<const docs::Snapshot>(std::move(snapshot));
  return [snap, system_prompt = std::move(system_prompt)](
             const base::Context& ctx, engine::Backend& backend,
             const engine::Request& request) -> base::Result<engine::Result> {
    // Per call: the last model result and the tokens of every model call.
    std::optional<engine::Result> last;
    int64_t tokens = 0;
    int64_t prompt_tokens = 0;
    // Ask may call this several times; it captures the counters above by reference, which is valid
    // because Ask finishes before this invocation returns.
    docs::GenerateFunc call = [&](const base::Context& c, const std::string& system,
                                  const std::string& user, int max_tokens,
                                  const std::string& schema) -> base::Result<std::string> {
      // The copy keeps the request's model, device and sampling settings; messages and tools are
      // cleared because each grounded call is a single system-plus-user prompt.
      engine::Request req = request;
      req.system = system;
      req.prompt = user;
      req.max_tokens = max_tokens;
      req.chat = true;
      req.messages.clear();
      req.tools.clear();
      req.json_schema = schema;
      KELTO_TRY_ASSIGN(engine::Result r, backend.Generate(c, req));
      tokens += r.tokens_out;
      prompt_tokens += r.prompt_tokens;
      // The text is taken before the result is moved into `last`.
      std::string text = r.text;
      last = std::move(r);
      return text;
    };
    // The excerpts fit the context the engine will use: the request's, or
    // the backend's own when it names none.
    const int64_t context =
        request.context > 0 ? request.context : engine::DefaultContext(backend.Name());
    KELTO_TRY_ASSIGN(docs::Answer answer, docs::Ask(ctx, *snap, request.prompt, call,
                                                    docs::SearchOptions{}, context, system_prompt));
    // These defaults stand when Ask answered without calling the model.
    engine::Result out;
    out.text = docs::RenderAnswer(answer);
    out.backend = backend.Name();
    out.device = request.device;
    if (last) {
      out.backend = last->backend;
      out.device = last->device;
      out.eval_tps = last->eval_tps;
      out.finish_reason = last->finish_reason;
    }
    // The sums over every call, e.g. two calls producing 120 and 80 tokens give 200.
    out.tokens_out = tokens;
    out.prompt_tokens = prompt_tokens;
    return out;
  };
}

}  // namespace kelto::runpath
