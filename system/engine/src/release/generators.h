// The formats of "out" images: the one registry of what a release can
// generate, and the generators themselves (each in its format's file). The
// image factory hands the generator of an entry's "format" the descriptor of
// the image's new scratch file; a generator that needs other images first
// opens or generates them through the factory, one level deeper. The package
// check reads each format with a reader of its own (package_proof_images.cpp),
// held to this registry by a test: a new format is a row here, its generator,
// and the check's reader of it.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "release/release.h"

// One image to generate.
struct ImageJob {
    const std::string& id;
    Json::Value& entry;  // its entry of "images"
    Release& release;
    int fd;     // its scratch file, empty and at offset 0
    int depth;  // indent of its progress lines; member images use depth + 1
};

struct ImageFormat {
    const char* name;  // the entry's "format"
    // False for an entry this format cannot generate, after an error line
    // that says why; null when the format takes every entry.
    bool (*accepts)(ImageJob& job);
    // 0 when the image is complete; anything else fails it, and the factory
    // then says which image failed.
    int (*generate)(ImageJob& job);
};

// The name of every format a generator makes, in the registry's order.
std::vector<std::string> image_format_names();

// The format named `name`, or null when no generator makes it.
const ImageFormat* image_format_named(const std::string& name);

// "finf": one record per flash of the release (finf_image.cpp).
int image_generate_finf(Release& release, int fd);
// One flash's record at the descriptor's position; the parsed geometry is
// written back into `flash` as numbers.
int image_write_finf(Json::Value& flash, int fd, int more);
// "aptb" (ptable_image.cpp): the table of the laid-out partitions, their
// virtual extents set first.
int image_generate_aptb(Release& release, int fd);
// "fuse" (ptable_image.cpp): the root key's hash at bytes 64-95, checked
// against the root key.
int image_generate_fuse(const Release& release, int fd);
// "fip" (fip_image.cpp): a certificate-only package's member offsets, then
// the package.
int fip_compute_member_offsets(Json::Value& entry, Release& release, const std::string& id);
int image_generate_fip(Json::Value& fip, Release& release, int fd, int depth);
// "ubi" (ubi_image.cpp).
int image_generate_ubi(Json::Value& entry, const std::string& id, Release& release, int fd, int depth);
// "lzma" (lzma_image.cpp).
int image_generate_lzma(Json::Value& entry, Release& release, int fd, int depth);
// "rd" (rd_image.cpp): the entry's "use" names one of its record sets, whose
// files lie below the configuration's "reliabledata" folder; the image of a
// set.
bool image_rd_entry_ok(const Json::Value& entry);
int image_generate_rd_entry(const Json::Value& entry, int fd, int depth);
int image_generate_rd(const Json::Value& set, int fd, int depth);
