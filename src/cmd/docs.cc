// The document commands: collections of PDF, text and Markdown files kept
// under the home directory, searched without a model or answered from by a
// documents app. Also the start-up step and hidden command of PDF
// extraction in a confined child.

#include "cmd/docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/json_fields.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "docs/answer.h"
#include "docs/collection.h"
#include "docs/document.h"
#include "docs/ground.h"
#include "docs/parse.h"
#include "docs/pdf.h"
#include "docs/pdf_child.h"
#include "docs/retrieve.h"
#include "platform/limits.h"
#include "platform/process.h"
#include "runpath/request.h"
#include "store/store.h"

namespace kelto::cmd {

namespace {

constexpr IntFlag kMaxFlag{"--max", "most passages to show (default 8)", "0"};
constexpr StringFlag kDocsAppFlag{
    "--app", "documents app (directory or unit reference) whose model answers"};
constexpr BoolFlag kDocsYesFlag{"-y,--yes", "do not ask for confirmation"};

constexpr char kExtractPdfCommand[] = "docs-extract-pdf";

// ---------------------------------------------------------------- shared

// The collections of the home directory.
base::Result<docs::Store> DocsStore() {
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  return docs::Store(home.DocsDir());
}

// Reads and parses one file named on the command line. Only a regular file
// is read, never through a final symbolic link, and the file opened must be
// the one looked at: a file swapped between the two steps is refused.
base::Result<docs::PackedDocument> ReadDocument(const std::string& path) {
  const std::string shown = docs::DisplayName(path);
  auto looked = base::Lstat(path);
  if (!looked && looked.error().Is(base::Code::kNotFound))
    return base::Errorf(base::Code::kNotFound, "{} does not exist", path);
  KELTO_TRY_ASSIGN(base::FileInfo before, std::move(looked));
  if (!before.IsRegular()) return base::Errorf("{} is not a regular file", shown);
  KELTO_TRY_ASSIGN(base::FileSource in, base::FileSource::OpenNoFollow(path));
  KELTO_TRY_ASSIGN(base::FileInfo opened, in.Stat());
  if (!opened.IsRegular() || !opened.SameFile(before))
    return base::Errorf("{} changed while it was being opened", shown);
  return docs::ParsePacked(path, in, docs::DefaultLimits());
}

// `st` with the way out added when it failed because the stored data of
// collection `id` cannot be read: a reindex rebuilds it from an older
// generation, a delete removes it.
base::Status WithWayOut(base::Status st, std::string_view id) {
  if (st || st.error().reason() != docs::kDamaged) return st;
  std::string message = st.error().message();
  if (!message.starts_with(fmt::format("collection {} ", id)) &&
      !message.starts_with(fmt::format("collection {}:", id))) {
    message = fmt::format("collection {} is damaged: {}", id, message);
  }
  return base::Unexpected(base::Error(
      fmt::format("{}\nrun `kelto docs reindex {}` to rebuild it from its newest readable "
                  "generation, or `kelto docs delete {}` to remove it",
                  message, id, id),
      st.error().code(), st.error().reason()));
}

// A command on the collection named by its first argument, whose failures
// over damaged stored data say the way out.
template <base::Status (*Run)(Invocation&)>
base::Status OnCollection(Invocation& inv) {
  return WithWayOut(Run(inv), inv.arg(0));
}

// The question argument: "-" reads it from standard input, which keeps it
// out of the process list and the shell history.
base::Result<std::string> ReadQuestion(const std::string& arg) {
  if (arg != "-") return arg;
  base::FileSource in = base::FileSource::Borrow(0, "standard input");
  auto text = docs::ReadBounded(in, docs::kMaxQuestionBytes, "standard input");
  if (!text) return base::Errorf("questions are limited to {} bytes", docs::kMaxQuestionBytes);
  return std::move(*text);
}

// ---------------------------------------------------------------- create, list

base::Status DocsCreate(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  KELTO_TRY_ASSIGN(docs::Meta meta, st.Create(inv.arg(0)));
  if (inv.Json()) return inv.PrintJSON(base::EncodeJson(meta));
  return inv.Write(fmt::format("Created {} ({})\n", meta.name, meta.id));
}

base::Status DocsList(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  KELTO_TRY_ASSIGN(std::vector<docs::Meta> all, st.List());
  if (inv.Json()) {
    base::Json arr = base::Json::array();
    for (const auto& m : all) arr.push_back(base::EncodeJson(m));
    return inv.PrintJSON(arr);
  }
  if (all.empty())
    return inv.Write("No collections. Create one with `kelto docs create <name>`.\n");
  std::string out;
  for (const auto& m : all) {
    out += fmt::format("{:<22}  {:<24}  {:>3} documents  {:>5} passages\n", m.id, m.name,
                       m.documents, m.chunks);
  }
  return inv.Write(out);
}

// ---------------------------------------------------------------- add

base::Status DocsAdd(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  const std::string& id = inv.arg(0);
  // A missing or damaged collection fails before any file is read.
  KELTO_TRY(st.Snapshot(id));

  const std::vector<std::string> files(inv.args().begin() + 1, inv.args().end());
  std::vector<docs::AddResult> results(files.size());
  std::vector<std::string> digests(files.size());  // of each file read, to find its outcome
  // Files are read on the store's threads, each into its own result.
  docs::Store::DocumentFeed feed;
  feed.count = files.size();
  feed.read = [&](size_t i) -> std::optional<docs::PackedDocument> {
    docs::AddResult& r = results[i];
    base::Result<docs::PackedDocument> doc = ReadDocument(files[i]);
    if (!doc) {
      r.status = "failed";
      r.error = doc.error().message();
      r.code = docs::CodeOf(doc.error());
      return std::nullopt;
    }
    r.warnings = doc->about.warnings;
    digests[i] = doc->about.digest.str();
    return std::move(*doc);
  };
  feed.taken = [&](size_t i) {
    if (!inv.Json()) inv.Log("reading " + docs::DisplayName(files[i]));
  };
  KELTO_TRY_ASSIGN(docs::ImportResult imported, st.Import(inv.ctx(), id, feed));
  // The store reports added records in the order of the documents given
  // and passes over the ones it holds already, so each file read is
  // matched to its outcome by position: the next added record is this
  // file's when it carries the file's digest; otherwise the file was a
  // duplicate. Display names may repeat and cannot tell files apart.
  int failed = 0;
  size_t next = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    docs::AddResult& r = results[i];
    r.file = docs::DisplayName(files[i]);
    if (r.status == "failed") {
      ++failed;
    } else if (next < imported.added.size() && imported.added[next].digest == digests[i]) {
      const docs::DocRecord& rec = imported.added[next++];
      r.status = "added";
      r.document = rec.id;
      r.pages = rec.pages;
      r.lines = rec.lines;
    } else {
      r.status = "duplicate";
    }
  }

  if (inv.Json()) {
    base::Json arr = base::Json::array();
    for (const auto& r : results) arr.push_back(base::EncodeJson(r));
    KELTO_TRY(inv.PrintJSON(arr));
  } else {
    std::string out;
    for (const auto& r : results) {
      if (r.status == "added") {
        std::string size =
            r.pages > 0 ? fmt::format("{} pages", r.pages) : fmt::format("{} lines", r.lines);
        out += fmt::format("added      {} ({}) {}\n", r.file, size, r.document);
      } else if (r.status == "duplicate") {
        out += fmt::format("skipped    {}: already in this collection\n", r.file);
      } else {
        out += fmt::format("failed     {}: {}\n", r.file, r.error);
      }
      for (const auto& w : r.warnings) out += fmt::format("           note: {}\n", w);
    }
    KELTO_TRY(inv.Write(out));
  }
  if (failed > 0) return base::Errorf("{} of {} files could not be added", failed, files.size());
  return {};
}

// ---------------------------------------------------------------- files, remove

base::Status DocsFiles(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  KELTO_TRY_ASSIGN(docs::Snapshot snap, st.Snapshot(inv.arg(0)));
  if (inv.Json()) {
    base::Json docs_json = base::Json::array();
    for (const auto& d : snap.docs) docs_json.push_back(base::EncodeJson(d));
    base::Json out = base::Json::object();
    out["collection"] = base::EncodeJson(snap.meta);
    out["documents"] = std::move(docs_json);
    return inv.PrintJSON(out);
  }
  std::string out =
      fmt::format("{} ({}): {} documents\n", snap.meta.name, snap.meta.id, snap.meta.documents);
  for (const auto& d : snap.docs) {
    std::string size =
        d.format == "pdf" ? fmt::format("{} pages", d.pages) : fmt::format("{} lines", d.lines);
    out += fmt::format("  {:<22}  {:<32}  {}\n", d.id, d.name, size);
    for (const auto& w : d.warnings) out += fmt::format("  {:<22}  note: {}\n", "", w);
  }
  if (snap.NeedsReindex()) {
    out += fmt::format(
        "\nThis collection was indexed by an older KeltoVan; run `kelto docs reindex {}`.\n",
        snap.meta.id);
  }
  return inv.Write(out);
}

base::Status DocsRemove(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  KELTO_TRY(st.Remove(inv.ctx(), inv.arg(0), inv.arg(1)));
  return inv.Write(fmt::format("Removed {}\n", inv.arg(1)));
}

// ---------------------------------------------------------------- search, ask

base::Status DocsSearch(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  KELTO_TRY_ASSIGN(std::string question, ReadQuestion(inv.arg(1)));
  if (inv.arg(1) == "-") question = std::string(base::TrimSpace(question));
  if (base::TrimSpace(question).empty()) return base::Fail("the question is empty");
  KELTO_TRY_ASSIGN(docs::Snapshot snap, st.Snapshot(inv.arg(0)));
  docs::SearchOptions options = docs::DefaultSearchOptions();
  if (int64_t max = inv.Get(kMaxFlag); max > 0)
    options.max = static_cast<int>(std::min<int64_t>(max, 1 << 20));
  KELTO_TRY_ASSIGN(docs::SearchResult result, docs::Search(snap, question, options));
  if (inv.Json()) return inv.PrintJSON(base::EncodeJson(result));
  if (result.evidence.empty())
    return inv.Write("No passage in this collection matches the question.\n");
  std::string out;
  for (const auto& e : result.evidence) {
    out += fmt::format("[{}] {}\n", e.id, e.cite);
    for (const auto& line : base::Split(e.text, "\n")) out += fmt::format("    {}\n", line);
    out += "\n";
  }
  // Passages of documents kelto did not write.
  return inv.Write(inv.Shown(out));
}

base::Status DocsAsk(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  const std::string& app = inv.Get(kDocsAppFlag);
  if (app.empty()) return base::Fail("--app names the documents app whose model answers");
  KELTO_TRY_ASSIGN(std::string question, ReadQuestion(inv.arg(1)));
  KELTO_TRY_ASSIGN(docs::Snapshot snap, st.Snapshot(inv.arg(0)));
  KELTO_TRY_ASSIGN(store::Store home, store::Open());
  KELTO_TRY_ASSIGN(runpath::AppModel model, runpath::OpenDocumentsApp(inv.ctx(), home, app));
  KELTO_TRY_ASSIGN(docs::Answer answer,
                   docs::Ask(inv.ctx(), snap, question, model.generate, docs::SearchOptions{},
                             model.context, model.guidance));
  if (inv.Json()) return inv.PrintJSON(base::EncodeJson(answer));
  // The model's claims and the passages they cite.
  return inv.Write(inv.Shown(docs::FormatAnswer(answer)));
}

// ---------------------------------------------------------------- reindex, delete

base::Status DocsReindex(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  const std::string& id = inv.arg(0);
  auto how = st.Reindex(inv.ctx(), id);
  if (!how && how.error().reason() == docs::kDamaged) {
    return base::Unexpected(base::Error(
        fmt::format("{}\nrun `kelto docs delete {}` to remove it", how.error().message(), id),
        how.error().code(), how.error().reason()));
  }
  if (!how) return base::Unexpected(how.error());
  std::string out;
  if (!how->damage.empty()) {
    out = fmt::format(
        "The current generation could not be read: {}\n"
        "Rebuilt from generation {}, the newest readable one; documents added or removed after "
        "it must be added or removed again.\n",
        how->damage, how->from_generation);
  }
  return inv.Write(out + fmt::format("Reindexed {}\n", id));
}

// Works whether or not the collection's stored data can be read: the
// question names it by the header of its newest readable generation, or
// calls it unreadable.
base::Status DocsDelete(Invocation& inv) {
  KELTO_TRY_ASSIGN(docs::Store st, DocsStore());
  const std::string& id = inv.arg(0);
  KELTO_TRY_ASSIGN(std::optional<docs::Meta> meta, st.Describe(id));
  if (!inv.Get(kDocsYesFlag)) {
    const std::string question =
        meta ? fmt::format("Delete {} ({} documents)?", meta->name, meta->documents)
             : fmt::format("Delete {} (unreadable)?", id);
    KELTO_TRY_ASSIGN(bool yes, Confirm(std::cin, std::cout, question));
    if (!yes) return base::Fail("not deleted");
  }
  KELTO_TRY(st.Delete(id));
  return inv.Write(fmt::format("Deleted {}\n", meta ? meta->name : id));
}

// ---------------------------------------------------------------- extraction child

base::Status DocsExtractPdf(Invocation& inv) {
  // A page's text structures are many small blocks built and dropped
  // together: reused from a large cache of freed blocks, reading takes
  // markedly less time.
  platform::RestartWithLargeFreeCache();
  base::FileSource in = base::FileSource::Borrow(0, "standard input");
  return docs::ServeChild(in, inv.out());
}

// ---------------------------------------------------------------- rows

constexpr Flag kSearchDocsFlags[] = {
    JsonFlag(),
    kMaxFlag,
};
constexpr Flag kAskFlags[] = {
    kDocsAppFlag,
    JsonFlag(),
};
constexpr Flag kDeleteFlags[] = {
    kDocsYesFlag,
};

constexpr Command kDocsCommands[] = {
    {.use = "create <name>",
     .short_help = "Create an empty collection",
     .args = Args::Exact(1),
     .flags = kJsonOnlyFlags,
     .run = DocsCreate},
    {.use = "list",
     .short_help = "List collections",
     .args = Args::None(),
     .flags = kJsonOnlyFlags,
     .run = DocsList},
    {.use = "add <collection> <file>...",
     .short_help = "Add PDF, text or Markdown files to a collection",
     .long_help = "Add reads each file, extracts its text with page or line locations, and makes\n"
                  "all files that read cleanly searchable together in one step. A file that\n"
                  "cannot be read is reported and does not block the others. A file already in\n"
                  "the collection (same bytes) is skipped.",
     .args = Args::Min(2),
     .flags = kJsonOnlyFlags,
     .run = OnCollection<DocsAdd>,
     .signals = Signals::kCancel},
    {.use = "files <collection>",
     .short_help = "List the documents in a collection",
     .args = Args::Exact(1),
     .flags = kJsonOnlyFlags,
     .run = OnCollection<DocsFiles>},
    {.use = "remove <collection> <document-id>",
     .short_help = "Remove a document's text and index entries from a collection",
     .long_help = "Remove deletes KeltoVan's extracted text and index entries for the document. "
                  "The original file is not touched.",
     .args = Args::Exact(2),
     .run = OnCollection<DocsRemove>,
     .signals = Signals::kCancel},
    {.use = "search <collection> <question | ->",
     .short_help = "Find the passages that answer a question, with citations",
     .long_help = "Search ranks the collection's passages against the question and prints the\n"
                  "best ones with their source page or lines. It uses no model. Give - as the\n"
                  "question to read it from standard input, which keeps it out of the process\n"
                  "list and shell history.",
     .args = Args::Exact(2),
     .flags = kSearchDocsFlags,
     .run = OnCollection<DocsSearch>},
    {.use = "ask <collection> <question | -> --app <unit>",
     .short_help = "Answer a question from a collection, citing the passages it used",
     .long_help = "Ask finds the passages that match the question and has the app's model answer\n"
                  "from them alone. Every quoted passage is checked word for word against the\n"
                  "retrieved text, and citations are built from KeltoVan's own records, never\n"
                  "from what the model writes. If nothing matches, the answer says so without\n"
                  "running the model. If the model's reply cannot be verified after one retry,\n"
                  "the matching passages are shown instead of an answer.\n\n"
                  "Give - as the question to read it from standard input.",
     .example = "  kelto docs ask col_1234abcd5678ef90 \"What is the lockout code?\" --app "
                "examples/hub/quillory",
     .args = Args::Exact(2),
     .flags = kAskFlags,
     .run = OnCollection<DocsAsk>,
     .signals = Signals::kCancel},
    {.use = "reindex <collection>",
     .short_help = "Rebuild a collection's passages and index from its stored text",
     .args = Args::Exact(1),
     .run = DocsReindex,
     .signals = Signals::kCancel},
    {.use = "delete <collection>",
     .short_help = "Delete a collection's extracted text and index",
     .long_help = "Delete removes everything KeltoVan stored for the collection. Original files "
                  "and any answers you exported are not touched.",
     .args = Args::Exact(1),
     .flags = kDeleteFlags,
     .run = DocsDelete},
};

}  // namespace

void ConfigureDocs() {
  // PDFs are read in a confined child of this very program (the same file,
  // even when an upgrade has replaced it since this process started), set up
  // when the first PDF is read: most commands read none. Without one, they
  // are read in this process.
  docs::SetPdfExtractor(
      [](std::string_view name, std::string_view data, const docs::Limits& limits) {
        static const docs::PdfExtractor chosen = []() -> docs::PdfExtractor {
          auto exe = platform::SelfExecPath();
          if (!exe) return docs::ExtractPdf;
          return docs::IsolatedExtractor(docs::Isolation{
              .exe = *exe,
              .args = {kExtractPdfCommand},
              .notice = [](std::string_view line) { LogLine(line); },
          });
        }();
        return chosen(name, data, limits);
      });
}

extern const Command kDocsCmd{
    .use = "docs",
    .short_help = "Index documents on this computer and search them with citations",
    .long_help =
        "Docs keeps local collections of PDF, text and Markdown files and finds the\n"
        "passages that answer a question, each cited to its page or lines.\n\n"
        "Only the extracted text and its index are kept, under KeltoVan's own state\n"
        "directory; the original files are never copied or changed. Nothing is sent\n"
        "anywhere. A PDF without a text layer (a scan) is reported, not indexed.",
    .example =
        "  kelto docs create \"Manuals\"\n"
        "  kelto docs add col_1234abcd5678ef90 guide.pdf sop.md\n"
        "  kelto docs search col_1234abcd5678ef90 \"What is the lockout code?\"",
    .args = Args::None(),
    .children = kDocsCommands,
};

extern const Command kDocsExtractPdfCmd{
    .use = kExtractPdfCommand,
    .short_help = "internal: extract one PDF from stdin in a confined process",
    .args = Args::None(),
    .run = DocsExtractPdf,
    .hidden = true,
};

}  // namespace kelto::cmd
