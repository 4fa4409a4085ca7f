#pragma once

// Each command family's row, defined in its own file. root.cc lists them in
// the root's fixed order.

#include "cmd/command.h"

namespace kelto::cmd {

extern const Command kInitCmd;        // unit.cc
extern const Command kInstallCmd;     // install.cc
extern const Command kHubCmd;         // hub.cc
extern const Command kDocsCmd;        // docs.cc
extern const Command kRuntimeCmd;     // runtime.cc
extern const Command kBundleCmd;      // runtime.cc
extern const Command kBuildCmd;       // unit.cc
extern const Command kRunCmd;         // run.cc
extern const Command kComposeCmd;     // compose.cc
extern const Command kListCmd;        // inspect.cc
extern const Command kInspectCmd;     // inspect.cc
extern const Command kLoginCmd;       // login.cc
extern const Command kLogoutCmd;      // login.cc
extern const Command kWhoamiCmd;      // login.cc
extern const Command kFleetCmd;       // fleet.cc
extern const Command kStudioCmd;      // studio.cc
extern const Command kPushCmd;        // unit.cc
extern const Command kPullCmd;        // unit.cc
extern const Command kExportCmd;      // unit.cc
extern const Command kImportCmd;      // unit.cc
extern const Command kBenchCmd;       // bench.cc
extern const Command kEvalCmd;        // eval.cc
extern const Command kDoctorCmd;      // doctor.cc
extern const Command kModelsCmd;      // models.cc
extern const Command kLogsCmd;        // logs.cc
extern const Command kServeCmd;       // serve.cc
extern const Command kSecretCmd;      // secret.cc
extern const Command kSessionCmd;     // checkpoint.cc
extern const Command kCheckpointCmd;  // checkpoint.cc
extern const Command kToolsCmd;       // tools.cc

// sandbox.cc, hidden
extern const Command kSandboxExecCmd;
// docs.cc, hidden
extern const Command kDocsExtractPdfCmd;

}  // namespace kelto::cmd
