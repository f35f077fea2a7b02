#include "release/key_set.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/json_text.h"
#include "platform/fd_io.h"
#include "platform/file_info.h"
#include "platform/unique_fd.h"
#include "release/config_dir.h"
#include "tools/cert_create/cert_tables.h"

namespace {

constexpr const char* kRootKeyOption = "--rot-key";

std::string text_of(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// The path of the root key, or null when the key set names none.
const Json::Value* root_key_entry(const Json::Value& keys) {
    for (const Json::Value& k : keys)
        if (k.isObject() && text_of(k["option"]) == kRootKeyOption) return &k;
    return nullptr;
}

// Where the keys were configured, for lines that say what to change: the
// key set of the product's "keyAlg", or else (null) the template's own
// "security".
const Json::Value* key_set_of(const Json::Value& release) {
    return json_find_by(release_config_tables().security, "keyAlg", text_of(release["security"]["keyAlg"]));
}

std::string keys_source(const Json::Value& release) {
    if (!key_set_of(release)) return "the template's \"security\" \"keys\"";
    return "the \"keys\" of the key set of \"keyAlg\" \"" + text_of(release["security"]["keyAlg"]) + "\"";
}

// The same with the key set's file, for a line about one key file.
std::string keys_file_source(const Json::Value& release) {
    const Json::Value* set = key_set_of(release);
    if (!set) return "the template's \"security\"";
    return "the key set of \"keyAlg\" \"" + text_of(release["security"]["keyAlg"]) + "\" in \"" +
           release_config_file(*set) + "\"";
}

void print_no_root_key(const Json::Value& release, const char* purpose) {
    printf("error: no root key (%s) in %s%s: add {\"option\": \"%s\", \"param\": \"<key file>\"} to them.\n",
           kRootKeyOption, keys_source(release).c_str(), purpose, kRootKeyOption);
}

// Every entry names a key of the certificate generator, each key once: the
// generator takes the last file given for a key while the fused hash is taken
// from the first, and any other option would change what the generator does.
bool options_ok(const Json::Value& release, const Json::Value& keys) {
    std::set<std::string> seen;
    for (const Json::Value& k : keys) {
        const std::string option = k.isObject() ? text_of(k["option"]) : std::string();
        bool known = false;
        std::string all;
        for (const KeyDef& def : kKeyDefs) {
            known = known || option == std::string("--") + def.option;
            all += std::string(all.empty() ? "" : ", ") + "--" + def.option;
        }
        if (!known) {
            printf("error: key set option \"%s\" in %s is not a key of the certificate generator (its keys: %s).\n",
                   option.c_str(), keys_source(release).c_str(), all.c_str());
            return false;
        }
        if (!seen.insert(option).second) {
            printf("error: %s name %s twice; keep one.\n", keys_source(release).c_str(), option.c_str());
            return false;
        }
    }
    return true;
}

int no_passphrase(char*, int, int, void*) { return 0; }

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The kind of private key the certificate generator signs with under the
// key algorithm `alg` (OpenSSL's name), or null for an algorithm it does not
// know (it refuses that itself).
const char* key_kind_for(const std::string& alg) {
    if (alg == "rsa" || alg == "rsa_1_5") return "RSA";
    if (alg == "ecdsa") return "EC";
    return nullptr;
}

// A key of another kind than the algorithm signs with fails in the middle of
// the certificates, with a line that names neither the file nor the set.
bool key_kind_ok(const Json::Value& release, const std::string& option, const std::string& path) {
    const std::string alg = text_of(release["security"]["keyAlg"]);
    const char* wanted = key_kind_for(alg);
    if (!wanted) return true;
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(f ? PEM_read_PrivateKey(f.get(), nullptr, no_passphrase, nullptr)
                                              : nullptr);
    ERR_clear_error();
    // A file that holds no private key the generator reports as it loads it.
    const bool rsa_pss = std::string(wanted) == "RSA" && key && EVP_PKEY_is_a(key.get(), "RSA-PSS");
    if (!key || EVP_PKEY_is_a(key.get(), wanted) || rsa_pss) return true;
    printf("error: key file \"%s\" for %s in %s holds an %s key, where \"keyAlg\" \"%s\" signs with %s keys: give "
           "it an %s private key (PEM), or name it in a key set of its own kind's \"keyAlg\".\n",
           path.c_str(), option.c_str(), keys_file_source(release).c_str(), EVP_PKEY_get0_type_name(key.get()),
           alg.c_str(), wanted, wanted);
    return false;
}

// SHA-256 of the DER SubjectPublicKeyInfo of the private key in the PEM file.
bool public_key_hash(const std::string& path, unsigned char out[32]) {
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(f.get(), nullptr, no_passphrase, nullptr));
    if (!key) return false;
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) return false;
    unsigned int md_len = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(len), out, &md_len, EVP_sha256(), nullptr) == 1 && md_len == 32;
    OPENSSL_free(der);
    return ok;
}

std::string hex(const uint8_t* b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

}  // namespace

int key_set_check_files(const Json::Value& release) {
    const Json::Value& keys = release["security"]["keys"];
    const bool listed = release_is_list(keys, "keys");
    if (listed && !options_ok(release, keys)) return -1;
    if (!listed || !root_key_entry(keys)) {
        print_no_root_key(release, "");
        return -1;
    }
    for (const Json::Value& k : keys) {
        const std::string option = k.isObject() ? text_of(k["option"]) : std::string();
        const std::string path = k.isObject() ? text_of(k["param"]) : std::string();
        UniqueFd fd = fd_open_read(path);
        if (!fd.valid()) {
            printf("error: key file \"%s\" for %s cannot be opened: %s.\n", path.c_str(), option.c_str(),
                   strerror(errno));
            return -1;
        }
        FileFacts facts;
        if (!file_facts_of(fd.get(), facts) || !facts.regular) {
            printf("error: key file \"%s\" for %s is not a regular file.\n", path.c_str(), option.c_str());
            return -1;
        }
        if (!key_kind_ok(release, option, path)) return -1;
    }
    return 0;
}

int key_set_check_root_hash(const Json::Value& release, const uint8_t* fused) {
    const Json::Value& security = release["security"];
    const Json::Value& keys = security["keys"];
    if (keys.isArray() && !options_ok(release, keys)) return -1;
    const Json::Value* root = keys.isArray() ? root_key_entry(keys) : nullptr;
    if (!root) {
        print_no_root_key(release, " to check the fused hash against");
        return -1;
    }
    const std::string path = text_of((*root)["param"]);
    unsigned char hash[32];
    bool read = public_key_hash(path, hash);
    ERR_clear_error();
    if (!read) {
        printf("error: root key \"%s\" cannot be loaded.\n", path.c_str());
        return -1;
    }
    if (memcmp(hash, fused, sizeof hash) != 0) {
        printf("error: root key \"%s\" (hash %s) does not match the fused hash %s of \"%s\".\n", path.c_str(),
               hex(hash, 32).c_str(), hex(fused, 32).c_str(), text_of(security["rootPkHash"]).c_str());
        return -1;
    }
    return 0;
}
