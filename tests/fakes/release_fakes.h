// Test support for the self-updater: the fake release server of tests/fakes (HTTPS on
// 127.0.0.1 for the test release names, with a certificate issued by the test CA) and the
// release tool that builds archives, checksum files and minisign signatures independently of
// the driver's code.
#pragma once

#include "loopback_fakes.h"

namespace morvane::testing {

inline constexpr const char *kTestReleaseHost = "releases.morvane.test";
inline constexpr const char *kTestReleaseDomain = "morvane.test";

// The release tool; throws when it fails.
inline std::string releaseTool(std::vector<std::string> args) {
    args.insert(args.begin(),
                {MORVANE_TEST_PYTHON, std::string(MORVANE_FAKES_DIR) + "/release_tool.py"});
    Child::Options o;
    o.args = args;
    o.inheritEnv = true;
    o.shareStderr = true;
    auto done = RunChild(o);
    if (done.exitCode != 0)
        throw std::runtime_error("release_tool.py failed: " + args[2]);
    return done.out;
}

// Writes a ZIP archive from a spec of entries (see release_tool.py).
inline void writeZip(const fs::path &out, const nlohmann::json &spec) {
    static TempDir scratch;
    fs::path specFile = scratch.path() / "spec.json";
    writeFile(specFile, spec.dump());
    releaseTool({"zip", "--spec", specFile.string(), "--out", out.string()});
}

// A minisign key pair made for the test.
class ReleaseKey {
public:
    ReleaseKey() : secret_(dir_.path() / "secret.json") {
        publicKey_ = releaseTool({"keygen", "--secret", secret_.string(), "--public-file",
                                  (dir_.path() / "key.pub").string()});
        while (!publicKey_.empty() && publicKey_.back() == '\n')
            publicKey_.pop_back();
        publicKeyFile_ = readFile(dir_.path() / "key.pub");
    }
    // The key line, and the whole minisign public key file (comment line and key line).
    const std::string &publicKey() const { return publicKey_; }
    const std::string &publicKeyFile() const { return publicKeyFile_; }
    // Writes `file`.minisig (or `out`); `legacy` signs the file itself instead of its digest.
    void sign(const fs::path &file, const fs::path &out = {}, bool legacy = false,
              const std::string &trusted = "") const {
        std::vector<std::string> args = {"sign",
                                         "--secret",
                                         secret_.string(),
                                         "--file",
                                         file.string(),
                                         "--out",
                                         out.empty() ? file.string() + ".minisig" : out.string()};
        if (legacy)
            args.push_back("--legacy");
        if (!trusted.empty())
            args.push_back("--trusted=" + trusted);
        releaseTool(args);
    }

private:
    TempDir dir_;
    fs::path secret_;
    std::string publicKey_, publicKeyFile_;
};

// The server certificate for the test release names, issued by the test CA.
class ReleasePki {
public:
    static const ReleasePki &instance() {
        static ReleasePki pki;
        return pki;
    }
    fs::path ca, cert, key;

private:
    ReleasePki() {
        const TestPki &base = TestPki::instance();
        ca = base.ca;
        fs::path caKey = base.ca.parent_path() / "ca.key";
        const fs::path &d = dir_.path();
        writeFile(d / "release.ext", std::string("subjectAltName=DNS:") + kTestReleaseHost +
                                         ",DNS:" + kTestReleaseDomain +
                                         "\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n");
        cert = d / "release.pem";
        key = d / "release.key";
        run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key.string(), "-out", (d / "release.csr").string(), "-subj",
             std::string("/CN=") + kTestReleaseHost});
        run({"openssl", "x509", "-req", "-in", (d / "release.csr").string(), "-CA", ca.string(),
             "-CAkey", caKey.string(), "-CAcreateserial", "-out", cert.string(), "-days", "2",
             "-extfile", (d / "release.ext").string()});
    }
    static void run(const std::vector<std::string> &argv) {
        if (runProgram(argv) != 0)
            throw std::runtime_error("openssl failed: " + argv[1]);
    }
    TempDir dir_;
};

// The fake release server: serves the files under root() for the release host and domain.
class FakeReleaseServer {
public:
    FakeReleaseServer()
        : root_(dir_.path() / "root"), log_(dir_.path() / "requests.jsonl"),
          faults_(dir_.path() / "faults.json"), process_(startArgs()) {}

    int port() const { return process_.port(); }
    const fs::path &root() const { return root_; }

    // Connection mappings that send both release names to this server.
    std::vector<std::string> connectTo() const {
        std::string to = ":443:127.0.0.1:" + std::to_string(port());
        return {std::string(kTestReleaseHost) + to, std::string(kTestReleaseDomain) + to};
    }

    // Writes a file under the root (folders made as needed); gives its path.
    fs::path put(const std::string &relative, const std::string &content) const {
        fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        writeFile(p, content);
        return p;
    }

    // {"/path": fault, ...} as fake_release.py describes.
    void setFaults(const nlohmann::json &faults) const { writeFile(faults_, faults.dump()); }

    std::vector<nlohmann::json> requests() const { return readJsonLines(log_); }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> out;
        for (const auto &r : requests())
            out.push_back(r["path"].get<std::string>());
        return out;
    }

private:
    FakeProcess startArgs() {
        fs::create_directories(root_);
        writeFile(faults_, "{}");
        const ReleasePki &pki = ReleasePki::instance();
        return FakeProcess("fake_release.py",
                           {"--cert", pki.cert.string(), "--key", pki.key.string(), "--root",
                            root_.string(), "--log", log_.string(), "--faults", faults_.string()});
    }
    TempDir dir_;
    fs::path root_, log_, faults_;
    FakeProcess process_;
};

} // namespace morvane::testing
