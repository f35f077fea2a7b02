// Resolution of one product and variant of the loaded configuration into the
// configuration of one release (ReleaseConfig), which the generation pass
// (release/generation_pass.h) then makes a package of.
#pragma once

#include <string>

#include <json/json.h>

#include "release/release.h"

// The configuration of `product` in `variant` for this request, made in this
// order: the template with the product and its variant applied
// (release_build_description), then the request's custom image files, the
// fuse commands dropped unless the product boots securely, and the erase
// options. 0 on success, -1 after an error line. May throw Json::LogicError on
// configuration values of the wrong type.
int release_resolve_product(const std::string& product, const std::string& variant, bool erase_all,
                            bool erase_all_only, const Json::Value& custom, ReleaseConfig& out);

// The first part of the resolution: the product's template with the
// product's values, key set, flashes, layout and fota list, then its
// variant's changes, and nothing of the request yet. 0 on success, -1 after
// an error line.
int release_build_description(const std::string& product, const std::string& variant, Json::Value& release);
