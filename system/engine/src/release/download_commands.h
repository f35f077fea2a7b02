// The download script of a release: progress weights of the template's
// commands and the command list stored as "download.json".
#pragma once

#include "release/release.h"

// The weight of every template command (`release.weights`) and their total
// in "values"."weight"; 0, or -1 after an error line.
int release_compute_weights(Release& release);

// The command list of download.json (`release.download`); 0, or -1 after an
// error line.
int release_build_download_commands(Release& release);
