#pragma once

// Helpers of the staging and installed-app tests: the unit source of a
// release as a publisher packs it, and the catalog records that name it.

#include <map>
#include <string>
#include <string_view>

#include "hub/catalog.h"

namespace kelto::hubtest {

// The model every test release pins (a Hugging Face file; never fetched).
hub::Model NotesModel();

// The files of the unit source of acme/notes `version`: kelto.yaml (unit
// notes:<version>, NotesModel, a chat entrypoint) and a prompt file.
std::map<std::string, std::string> NotesFiles(std::string_view version);

// `files` packed as a gzip tar by the program's own writer: folders first
// as entries of their own, then the files, in name order; files whose name
// ends in ".sh" are executable.
std::string Pack(const std::map<std::string, std::string>& files);

// A published release of acme/notes `version` whose source is `archive`
// (its digest and size) at `url` (by default on the first official
// download host).
hub::Release NotesRelease(std::string_view version, std::string_view archive, std::string url = "");

// The app acme/notes with `release` as its only release.
hub::App NotesApp(const hub::Release& release);

// Every file below `dir` that has a write bit, as `find -perm /222 -type f`
// lists them.
std::vector<std::string> WritableFiles(const std::string& dir);

}  // namespace kelto::hubtest
