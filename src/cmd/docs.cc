// The document commands, and the start-up step and hidden command of PDF
// extraction in a confined child.

#include "cmd/docs.h"

#include <string>
#include <string_view>

#include "base/io.h"
#include "cmd/command.h"
#include "cmd/families.h"
#include "cmd/output.h"
#include "docs/pdf_child.h"
#include "platform/process.h"

namespace kelto::cmd {

namespace {

constexpr char kExtractPdfCommand[] = "docs-extract-pdf";

base::Status DocsExtractPdf(Invocation& inv) {
  base::FileSource in = base::FileSource::Borrow(0, "standard input");
  return docs::ServeChild(in, inv.out());
}

}  // namespace

void ConfigureDocs() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  docs::UseIsolation(docs::Isolation{
      .exe = *exe,
      .args = {kExtractPdfCommand},
      .notice = [](std::string_view line) { LogLine(line); },
  });
}

extern const Command kDocsExtractPdfCmd{
    .use = kExtractPdfCommand,
    .short_help = "internal: extract one PDF from stdin in a confined process",
    .args = Args::None(),
    .run = DocsExtractPdf,
    .hidden = true,
};

}  // namespace kelto::cmd
