#pragma once

// What the output path of a command that writes a file the user names may
// be beside a plain file, for the tables that run every such command
// against each: a character device, a FIFO someone reads, and a symbolic
// link to a file.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "testing/testing.h"

namespace kelto::testing {

enum class OutputTarget { kCharDevice, kFifo, kSymlink };
inline constexpr OutputTarget kOutputTargets[] = {OutputTarget::kCharDevice, OutputTarget::kFifo,
                                                  OutputTarget::kSymlink};
std::string_view Name(OutputTarget target);

// Whether this process may make device files (mknod needs root).
bool CanMakeDevices();

// Makes `dir`/out (`dir` is created, and must be new) the `target`: a
// character device with /dev/null's numbers (made with mknod), a FIFO with
// a reader on a thread of its own, or a symbolic link "out" ->
// "out.target" to a file holding "old". Runs `command` with that path and
// checks what it must leave: the command succeeded, the device is still
// that device, the FIFO is still a FIFO and its reader got the command's
// whole output, the link is still the same link and the file it leads to
// holds the output, and nothing else was left in `dir`. `output_ok` judges
// the bytes the reader or the link's target got.
::testing::AssertionResult WritesInto(
    OutputTarget target, const std::string& dir,
    const std::function<CmdResult(const std::string& path)>& command,
    const std::function<bool(std::string_view bytes)>& output_ok);

}  // namespace kelto::testing
