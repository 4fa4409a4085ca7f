#pragma once

// Each command family adds its commands to the root. root.cc calls these in
// the root's fixed order.

#include <CLI/CLI.hpp>

namespace kelto::cmd {

void AddDoctorCmd(CLI::App* root);      // doctor.cc
void AddModelsCmd(CLI::App* root);      // models.cc
void AddLogsCmd(CLI::App* root);        // logs.cc
void AddSecretCmd(CLI::App* root);      // secret.cc
void AddSessionCmd(CLI::App* root);     // checkpoint.cc
void AddCheckpointCmd(CLI::App* root);  // checkpoint.cc

}  // namespace kelto::cmd
