#pragma once

namespace kelto::cmd {

// The start-up step that makes PDF extraction run in a confined child: the
// program's own executable with its hidden extraction command. When the
// executable's path cannot be found, PDFs are read in this process.
void ConfigureDocs();

}  // namespace kelto::cmd
