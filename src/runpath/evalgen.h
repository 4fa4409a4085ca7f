#pragma once

// Evaluation of documents units: every case is answered by grounded
// answering over a temporary collection of the unit's documents, and the
// answer's plain text is what the case's expectations are checked against.
// An opened agent (runpath/agent.h) takes its evaluation hook from here.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docs/snapshot.h"
#include "eval/report.h"
#include "eval/suite.h"
#include "manifest/manifest.h"

namespace kelto::runpath {

// The hook and what removes its temporary collection: `cleanup` removes it
// once the evaluation is over and gives the removal's error; otherwise it
// goes when the last copy of the hook is destroyed.
struct EvalHook {
  eval::GenerateFn generate;
  std::function<base::Status()> cleanup;
};

// The hook of a documents unit: the suite's documents when it lists any,
// else those the unit ships (documents.sources, read from `unit_dir`),
// indexed into a collection "evaluation" in a "kelto-docs-eval-*" folder of
// the system's temporary folder. Fails with "<name:version> answers from
// documents, so its eval suite must list documents: to index, or the unit
// must ship some (documents.sources)" when there are none, and with the
// errors of reading and indexing them; no folder remains after a failure.
base::Result<EvalHook> EvalGenerator(const eval::Suite& suite, const manifest::Manifest& m,
                                     const std::string& unit_dir);

// The hook over a loaded collection: Ask answers each request's prompt with
// `system_prompt` as the application's guidance, every model call a copy of
// the request (system and user text, token limit, JSON schema, chat). The
// result's text is RenderAnswer of the answer; its tokens (generated and
// prompt) are those of all model calls, its backend, device, speed and
// finish reason those of the last one (the backend's name and the request's
// device when the model was not called).
eval::GenerateFn SnapshotGenerator(docs::Snapshot snapshot, std::string system_prompt);

}  // namespace kelto::runpath
