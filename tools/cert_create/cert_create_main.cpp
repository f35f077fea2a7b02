// The certificate generator's run: options, keys, the certificates of the
// requested chain-of-trust links, and their files.
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tools/cert_create/cert_build.h"
#include "tools/cert_create/cert_cmd_opt.h"
#include "tools/cert_create/cert_ext.h"
#include "tools/cert_create/cert_hash.h"
#include "tools/cert_create/cert_keys.h"
#include "tools/cert_create/cert_tables.h"
#include "tools/common/tool_invocation.h"

namespace {

// Every certificate gets this validity through cert_build; 7300 days is 20 years of 365 days.
constexpr int kValidityDays = 7300;
// Only -a and -s take an argument; each letter must match a val given in register_options.
constexpr const char* kShortOptions = "a:hknps:";
// getopt_long's values for the registry's option groups.
enum { OPT_CERT = 0, OPT_KEY = 1, OPT_EXT = 2 };

// Everything one run holds; a new run starts from a new one.
struct CertRun {
    // Holds the index that -a finds in kKeyAlgNames, which lines up with KeyAlg.
    int key_alg = KEY_ALG_RSA;
    // Holds the index that -s finds in kHashAlgNames.
    int hash_alg = HASH_ALG_SHA256;
    bool save_keys = false;
    bool new_keys = false;
    bool print_cert = false;
    // Indexed like kKeyDefs; empty when the key's option was not given.
    std::optional<std::string> key_file[kKeyCount];
    // load_keys fills every slot, loaded or generated, before any certificate is built.
    PkeyPtr key[kKeyCount];
    // Only keys marked here are written back by --save-keys.
    bool generated[kKeyCount] = {};  // made in this run, not loaded
    // Indexed like kExtDefs, holding each extension option's argument.
    std::optional<std::string> ext_arg[kExtCount];
    // A certificate is built and written only when its output path is set here.
    std::optional<std::string> cert_out[kCertCount];
    // Set by create_certificates and cleared again by write_certificates.
    X509Ptr cert[kCertCount];
};

// Strips the directory from __FILE__, so messages name only the source file.
const char* source_name() {
    const char* slash = strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

// Returns 1 so that a caller can write "return NULL_OBJECT();" as the run's result.
int null_object(int line) {
    printf("ERROR:   NULL object at %s:%d\n", source_name(), line);
    return 1;
}
// The macro passes the line of the use, not the line of null_object.
#define NULL_OBJECT() null_object(__LINE__)

// Index of `s` in `names`, compared exactly; -1 when absent.
template <size_t N>
int name_index(const char* s, const char* const (&names)[N]) {
    // Linear scan; the first exact match wins.
    for (size_t i = 0; i < N; ++i)
        if (strcmp(s, names[i]) == 0) return static_cast<int>(i);
    return -1;
}
// The order must stay that of KeyAlg, because the index is stored as key_alg unchanged: "rsa_1_5"
// gives 1, which is KEY_ALG_RSA_1_5.
const char* const kKeyAlgNames[] = {"rsa", "rsa_1_5", "ecdsa"};
const char* const kHashAlgNames[] = {"sha256", "sha384", "sha512"};

// Registers the common options, then one long option for each certificate and each key, then the
// extensions; a false result stops the run before any parsing.
bool register_options(CmdOptRegistry& opts) {
    struct Common {
        const char* name;
        int has_arg;
        int val;
        const char* help;
    } const common[] = {
        {"help", no_argument, 'h', "Print this message and exit"},
        {"key-alg", required_argument, 'a',
         "Key algorithm: 'rsa' (default) - RSAPSS scheme as per PKCS#1 v2.1, 'rsa_1_5' - RSA PKCS#1 v1.5, "
         "'ecdsa'"},
        {"hash-alg", required_argument, 's', "Hash algorithm : 'sha256' (default), 'sha384', 'sha512'"},
        {"save-keys", no_argument, 'k', "Save key pairs into files. Filenames must be provided"},
        {"new-keys", no_argument, 'n', "Generate new key pairs if no key files are provided"},
        {"print-cert", no_argument, 'p', "Print the certificates in the standard output"},
    };
    for (const Common& c : common)
        if (!opts.cmd_opt_register(c.name, c.has_arg, c.val, c.help)) return false;
    // All certificate options share the value OPT_CERT; parse_options tells them apart by the long
    // name at the index getopt_long reports.
    for (const CertDef& c : kCertDefs) {
        if (!opts.cmd_opt_register(c.option, required_argument, OPT_CERT, c.help)) {
            printf("ERROR:   Cannot initialize certificates\n");
            return false;
        }
    }
    for (const KeyDef& k : kKeyDefs) {
        if (!opts.cmd_opt_register(k.option, required_argument, OPT_KEY, k.help)) {
            printf("ERROR:   Cannot initialize keys\n");
            return false;
        }
    }
    if (!ext_register_all(opts)) {
        printf("ERROR:   Cannot initialize TBB extensions\n");
        return false;
    }
    return true;
}

// Options; -1 to go on, else the run's result.
int parse_options(int argc, char** argv, const CmdOptRegistry& opts, CertRun& run) {
    const struct option* longs = opts.long_options();
    for (;;) {
        // Reset on every pass, because getopt_long sets the index only for a long option.
        int index = -1;
        int c = getopt_long(argc, argv, kShortOptions, longs, &index);
        // -1 means every option has been taken, and the caller goes on with the run.
        if (c == -1) return -1;
        switch (c) {
        case 'a':
            // "-a ecdsa" gives 2; an unknown name gives -1, which is rejected next.
            run.key_alg = name_index(optarg, kKeyAlgNames);
            if (run.key_alg < 0) {
                printf("ERROR:   Invalid key algorithm '%s'\n", optarg);
                return 1;
            }
            break;
        case 's':
            run.hash_alg = name_index(optarg, kHashAlgNames);
            if (run.hash_alg < 0) {
                printf("ERROR:   Invalid hash algorithm '%s'\n", optarg);
                return 1;
            }
            break;
        // Help counts as success but ends the run.
        case 'h':
            opts.cert_show_usage(argv[0]);
            return 0;
        case 'k':
            run.save_keys = true;
            break;
        case 'n':
            run.new_keys = true;
            break;
        case 'p':
            run.print_cert = true;
            break;
        case OPT_CERT:
        case OPT_KEY:
        case OPT_EXT: {
            // Without an index the name is empty, no table record matches, and the run fails
            // below.
            const char* name = index >= 0 ? longs[index].name : "";
            int i = c == OPT_CERT ? cert_record_for_option(name)
                    : c == OPT_KEY ? key_record_for_option(name)
                                   : ext_record_for_option(name);
            if (i < 0) return NULL_OBJECT();  // the registry and the tables disagree
            std::optional<std::string>& slot =
                c == OPT_CERT ? run.cert_out[i] : c == OPT_KEY ? run.key_file[i] : run.ext_arg[i];
            // A repeated option overwrites the earlier value, so the last one given wins.
            slot = optarg;
            break;
        }
        // Any other value, such as getopt_long's '?' for an unknown option, prints the usage and
        // fails.
        default:
            opts.cert_show_usage(argv[0]);
            return 1;
        }
    }
}

// What each requested certificate needs must have been given.
int check_requested(const CertRun& run) {
    for (size_t c = 0; c < kCertCount; ++c) {
        // Certificates with no output path are not checked, although build_extensions still hashes
        // their images.
        if (!run.cert_out[c]) continue;
        const CertDef& cert = kCertDefs[c];
        for (int j = 0; j < cert.ext_count; ++j) {
            const ExtDef& e = kExtDefs[cert.ext[j]];
            const bool given = run.ext_arg[cert.ext[j]].has_value();
            switch (e.kind) {
            case ExtKind::Counter:
                // A counter may be missing only when its extension is optional.
                if (!given && !e.optional) {
                    printf("ERROR:   Value for '%s' not specified\n", e.long_name);
                    return 1;
                }
                break;
            case ExtKind::PublicKey:
                // A public-key extension depends on its key having a file or on --new-keys, not on
                // an extension argument.
                if (!run.key_file[e.key] && !run.new_keys) {
                    printf("ERROR:   Key '%s' required by '%s' not specified\n", kKeyDefs[e.key].description,
                           cert.cn);
                    return 1;
                }
                break;
            case ExtKind::Hash:
                if (!given && !e.optional) {
                    printf("ERROR:   Image for '%s' not specified\n", e.long_name);
                    return 1;
                }
                break;
            }
        }
    }
    return 0;
}

// Every key in kKeyDefs must end up loaded or generated, so without --new-keys each key needs a
// file, even one that no requested certificate uses.
int load_keys(CertRun& run) {
    for (size_t k = 0; k < kKeyCount; ++k) {
        run.key[k] = key_alloc();
        if (!run.key[k]) {
            printf("ERROR:   Failed to allocate key container\n");
            return 1;
        }
        const std::optional<std::string>& file = run.key_file[k];
        KeyLoad r = key_read_pem(file, run.key[k]);
        if (r == KeyLoad::Loaded) continue;
        if (r == KeyLoad::CannotLoad) {
            printf("ERROR:   Error loading '%s'\n", file->c_str());
            return 1;
        }
        // With --new-keys, a key is generated when it has no file name or its file does not exist;
        // a file that exists but cannot be opened always fails. The path of a missing file is
        // where --save-keys later writes the generated key.
        if (run.new_keys && r != KeyLoad::CannotOpen) {
            if (!key_generate(run.key_alg, run.key[k])) {
                printf("ERROR:   Error creating key '%s'\n", kKeyDefs[k].description);
                return 1;
            }
            run.generated[k] = true;
        } else if (file) {
            printf("ERROR:   Error opening '%s'\n", file->c_str());
            return 1;
        } else {
            printf("ERROR:   Key '%s' not specified\n", kKeyDefs[k].description);
            return 1;
        }
    }
    return 0;
}

// The custom extensions of certificate `c`, in its table order. Images are
// hashed even for a certificate that is not requested.
int build_extensions(const CertRun& run, size_t c, std::vector<X509ExtPtr>& list) {
    int md_len = 0;
    // md_len is needed only for the all-zero digest of an optional image that was not given.
    hash_alg_digest(run.hash_alg, &md_len);
    const CertDef& cert = kCertDefs[c];
    for (int j = 0; j < cert.ext_count; ++j) {
        const ExtDef& e = kExtDefs[cert.ext[j]];
        const std::optional<std::string>& arg = run.ext_arg[cert.ext[j]];
        // The OID text must map to a NID in OpenSSL's object table, or the run fails.
        int nid = OBJ_txt2nid(e.oid);
        if (nid == NID_undef) {
            printf("ERROR:   Cannot find TBB extension %s\n", e.oid);
            return 1;
        }
        Der der;
        switch (e.kind) {
        case ExtKind::Counter:
            // A counter that was not given is left out of the certificate.
            if (!arg) continue;
            der = ext_encode_counter(arg->c_str());
            break;
        case ExtKind::Hash:
            if (!arg) {
                // A missing optional image gets a digest of md_len zero bytes (32 for sha256); a
                // missing required one is skipped here, since check_requested has already failed
                // any requested certificate that lacks it.
                if (!e.optional) continue;
                std::vector<unsigned char> zeros(static_cast<size_t>(md_len), 0);
                der = ext_encode_digest(run.hash_alg, zeros.data(), zeros.size());
            } else {
                std::vector<unsigned char> digest;
                if (!sha_file(run.hash_alg, arg->c_str(), digest)) {
                    printf("ERROR:   Cannot calculate hash of %s\n", arg->c_str());
                    return 1;
                }
                der = ext_encode_digest(run.hash_alg, digest.data(), digest.size());
            }
            break;
        case ExtKind::PublicKey:
            // Needs the keys from load_keys, so extensions can be built only after keys are
            // loaded.
            der = ext_encode_public_key(run.key[e.key].get());
            break;
        }
        // An encoder that returns empty DER counts as a failure.
        if (der.empty()) return NULL_OBJECT();
        X509ExtPtr ext = ext_wrap_der(nid, der);
        if (!ext) return NULL_OBJECT();
        list.push_back(std::move(ext));
    }
    return 0;
}

int create_certificates(CertRun& run) {
    int md_len = 0;
    const EVP_MD* md = hash_alg_digest(run.hash_alg, &md_len);
    for (size_t c = 0; c < kCertCount; ++c) {
        std::vector<X509ExtPtr> exts;
        // Extensions are built before the request check, so a bad image for an unrequested
        // certificate still fails the run.
        if (int rc = build_extensions(run, c, exts)) return rc;
        if (!run.cert_out[c]) continue;
        const CertDef& cert = kCertDefs[c];
        // Signed with the key that the table names in cert.key, using the digest chosen by -s.
        CertBuildParams p{cert.cn, run.key[cert.key].get(), run.key_alg, md, kValidityDays};
        run.cert[c] = cert_build(p, exts);
        if (!run.cert[c]) {
            printf("ERROR:   Cannot create %s\n", cert.cn);
            return 1;
        }
    }
    return 0;
}

// An output that cannot be opened, or not written whole, fails the run (the
// others are still written): a caller that packs the certificates would
// otherwise pack an empty or truncated one as if it were good.
int write_certificates(CertRun& run) {
    int rc = 0;
    for (size_t c = 0; c < kCertCount; ++c) {
        if (!run.cert[c]) continue;
        // A built certificate always has an output path, because create_certificates skips those
        // without one.
        const char* out_name = run.cert_out[c]->c_str();
        ToolFile out = tool_open_fd(out_name, "wb");
        if (!out) {
            printf("ERROR:   Cannot create file %s\n", out_name);
            rc = 1;
        } else {
            // i2d_X509_fp returns 1 on success; fclose then also catches a failure to flush the
            // buffer.
            bool ok = i2d_X509_fp(out.get(), run.cert[c].get()) == 1;
            if (fclose(out.release()) != 0) ok = false;
            if (!ok) {
                // Clears the OpenSSL error queue so that a failed write leaves no stale errors
                // behind.
                ERR_clear_error();
                printf("ERROR:   Cannot write file %s\n", out_name);
                rc = 1;
            }
        }
        run.cert[c].reset();
        run.cert_out[c].reset();
    }
    return rc;
}

int run_cert_create(int argc, char** argv) {
    // Parsing starts at element 1 with nothing left from an earlier run of
    // any tool: only a restart from 0 clears all of getopt's state.
    tool_reset_getopt(0);
    CertRun run;
    CmdOptRegistry opts;
    if (!register_options(opts)) return 1;

    int rc = parse_options(argc, argv, opts, run);
    // 0 (help) or 1 (error) ends the run here; only -1 goes on.
    if (rc >= 0) return rc;

    if (run.save_keys && !run.new_keys) {
        printf("ERROR:   Only new keys can be saved to disk\n");
        return 1;
    }
    // Inputs are checked before any key is loaded or generated.
    if ((rc = check_requested(run)) != 0) return rc;

    if ((rc = load_keys(run)) != 0) return rc;
    if ((rc = create_certificates(run)) != 0) return rc;

    if (run.print_cert) {
        for (size_t c = 0; c < kCertCount; ++c) {
            if (!run.cert[c]) continue;
            printf("\n\n=====================================\n\n");
            // A certificate that fails to print shows OpenSSL's errors but does not fail the run.
            if (!ossl_print_cert(run.cert[c].get(), stdout)) ossl_print_errors(stdout);
        }
    }

    // A write failure is kept in rc, but generated keys are still saved after it.
    rc = write_certificates(run);

    // Only generated keys are saved: a loaded key's file stays as it is. A key
    // whose file could not be written fails the run, since its certificates
    // are then signed by a key nobody has; a key given no file was never
    // meant to be kept, and the run goes on.
    if (run.save_keys) {
        for (size_t k = 0; k < kKeyCount; ++k) {
            if (!run.generated[k]) continue;
            KeySave saved = key_save_pem(run.key_file[k], run.key[k].get());
            if (saved == KeySave::Saved) continue;
            printf("ERROR:   Cannot save %s\n", kKeyDefs[k].description);
            // A key with no file name prints an error but leaves rc unchanged.
            if (saved == KeySave::Failed) rc = 1;
        }
    }
    return rc;
}

}  // namespace

int cert_create_main(int argc, char** argv) {
    // Rejects a missing argv or program name, which parse_options would pass to the usage text.
    if (argc < 1 || !argv || !argv[0]) return 1;
    int rc;
    // An allocation failure anywhere in the run becomes exit status 1 with a message; any other
    // exception becomes 1 silently.
    try {
        rc = run_cert_create(argc, argv);
    } catch (const std::bad_alloc&) {
        printf("ERROR:   Out of memory\n");
        rc = 1;
    } catch (...) {
        rc = 1;
    }
    // Nothing of this run's crypto errors may reach the next caller.
    ERR_clear_error();
    // Flushes stdout so that the run's messages appear before control returns to the caller.
    fflush(stdout);
    return rc;
}
