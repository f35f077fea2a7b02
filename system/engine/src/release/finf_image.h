// The "finf" flash-information image: one record per flash of the release,
// a header and one row per accepted flash device.
#pragma once

constexpr unsigned kFinfMagic = 0x46494E46;
constexpr unsigned kFinfHeaderSize = 144;
constexpr unsigned kFinfRowSize = 72;

// Its generator, image_generate_finf, and image_write_finf, which writes one
// flash's record, are declared in release/generators.h.
