#pragma once

// Shell completion: scripts generated from the command tree (commands,
// sub-commands and flags; hidden commands left out), and the `completion`
// command the tree adds beside the root's children.

#include <string>

#include "cmd/command.h"

namespace kelto::cmd {

extern const Command kCompletionCmd;

enum class Descriptions { kNo, kYes };

// A script that, sourced by bash, completes `kelto` command lines through
// the function `_kelto`. Needs nothing but bash.
std::string BashCompletion(const Tree& tree);
// A `#compdef kelto` script for zsh's completion system.
std::string ZshCompletion(const Tree& tree, Descriptions descriptions);
// A script of `complete -c kelto` lines for fish.
std::string FishCompletion(const Tree& tree, Descriptions descriptions);

}  // namespace kelto::cmd
