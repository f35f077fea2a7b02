// Checks of the commands against the images and the laid-out partitions,
// before anything is generated from them: a release whose commands would
// write the wrong bytes, or fail on the device half way, is refused.
#pragma once

#include "release/release.h"

// 0 when the image "partition" is the generated partition table; else -1
// after an error line. Another table would disagree with the layout that
// gave the weights, the virtual starts and the fota starts.
int release_check_partition_image(const Release& release);

// 0 when every "flash" and "erase" command names a laid-out partition and no
// two "flash" commands write overlapping bytes; else -1 after an error line
// naming them.
int release_check_flash_commands(const Release& release);

// 0 when every image that must go into erased blocks (a UBI image, an ext4
// file system) is flashed into a partition a device erases first (format
// "ubi" or "ext4"), or one an earlier "erase" command erased whole; else -1
// after an error line saying to set the partition's format. Called once
// every image is open.
int release_check_erased_before_flash(const Release& release);

// 0 when the package will hold the entry "partition.bin" (a download command
// or fota entry names it) and that entry is the generated partition table;
// else -1 after an error line. The download side opens no package without
// that table. Called once the download commands are built.
int release_check_package_table(const Release& release);
