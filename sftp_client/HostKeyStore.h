#pragma once
// Host keys of the SFTP servers this program has connected to, pinned on
// first use in a file of the program's data folder (mode 0600), one line per
// server: host, port, algorithm, Base64 key blob.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace SFTP {

class HostKeyStore {
public:
    enum Verdict { ACCEPTED_KNOWN = 0, ACCEPTED_NEW = 1, REFUSED_NEW = 2, CHANGED = 3 };

    // Asked before a server's first key is recorded; true records and accepts it.
    using FirstUsePrompt = std::function<bool(const std::string& host, uint16_t port, const std::string& algorithm,
                                              const std::string& fingerprint)>;

    explicit HostKeyStore(std::string path);
    // "<data folder>SftpHostKeys".
    static std::string DefaultPath();
    // The process-wide prompt (default: accept on first use).
    static void SetFirstUsePrompt(FirstUsePrompt prompt);

    // Checks the key against the recorded one and records a new server's key.
    // knownFingerprint receives the recorded key's fingerprint when it differs.
    Verdict Check(const std::string& host, uint16_t port, const std::string& algorithm, const std::string& keyBlob,
                  std::string& knownFingerprint);

    // "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
    static std::string Fingerprint(const std::string& keyBlob);

private:
    std::string m_path;
};

}  // namespace SFTP
