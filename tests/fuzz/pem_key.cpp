// Key files of a release's key set: PEM text read by the certificate
// generator (as every key it needs), which signs a trusted-boot certificate
// with it. FUZZ_VERBOSE=1 shows what the generator said.
// Checks: a key that loads comes back equal from the file the generator
// saves; a certificate the generator makes verifies with that key's public
// half (OpenSSL's verification, independent of the signing code); nothing
// is written beside the key; descriptors stay as they were.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/cert_create/cert_keys.h"
#include "tools/common/tool_invocation.h"

namespace {

const char* const kAlgorithms[] = {"rsa", "rsa_1_5", "ecdsa"};
// The generator wants every key of the chain of trust; all are the input.
const char* const kKeyOptions[] = {"--rot-key",    "--trusted-world-key", "--non-trusted-world-key",
                                   "--scp-fw-key", "--soc-fw-key",        "--tos-fw-key",
                                   "--nt-fw-key",  "--nt-os-key"};

int run_generator(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    fuzz::Captured out(1);  // its progress lines
    int rc = cert_create_main(static_cast<int>(args.size()), argv.data());
    out.restore();
    if (getenv("FUZZ_VERBOSE")) fprintf(stderr, "cert_create: %d\n%s", rc, out.text().c_str());
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    {
        fuzz::TempDir dir;
        const std::string path = dir / "rot.pem";
        FUZZ_CHECK(fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size)));
        const char* algorithm = kAlgorithms[size ? data[size - 1] % 3 : 0];

        PkeyPtr key;
        KeyLoad loaded = key_read_pem(path, key);
        FUZZ_CHECK(loaded == KeyLoad::Loaded || loaded == KeyLoad::CannotLoad);
        if (loaded == KeyLoad::Loaded) {
            const std::string saved = dir / "saved.pem";
            FUZZ_CHECK(key_save_pem(saved, key.get()) == KeySave::Saved);
            PkeyPtr again;
            FUZZ_CHECK(key_read_pem(saved, again) == KeyLoad::Loaded);
            FUZZ_CHECK(EVP_PKEY_eq(key.get(), again.get()) == 1);
        }

        UniqueFd image = fuzz::memory_file("trusted boot firmware");
        UniqueFd cert(memfd_create("cert", MFD_CLOEXEC));
        std::vector<std::string> args{"cert_create", "--key-alg", algorithm, "--hash-alg", "sha256",
                                      "--tfw-nvctr", "1", "--ntfw-nvctr", "1", "--tb-fw", std::to_string(image.get()),
                                      "--tb-fw-cert", std::to_string(cert.get())};
        for (const char* option : kKeyOptions) args.insert(args.end(), {option, path});
        int rc = run_generator(args);
        if (loaded != KeyLoad::Loaded) FUZZ_CHECK(rc != 0);
        if (rc == 0) {
            std::string der = fuzz::read_all(cert.get());
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            FUZZ_CHECK(x != nullptr);
            FUZZ_CHECK(X509_verify(x, key.get()) == 1);
            X509_free(x);
        }
        std::set<std::string> expected{"rot.pem"};
        if (loaded == KeyLoad::Loaded) expected.insert("saved.pem");
        FUZZ_CHECK(fuzz::entries(dir.path()) == expected);
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
