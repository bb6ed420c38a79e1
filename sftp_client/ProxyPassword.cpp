/*
 * Keeps a proxy password enciphered in memory under random keys that the process draws when the
 * first block is built. Set enciphers the plain bytes into m_stored, and Routine hands a
 * negotiator a closure that calls Decipher when the password is needed. Another process has other
 * keys and cannot read the stored form.
 */
#include "sftp_client/ProxyPassword.h"

#include <sys/random.h>

#include <cstring>
#include <mutex>

#include "runtime/CryptBlock.h"
#include "runtime/NoCrtRandom.h"

namespace SFTP {

namespace {

class ProcessKeyBlock : public CryptBlock {
public:
    ProcessKeyBlock()
    {
        // Blocks share one key pair, so the block Decipher builds can read what an earlier block
        // in Set wrote.
        static std::once_flag once;
        std::call_once(once, [] {
            size_t got = 0;
            // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on
            // until both keys are full.
            while (got < sizeof(s_keys)) {
                ssize_t n = getrandom(s_keys + got, sizeof(s_keys) - got, 0);
                if (n > 0) got += static_cast<size_t>(n);
            }
        });
    }
    const unsigned char* CipherKey() const override { return s_keys; }
    const unsigned char* MacKey() const override { return s_keys + kKeySize; }

private:
    static unsigned char s_keys[2 * kKeySize];
};

unsigned char ProcessKeyBlock::s_keys[2 * CryptBlock::kKeySize];

void Wipe(std::string& s)
{
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

}  // namespace

void StoredProxyPassword::Set(const std::string& plain)
{
    NoCrtRandom random;  // the initialisation vector
    ProcessKeyBlock block;
    NoCrtOpCx cx;
    block.Plain().assign(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<uint32_t>(plain.size()));
    bool ok = block.SetCryptFromPlain(cx);
    block.ClearPlain();
    // The old password goes even if enciphering failed, which leaves the object unset rather than
    // stale.
    Wipe(m_stored);
    m_set = ok;
    if (ok) m_stored.assign(reinterpret_cast<const char*>(block.Crypt().data()), block.Crypt().size());
}

void StoredProxyPassword::Clear()
{
    Wipe(m_stored);
    m_set = false;
}

bool StoredProxyPassword::Decipher(const std::string& stored, std::string& plain, std::string& error)
{
    NoCrtRandom random;  // wipes the padding
    ProcessKeyBlock block;
    NoCrtOpCx cx;
    block.Crypt().assign(reinterpret_cast<const unsigned char*>(stored.data()), static_cast<uint32_t>(stored.size()));
    if (!block.SetPlainFromCrypt(cx)) {
        block.ClearPlain();
        error = cx.Errors().size() ? cx.Errors()[cx.Errors().size() - 1].CStr() : "unknown failure";
        return false;
    }
    plain.assign(reinterpret_cast<const char*>(block.Plain().data()), block.Plain().size());
    block.ClearPlain();
    return true;
}

ProxyNegotiator::Decipher StoredProxyPassword::Routine() const
{
    if (!m_set) return ProxyNegotiator::Decipher();
    // Captured by value, so a later Set or Clear does not change a routine already handed out.
    std::string stored = m_stored;
    return [stored](std::string& plain, std::string& error) { return Decipher(stored, plain, error); };
}

}  // namespace SFTP
