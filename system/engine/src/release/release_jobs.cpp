/*
 * Runs the two release jobs against a configuration directory. Each job loads the directory, does
 * its work and then frees the loaded configuration. Generation resolves the requested product and
 * variant into a ReleaseConfig and hands it to the generation pass, and reports failure only
 * through request.error. Listing builds the sorted products list. Configuration values of the
 * wrong JSON type surface as exceptions, which both jobs catch and print.
 */
#include "release/release_jobs.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "release/config_dir.h"
#include "release/generation_pass.h"
#include "release/product_resolve.h"

namespace {

// The products list: {"name", "variants"} per product, both sorted by bytes.
Json::Value list_products() {
    const Json::Value& products = release_config_tables().product;
    std::vector<Json::Value> rows;
    // A products table that is not a list yields an empty list.
    if (products.isArray()) {
        for (const Json::Value& product : products) {
            std::vector<std::string> names;
            const Json::Value& variants = product["variants"];
            if (release_is_list(variants, "variants"))
                for (const Json::Value& v : variants) names.push_back(v["name"].asString());
            std::sort(names.begin(), names.end());
            Json::Value row;
            // The name is copied as configured, but sorting reads it as text; a value that cannot
            // be read as text throws, and the caller catches it.
            row["name"] = product["name"];
            row["variants"] = Json::Value(Json::arrayValue);
            for (const auto& n : names) row["variants"].append(n);
            rows.push_back(row);
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Json::Value& a, const Json::Value& b) {
        return a["name"].asString() < b["name"].asString();
    });
    Json::Value out(Json::arrayValue);
    for (auto& r : rows) out.append(r);
    return out;
}

}  // namespace

void release_generate_work(ReleaseGenerateRequest& request) {
    request.error.clear();
    // request.error stays empty only on full success; a load failure sets its own message.
    if (release_load_config_dir(request.path) != 0) {
        request.error = "can't read config files";
        return;
    }
    int rc = -1;
    ReleaseConfig config;
    try {
        rc = release_resolve_product(request.product, request.variant, request.eraseAll, request.eraseAllOnly,
                                     request.custom, config);
    } catch (const std::exception& e) {
        // A configuration value of the wrong JSON type.
        printf("error: invalid config value: %s\n", e.what());
        rc = -1;
    }
    // Generation runs only after a resolution that returned 0 and threw nothing.
    if (rc == 0) rc = release_generate(config, request.output);
    if (rc != 0) request.error = "generate release package failed";
    release_free_config();
}

void release_list_products_work(ReleaseListProductsRequest& request) {
    // On a load failure, products keep whatever value they already had.
    if (release_load_config_dir(request.path) != 0) return;
    try {
        request.products = list_products();
    } catch (const std::exception& e) {
        printf("error: invalid config value: %s\n", e.what());
        // A wrong-typed value leaves products null instead of a partial list.
        request.products = Json::Value();
    }
    release_free_config();
}
