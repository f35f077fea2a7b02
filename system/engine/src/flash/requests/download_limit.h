// The device's download limit: how many bytes one data phase may carry, as
// the device answers "max-download-size". The runner asks it before each
// image it loads and hands it to the image cache.
#pragma once

#include <cstdint>
#include <string>

#include "flash/requests/transport.h"

// Download thread. Asks the device for its "max-download-size": the limit, or
// -1 after the lines saying why, with the reason in `why` (as the "cannot
// load" line gives it).
int64_t device_download_limit(Transport& transport, std::string& why);

// Any thread. Parses a "max-download-size" answer (already trimmed):
// hexadecimal after "0x"/"0X", decimal otherwise, the whole text used. False
// when it does not parse.
bool parse_download_limit(const std::string& text, uint64_t& value);
