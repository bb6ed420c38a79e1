/*
 * Serves one folder of certificate and key files as resources: an empty name lists the files as
 * XML, any other name stands for one file. Each name is checked before it is joined to the folder
 * path, and the join adds no separator, so the folder text has to end in "/". Refusals leave as
 * exceptions whose code picks the reply: 1 for a file not found, 2 for a bad name or a failed
 * system call, 3 for a certificate still in use. Failed writes and deletes first store errno as
 * the last error, which then supplies the message.
 */
#include "admin_backend/CertificateDomain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "admin_backend/AccessPointDomain.h"
#include "config/PersistedAccessPoint.h"
#include "config/XmlArchive.h"
#include "platform/core/WinError.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/Xml.h"

using plib::TString;
using Exception = IResourceDomain::CProcessingException;

namespace {

struct CCertificateEntry {
    TString FileName;
    void Serialize(CXmlArchive& ar) { ar.Serialize(u"FileName", FileName); }
};

// Reads the last error at the moment of the call, so it has to follow the failed step directly,
// before another call can replace that value.
Exception LastErrorRefusal() { return Exception(2, plib::WinErrorMessage(plib::GetLastError())); }

// Key material: written to a private temporary file in the same folder,
// synced, then renamed over the old file, so a reader never sees half a key.
bool WritePrivateFileAtomically(const std::string& target, const IResourceDomain::Bytes& bytes) {
    // Keeps the slash: "/c/a.pem" gives "/c/", and the temporary file becomes "/c/.upload." plus
    // six characters. Staying in the target's folder keeps both names on one file system, which
    // rename needs.
    std::string folder = target.substr(0, target.rfind('/') + 1);
    std::vector<char> name(folder.begin(), folder.end());
    const std::string pattern = ".upload.XXXXXX";
    name.insert(name.end(), pattern.begin(), pattern.end());
    // mkostemp writes the chosen characters over the X's, so it needs a writable buffer that ends
    // in NUL.
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        plib::SetLastErrorFromErrno(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // repeated, and a return of 0 counts as failure. An empty body skips the loop and gives an
    // empty file.
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    int savedErrno = errno;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(name.data(), target.c_str()) != 0) ok = false;
    if (!ok) {
        savedErrno = errno ? errno : savedErrno;
        ::unlink(name.data());
        // EIO stands in when no error number is left, so a failure is not reported as error 0.
        plib::SetLastErrorFromErrno(savedErrno ? savedErrno : EIO);
    }
    return ok;
}

// The certificate blocks of a PEM file, each with its own line ending; a
// private key or anything else in the file stays on the server.
IResourceDomain::Bytes CertificateBlocks(const IResourceDomain::Bytes& file) {
    static const std::string kLabels[] = {"CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE"};
    const std::string text(file.begin(), file.end());
    IResourceDomain::Bytes out;
    size_t at = 0;
    for (;;) {
        size_t begin = text.find("-----BEGIN ", at);
        if (begin == std::string::npos) break;
        // 11 is the length of "-----BEGIN ". With begin at 0, "-----BEGIN CERTIFICATE-----" has
        // labelEnd 22, so the label is the 22 - 0 - 11 = 11 characters of "CERTIFICATE", and the
        // search for the end marker starts at 27.
        size_t labelEnd = text.find("-----", begin + 11);
        if (labelEnd == std::string::npos) break;
        const std::string label = text.substr(begin + 11, labelEnd - begin - 11);
        const std::string endMarker = "-----END " + label + "-----";
        size_t end = text.find(endMarker, labelEnd + 5);
        // A block without its end marker stops the scan; the blocks copied before it are still
        // returned.
        if (end == std::string::npos) break;
        end += endMarker.size();
        // Takes one CRLF or LF along, so that the next copied block starts on its own line.
        if (end < text.size() && text[end] == '\r') ++end;
        if (end < text.size() && text[end] == '\n') ++end;
        if (std::find(std::begin(kLabels), std::end(kLabels), label) != std::end(kLabels))
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(begin),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
        // Moves past the whole block whether it was copied or not, so nothing inside a skipped key
        // is scanned again.
        at = end;
    }
    return out;
}

}  // namespace

TString CSecurityCertificateResourceDomain::GetCertificateFolder() {
    TString folder = CAccessPointResourceDomain::GetCertificateFolder();
    plib::FileUtil::CreateDirectories(folder);
    ::chmod(folder.ToNarrow().c_str(), 0700);
    return folder;
}

void CSecurityCertificateResourceDomain::ValidateCertificateName(const TString& name) {
    // Built with the explicit length so that a NUL inside the name is seen; a C string call would
    // cut the path there and reach another file.
    std::u16string text(name.GetBuffer(), static_cast<size_t>(name.GetLength()));
    bool plain = !text.empty() && text != u"." && text != u".." &&
                 text.find_first_of(u"/\\:") == std::u16string::npos && text.find(u'\0') == std::u16string::npos;
    if (!plain) throw Exception(2, TString(u"Invalid certificate name ") + name);
}

IResourceDomain::Bytes CSecurityCertificateResourceDomain::Get(const TString& name) {
    TString folder = GetCertificateFolder();
    // The list has to be handled before the name check, which refuses an empty name.
    if (name.IsEmpty()) {
        std::vector<CCertificateEntry> list;
        // A folder that cannot be opened gives an empty list, not an error.
        if (DIR* dir = ::opendir(folder.ToNarrow().c_str())) {
            while (dirent* e = ::readdir(dir)) {
                std::string entry = e->d_name;
                if (entry.empty() || entry[0] == '.') continue;  // ".", ".." and unfinished uploads
                struct stat st;
                if (::stat((folder.ToNarrow() + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                list.push_back(CCertificateEntry{TString(entry)});
            }
            ::closedir(dir);
        }
        // readdir promises no order; sorting keeps the reply the same from call to call.
        std::sort(list.begin(), list.end(),
                  [](const CCertificateEntry& a, const CCertificateEntry& b) { return a.FileName < b.FileName; });
        plib::CXmlDocument document;
        plib::CXmlNode root = document.AddChild(u"Response");
        CXmlArchive archive(root, true);
        archive.SerializeAll(u"Resource", list);
        std::string text = document.GetXml().ToAnsi();
        return Bytes(text.begin(), text.end());
    }
    ValidateCertificateName(name);
    std::string path = (folder + name).ToNarrow();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Exception(1, TString(u"Certificate ") + name + u" not found");
    // Secrets never leave in a GET reply: the certificates only, no key.
    return CertificateBlocks(plib::FileUtil::ReadFile(folder + name));
}

void CSecurityCertificateResourceDomain::Put(const TString& name, const Bytes& body) {
    ValidateCertificateName(name);
    TString folder = GetCertificateFolder();
    if (!WritePrivateFileAtomically((folder + name).ToNarrow(), body)) throw LastErrorRefusal();
}

void CSecurityCertificateResourceDomain::Delete(const TString& name) {
    ValidateCertificateName(name);
    TString folder = GetCertificateFolder();
    std::vector<CPersistedAccessPoint> points;
    CPersistedAccessPoint::FetchAll(points);
    for (const auto& ap : points) {
        // Ignores case, so an access point naming "Server.PEM" also blocks the deletion of
        // "server.pem".
        if (!ap.CertificateFileName.IsEmpty() && ap.CertificateFileName.EqualsNoCase(name))
            throw Exception(3, TString(u"At least the ") + ap.Name +
                                   u" access point is still using this certificate, \r\nplease remove this access "
                                   u"point or set it to use another certificate.");
    }
    if (::unlink((folder + name).ToNarrow().c_str()) != 0) {
        // errno is saved at once, before building the exception can change it.
        plib::SetLastErrorFromErrno(errno);
        throw LastErrorRefusal();
    }
}
