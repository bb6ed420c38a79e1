#pragma once
// The proxy password as an SFTP client keeps it: enciphered and
// authenticated under keys drawn once per process (never a built-in key),
// deciphered only for the moment a proxy message needs it.
#include <string>

#include "sftp_client/ProxyNegotiator.h"

namespace SFTP {

class StoredProxyPassword {
public:
    StoredProxyPassword() = default;
    StoredProxyPassword(const StoredProxyPassword& other) = default;
    StoredProxyPassword& operator=(const StoredProxyPassword& other) = default;
    ~StoredProxyPassword() { Clear(); }

    // The caller wipes its own plain copy.
    void Set(const std::string& plain);
    void Clear();
    bool IsSet() const { return m_set; }
    // The enciphered form.
    const std::string& Stored() const { return m_stored; }

    // Plain bytes of an enciphered form; false with the reason.
    static bool Decipher(const std::string& stored, std::string& plain, std::string& error);
    // The routine a negotiator calls; empty when no password is set.
    ProxyNegotiator::Decipher Routine() const;

private:
    std::string m_stored;
    bool m_set = false;
};

}  // namespace SFTP
