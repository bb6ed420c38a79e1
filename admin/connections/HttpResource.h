#pragma once
// Typed access to one server's administration resources of one record type.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "admin/connections/HttpClient.h"
#include "admin/connections/RegisteredServer.h"
#include "admin_backend/SettingsDomain.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedVirtualDirectory.h"
#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/sys/Xml.h"

// A file of "/certificates/": its name, and its bytes once fetched.
struct CCertificateEntry {
    plib::TString FileName;
    std::vector<unsigned char> Data;  // not part of the XML form
    void Serialize(CXmlArchive& ar) { ar.Serialize(plib::TString(u"FileName"), FileName); }
};

template <class T> struct CResourceTraits;
#define WEXA_RESOURCE_ROOT(Type, Root)                                       \
    template <> struct CResourceTraits<Type> {                               \
        static plib::TString GetRoot() { return plib::TString(Root); }       \
        static const char* GetTypeName() { return #Type; }                   \
    }
WEXA_RESOURCE_ROOT(CRunningAccessPoint, u"/accesspoints/");
WEXA_RESOURCE_ROOT(CCertificateEntry, u"/certificates/");
WEXA_RESOURCE_ROOT(CPersistedUser, u"/users/");
WEXA_RESOURCE_ROOT(CPersistedAcl, u"/security/acl/");
WEXA_RESOURCE_ROOT(CPersistedUserGroup, u"/usergroups/");
WEXA_RESOURCE_ROOT(CPersistedSecuritySettings, u"/security/");
WEXA_RESOURCE_ROOT(CPersistedVirtualDirectory, u"/virtualdirectories/");
WEXA_RESOURCE_ROOT(CRuntimeServerSettings, u"/");
#undef WEXA_RESOURCE_ROOT

// The text of a body: ANSI bytes, trimmed of " \t\n\r".
plib::TString ResponseBytesToText(const std::vector<unsigned char>& bytes);
// A listing cut into documents of whole "Resource" elements under the same
// root, one for each of the machine's cores (none when it does not cut:
// then it is read whole); Records: the elements each piece begins.
struct CListPiece {
    std::string Text;
    size_t Records = 0;
};
// piecesPerCore: more pieces than reading threads, so that the first ones
// are read early.
std::vector<CListPiece> CutListBody(const std::vector<unsigned char>& body, unsigned piecesPerCore = 1);
// The stored text of a request that got no answer: the system's text of the
// last error, with a hint when the connection was reset.
std::vector<unsigned char> NoAnswerText();

template <class T>
class CHttpResource {
public:
    CHttpResource() = default;
    explicit CHttpResource(CHttpClient client) : m_client(std::move(client)) {}

    CHttpClient& GetClient() { return m_client; }

    static plib::TString GetUrl(const plib::TString& name) {
        return CResourceTraits<T>::GetRoot() + EscapeUrlSegment(name);
    }

    // A name that addresses one record: not empty (that is the whole list)
    // and at most 2047 characters once escaped.
    static bool IsSingleRecordName(const plib::TString& name) {
        return !name.IsEmpty() && EscapeUrlSegment(name).GetLength() <= 2047;
    }

    // Records of a long listing handed over while the rest is still read
    // (see ParseListInPieces).
    using CHandOver = std::function<void(std::vector<T>&&)>;

    // All records (empty name) or the records of one name; 500 when a name
    // was given and not exactly one record came back. With handOver, list
    // holds the records after *handedOver ones handed over before.
    int GetList(const plib::TString& name, std::vector<T>& list, const plib::CEvent* abortEvent = nullptr,
                const CHandOver& handOver = nullptr, size_t* handedOver = nullptr) {
        if (handedOver) *handedOver = 0;
        constexpr bool abortable = std::is_same_v<T, CPersistedUser> || std::is_same_v<T, CPersistedUserGroup>;
        int status = CHttpClientImpl::SendRequest(m_client, u"GET", GetUrl(name), {}, m_response,
                                                  abortable ? abortEvent : nullptr);
        m_httpStatus = status;
        if (status == 200) {
            // A long listing (100,000 users) is read off the window thread.
            if (m_response.size() >= kParseAsideBytes) {
                struct CJob {
                    std::vector<unsigned char> Body;
                    std::vector<T> Rest;
                    CHandOver HandOver;
                    size_t Handed = 0;
                };
                auto job = std::make_shared<CJob>();
                job->Body = std::move(m_response);
                job->HandOver = handOver;
                const bool done = RunWaited([job] {
                    job->Rest = job->HandOver ? ParseListInPieces(job->Body, job->HandOver, &job->Handed)
                                              : ParseListInPieces(job->Body);
                    job->Body = {};
                });
                if (!done) {
                    plib::SetLastError(plib::winerr::kInternetOperationCancelled);
                    m_response = NoAnswerText();
                    m_httpStatus = -1;
                    return -1;
                }
                m_response.clear();
                list = std::move(job->Rest);
                if (handedOver) *handedOver = job->Handed;
            } else {
                list = ParseList(m_response);
            }
            const size_t handed = handedOver ? *handedOver : 0;
            return (list.size() + handed == 1 || name.IsEmpty()) ? 200 : 500;
        }
        if (status == -1) m_response = NoAnswerText();
        return status;
    }

    int Get(const plib::TString& name, T& record, const plib::CEvent* abortEvent = nullptr) {
        std::vector<T> list;
        int status = GetList(name, list, abortEvent);
        if (!list.empty()) {
            record = list.front();
            return status;
        }
        if (m_httpStatus == 200) {  // answered, but without any record
            plib::Log(plib::kLogAssertion, plib::TString(u"CHttpResource<struct ") +
                                               plib::TString(CResourceTraits<T>::GetTypeName()) +
                                               plib::TString(u">::Get Ret != 200"));
            return 404;
        }
        return status;
    }

    // name: the name the record is stored under now (the old one on a rename).
    int Put(const T& record, const plib::TString& name) {
        if (!IsSingleRecordName(name)) return Refuse();
        plib::CXmlDocument doc;
        plib::CXmlNode root = doc.AddChild(plib::TString(u"Root"));
        T copy = record;
        {
            CXmlArchive ar(root, true);
            copy.Serialize(ar);
        }
        const std::string text = root.GetXml().ToAnsi();
        return PutData(name, std::vector<unsigned char>(text.begin(), text.end()));
    }

    int PutData(const plib::TString& name, const std::vector<unsigned char>& body) {
        if (!IsSingleRecordName(name)) return Refuse();
        return CHttpClientImpl::SendRequest(m_client, u"PUT", GetUrl(name), body, m_response);
    }

    // The whole list in place of the server's: one PUT of the root.
    int PutList(const std::vector<T>& list) {
        const std::string text = BuildListBody(list);
        int status = CHttpClientImpl::SendRequest(m_client, u"PUT", GetUrl(plib::TString()),
                                                  std::vector<unsigned char>(text.begin(), text.end()), m_response);
        if (status == -1) m_response = NoAnswerText();
        return status;
    }
    // One "Resource" per record under "Root", in the system's 8-bit text.
    static std::string BuildListBody(const std::vector<T>& list) {
        plib::CXmlDocument doc;
        plib::CXmlNode root = doc.AddChild(plib::TString(u"Root"));
        for (T record : list) {
            plib::CXmlNode node = root.AddChild(plib::TString(u"Resource"));
            CXmlArchive ar(node, true);
            record.Serialize(ar);
        }
        return doc.GetXml().ToAnsi();
    }

    int Delete(const plib::TString& name) {
        if (!IsSingleRecordName(name)) return Refuse();
        return CHttpClientImpl::SendRequest(m_client, u"DELETE", GetUrl(name), {}, m_response);
    }

    // Parameters go in the query, in name order, as they are.
    int Post(const plib::TString& name, const std::map<plib::TString, plib::TString>& parameters) {
        plib::TString query(u"?");
        for (const auto& [key, value] : parameters) query += key + plib::TString(u"=") + value + plib::TString(u"&");
        query = query.Mid(0, query.GetLength() - 1);
        return CHttpClientImpl::SendRequest(m_client, u"POST", GetUrl(name) + query, {}, m_response);
    }

    int GetData(const plib::TString& name, std::vector<unsigned char>& data) {
        int status = CHttpClientImpl::SendRequest(m_client, u"GET", GetUrl(name), {}, m_response);
        data = m_response;
        return status;
    }

    // The records of a listing's body in the record type's order. A long
    // listing is read in pieces of whole records on threads of their own;
    // a body that does not cut cleanly is read as a whole.
    static std::vector<T> ParseListInPieces(const std::vector<unsigned char>& body) {
        std::vector<CListPiece> pieces = CutListBody(body);
        if (pieces.size() < 2) return ParseList(body);
        std::vector<std::vector<T>> read(pieces.size());
        {
            std::vector<std::thread> threads;
            for (size_t i = 1; i < pieces.size(); ++i)
                threads.emplace_back([&read, &pieces, i] { read[i] = ReadRecords(plib::TString(pieces[i].Text)); });
            read[0] = ReadRecords(plib::TString(pieces[0].Text));
            for (std::thread& thread : threads) thread.join();
        }
        size_t total = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (read[i].size() != pieces[i].Records) return ParseList(body);
            total += read[i].size();
        }
        std::vector<T> all;
        all.reserve(total);
        for (std::vector<T>& part : read) std::move(part.begin(), part.end(), std::back_inserter(all));
        SortByName(all);
        return all;
    }

    // The same, handing over the records of each piece on the reading
    // threads, in order, once it and all before it are read whole and in
    // name order; the records returned are those after the *handed ones.
    // When a piece is not (the cut fell into a record, or the server's order
    // is not the record type's), the rest is not handed over and the whole
    // list is returned read again as a whole, *handed then 0.
    static std::vector<T> ParseListInPieces(const std::vector<unsigned char>& body, const CHandOver& handOver,
                                            size_t* handed) {
        constexpr unsigned kPiecesPerCore = 4;
        *handed = 0;
        std::vector<CListPiece> pieces = CutListBody(body, kPiecesPerCore);
        if (pieces.size() < 2) return ParseList(body);
        const size_t threadCount = std::min<size_t>(
            {pieces.size(), std::max(1u, std::thread::hardware_concurrency()), kMaxReadingThreads});
        std::vector<std::vector<T>> read(pieces.size());
        std::vector<char> done(pieces.size(), 0);
        std::atomic<size_t> nextPiece{0};
        std::mutex lock;
        size_t nextHanded = 0, handedRecords = 0;
        bool inOrder = true;
        T last{};
        const auto work = [&] {
            for (size_t i; (i = nextPiece++) < pieces.size();) {
                read[i] = ReadRecords(plib::TString(pieces[i].Text));
                pieces[i].Text = std::string();
                std::lock_guard<std::mutex> guard(lock);
                done[i] = 1;
                for (; inOrder && nextHanded < pieces.size() && done[nextHanded]; ++nextHanded) {
                    std::vector<T>& part = read[nextHanded];
                    inOrder = part.size() == pieces[nextHanded].Records &&
                              std::is_sorted(part.begin(), part.end(), &NameLess) &&
                              (nextHanded == 0 || !NameLess(part.front(), last));
                    if (!inOrder) break;
                    last = part.back();
                    handedRecords += part.size();
                    handOver(std::move(part));
                    part = {};
                }
            }
        };
        {
            std::vector<std::thread> threads;
            for (size_t t = 1; t < threadCount; ++t) threads.emplace_back(work);
            work();
            for (std::thread& thread : threads) thread.join();
        }
        if (!inOrder) return ParseList(body);
        *handed = handedRecords;
        return {};
    }

    plib::TString GetResponseText() const { return ResponseBytesToText(m_response); }
    const std::vector<unsigned char>& GetResponse() const { return m_response; }

private:
    static constexpr size_t kParseAsideBytes = 1 << 20;
    static constexpr size_t kMaxReadingThreads = 8;

    static std::vector<T> ReadRecords(const plib::TString& text) {
        plib::CXmlDocument doc;
        doc.LoadXml(text);
        std::vector<T> read;
        plib::CXmlNode root = doc.GetRoot();
        if (root.IsValid()) {
            CXmlArchive ar(root, false);
            ar.SerializeAll(plib::TString(u"Resource"), read);
        }
        return read;
    }

    static std::vector<T> ParseList(const std::vector<unsigned char>& body) {
        std::vector<T> read = ReadRecords(ResponseBytesToText(body));
        SortByName(read);
        return read;
    }

    // A request that must not go out: nothing is sent.
    int Refuse() {
        m_response.clear();
        return 400;
    }

    // The server lists in name order: a check costs far less than moving
    // 100,000 records through a sort.
    static void SortByName(std::vector<T>& records) {
        if (!std::is_sorted(records.begin(), records.end(), &NameLess))
            std::stable_sort(records.begin(), records.end(), &NameLess);
    }

    static bool NameLess(const T& a, const T& b) {
        if constexpr (std::is_same_v<T, CCertificateEntry>) return a.FileName < b.FileName;
        else return T::CompareKeys(a.Key(), b.Key()) < 0;  // the record type's order
    }

    std::vector<unsigned char> m_response;
    CHttpClient m_client;
    int m_httpStatus = 0;  // of the last GetList, before the record-count rule
};

// A resource object for a server's administration address, with the
// credentials GetServerCredentials gives for it.
template <class T>
CHttpResource<T> GetHttpResource(const plib::CInetAddress& address) {
    CHttpClient client = CreateHttpClient(address.GetHost(), address.GetPort());
    CRegisteredWexaFtpServer login = GetServerCredentials(address);
    SetHttpClientCredentials(login.UserName, client, login.Password);
    return CHttpResource<T>(client);
}

// The access-point pages' working copies: per server entry, per page.
using CRunningAccessPointCache = std::map<std::shared_ptr<void>, std::map<const void*, CRunningAccessPoint>,
                                          std::owner_less<std::shared_ptr<void>>>;
CRunningAccessPointCache& GetRunningAccessPointCache();
// The page's entry; a copy of its current record is inserted first when it has none.
CRunningAccessPoint& GetCachedRunningAccessPoint(const std::shared_ptr<void>& server, const void* page,
                                                 const CRunningAccessPoint& current);
