// The last step of every release: the written package read back as the
// download side reads it and replayed, command by command, on a model of the
// product's flashes, then held against the configuration. A release says OK
// only for a package that passes. The check reads the package and the
// configuration only, never what the generator worked out, so that a fault
// in the generator cannot hide itself.
#pragma once

#include <string>

#include "release/release.h"

// `config` is the release's configuration as the resolution hands it to the
// generation pass (template, product, variant and request applied), and
// nothing of the pass's Release reaches the check; files named in it are read
// below the configuration root of the current load. 0 when the package at `package` programs every partition
// that its commands write with the image the configuration means for it;
// otherwise -1 after one line "error: package check: ..." naming the command,
// partition or image. Prints its progress line and "Done." either way.
int release_prove_package(const ReleaseConfig& config, const std::string& package);
