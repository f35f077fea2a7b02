// The release generation pass: images, layout, download script, package.
#pragma once

#include <string>

#include "release/release.h"

// Generates the package of a resolved release and writes it to `output`, once
// the package check (release/package_proof.h) passed it; 0 on success. Every
// descriptor the pass opens is closed when it returns.
int release_generate(const ReleaseConfig& config, const std::string& output);
