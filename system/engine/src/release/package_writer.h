// The release package: a zip of the images that the download commands and
// the fota list name, plus "download.json" and "fota.json".
#pragma once

#include <string>

#include "release/release.h"

// Writes the package of `release` (its download script, fota list and the
// images they name) to `output` (UTF-8), made or emptied; 0 when it was
// written completely and through to its device. A package whose entries are
// refused leaves `output` as it was; one that fails while it is written
// leaves part of an archive there. The generation pass hands it a temporary
// of its own, which takes the output's name once checked.
int release_write_package(const Release& release, const std::string& output);

// True for a name a host can extract as a file: relative, without "..",
// a backslash or a control byte.
bool release_entry_name_ok(const std::string& name);
