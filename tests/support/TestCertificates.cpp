/*
 * Builds a small PKI with the openssl command line: two self-signed authorities, then three key
 * and certificate pairs, each signed by one of them and carrying subject alternative names from an
 * extension file. Every step is a shell command, and the chain of && stops at the first one that
 * fails.
 */
#include "support/TestCertificates.h"

#include "support/ServerProcess.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>

namespace testsupport {

namespace {

bool Run(const std::string& command) {
    // True only on exit status 0; both output streams are discarded.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A key and a certificate for subject and alternative names, signed by caName.
bool Issue(const std::string& openssl, const std::string& dir, const std::string& name,
           const std::string& caName, const std::string& subject, const std::string& altNames) {
    // The extension file feeds -extfile in the signing step. -CAcreateserial lets openssl create
    // the authority's serial file when it is missing.
    WriteFile(dir + "/" + name + ".ext", "subjectAltName=" + altNames + "\n");
    return Run(openssl + " req -newkey rsa:2048 -nodes -subj " + subject + " -keyout " + dir + "/" + name +
               ".key -out " + dir + "/" + name + ".csr") &&
           Run(openssl + " x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + caName +
               ".pem -CAkey " + dir + "/" + caName + ".key -CAcreateserial -extfile " + dir + "/" + name +
               ".ext -out " + dir + "/" + name + ".pem");
}

} // namespace

bool TestCertificates::Make(const std::string& folder) {
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        return false;
    // folder_ is set before any command runs, so the accessors point into folder even when Make
    // returns false.
    folder_ = folder;
    std::filesystem::create_directories(folder);
    auto authority = [&](const std::string& name) {
        return Run(openssl + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " +
                   folder + "/" + name + ".key -out " + folder + "/" + name + ".pem");
    };
    // The authorities come first because Issue signs with their .pem and .key files.
    return authority("ca") && authority("stranger-ca") &&
           Issue(openssl, folder, "server", "ca", "/CN=127.0.0.1", "IP:127.0.0.1,DNS:localhost") &&
           Issue(openssl, folder, "other", "ca", "/CN=other.example", "DNS:other.example") &&
           Issue(openssl, folder, "stranger", "stranger-ca", "/CN=127.0.0.1", "IP:127.0.0.1");
}

} // namespace testsupport
