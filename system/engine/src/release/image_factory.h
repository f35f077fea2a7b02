// The image factory: makes an entry of the release's "images" an open file of
// the release (Release::images), opening "in" images and generating "out"
// images into scratch files with the generator of their format (the registry
// of release/generators.h). Each image is opened at most once per release,
// and its file closes with the release.
#pragma once

#include <string>

#include "platform/unique_fd.h"
#include "release/release.h"

// 0 when the image `id` is open (it was, or is now), -1 otherwise. The depth
// indents the progress lines; member images use depth + 1.
int image_open_or_generate(const std::string& id, Release& release, int depth);

// A new scratch file, open for reading and writing, without a name (the
// system deletes it when it closes); invalid, after a line on standard error
// when no temporary directory or file could be had.
UniqueFd release_open_scratch();

// Two blanks per depth level on standard output, before a progress line.
void release_print_indent(int depth);
