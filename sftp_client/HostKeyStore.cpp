/*
 * Decides whether a server's key is the one recorded for its host and port, and appends a record
 * when the server is new. Check reads the file afresh on each call and caches nothing; g_lock
 * covers the lookup, the prompt and the append together.
 */
#include "sftp_client/HostKeyStore.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/sys/DataFolder.h"

namespace SFTP {

namespace {
std::mutex g_lock;  // one writer of the file per process
HostKeyStore::FirstUsePrompt& Prompt() {
    static HostKeyStore::FirstUsePrompt p;
    return p;
}

std::string Base64(const std::string& bytes, bool pad) {
    std::string out;
    // No line breaks are inserted, since a record has to stay on one line.
    CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    if (!pad)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string Unbase64(const std::string& text) {
    std::string out;
    CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}
}  // namespace

HostKeyStore::HostKeyStore(std::string path) : m_path(std::move(path)) {}

std::string HostKeyStore::DefaultPath() {
    plib::TString folder = WexaFtpMisc::GetDataFolder();
    if (folder.IsEmpty()) folder = WexaFtpMisc::GetDataFolder(WexaFtpMisc::GetClientProgramId());
    // No separator is added, so the folder has to end in one.
    return folder.ToNarrow() + "SftpHostKeys";
}

void HostKeyStore::SetFirstUsePrompt(FirstUsePrompt prompt) {
    std::lock_guard<std::mutex> g(g_lock);
    Prompt() = std::move(prompt);
}

std::string HostKeyStore::Fingerprint(const std::string& keyBlob) {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<uint8_t*>(digest.data()),
                                       reinterpret_cast<const uint8_t*>(keyBlob.data()), keyBlob.size());
    // The 32 digest bytes give 44 Base64 characters ending in one '=', so 43 remain.
    return "SHA256:" + Base64(digest, false);
}

HostKeyStore::Verdict HostKeyStore::Check(const std::string& host, uint16_t port, const std::string& algorithm,
                                          const std::string& keyBlob, std::string& knownFingerprint) {
    std::lock_guard<std::mutex> g(g_lock);
    const std::string portText = std::to_string(port);
    {
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string h, p, a, k;
            // Lines with fewer than four fields are skipped.
            if (!(fields >> h >> p >> a >> k)) continue;
            if (h != host || p != portText) continue;
            const std::string known = Unbase64(k);
            // Algorithm and key both have to match, so a key of another algorithm from the same
            // server counts as CHANGED. The first line for a host and port decides.
            if (a == algorithm && known == keyBlob) return ACCEPTED_KNOWN;
            knownFingerprint = Fingerprint(known);
            return CHANGED;
        }
    }
    // The prompt runs with g_lock held, so it must not call Check or SetFirstUsePrompt, which
    // would wait for the same lock.
    if (Prompt() && !Prompt()(host, port, algorithm, Fingerprint(keyBlob))) return REFUSED_NEW;
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return ACCEPTED_NEW;  // accepted for this connection, not recorded
    ::fchmod(fd, 0600);
    const std::string record = host + " " + portText + " " + algorithm + " " + Base64(keyBlob, true) + "\n";
    ssize_t written = ::write(fd, record.data(), record.size());
    (void)written;
    ::close(fd);
    return ACCEPTED_NEW;
}

}  // namespace SFTP
