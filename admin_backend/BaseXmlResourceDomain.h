#pragma once
// GET, PUT and DELETE of one record type's list, as "Resource" elements.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "admin_backend/ResourceDomain.h"
#include "config/XmlArchive.h"
#include "platform/sys/Xml.h"

// How the template reaches the store of T; a record type stored in another
// form specialises it.
template <class T>
struct CResourceStore {
    static bool Fetch(const plib::TString& name, T& out) { return T::Fetch(name, out); }
    static void GetAll(std::vector<T>& out) { T::FetchAll(out); }
    static bool Add(const T& record) { return T::Add(record); }
    static bool Save(const T& record, const plib::TString& oldName) { return T::Save(record, oldName); }
    static bool Remove(const plib::TString& name) { return T::Remove(name); }
    static bool SaveAll(const std::vector<T>& list) { return T::SaveAll(list); }
};

template <class T>
class CBaseXmlResourceDomain : public IResourceDomain {
public:
    using TString = plib::TString;

    explicit CBaseXmlResourceDomain(const TString& root) : m_root(root) {}

    TString GetRootName() override { return m_root; }

    Bytes Get(const TString& name) override {
        std::vector<T> list;
        if (name.IsEmpty()) {
            GetAllResources(list);
        } else {
            T record;
            if (!StoreFetch(name, record)) throw CProcessingException(1, NotFoundText(name));
            list.push_back(record);
        }
        return BuildResponse(list);
    }

    void Put(const TString& name, const Bytes& body) override {
        TString text;
        plib::CXmlDocument document = ParseBody(body, text);
        if (!name.IsEmpty()) {
            T record;
            CXmlArchive archive(document.GetRoot(), false);
            record.Serialize(archive);
            if (record.Key().IsEmpty()) record.SetKey(name);
            UpdateResource(name, record);
            return;
        }
        std::vector<T> list;
        for (const auto& node : document.GetRoot().GetChildren()) {
            if (node.GetName() != TString(u"Resource")) continue;
            T record;
            CXmlArchive archive(node, false);
            record.Serialize(archive);
            list.push_back(record);
        }
        if (list.empty() && !IsEmptyRootDocument(text)) throw CProcessingException(2, u"Invalid request with empty name");
        for (const auto& r : list)
            if (r.Key().IsEmpty()) throw CProcessingException(2, u"Invalid request with empty name");
        CheckDuplicates(list);
        // The whole list is checked before any hook acts on the running side,
        // so a refused list leaves files and servers as they were.
        ValidateList(list);
        std::vector<T> backup;
        GetAllResources(backup);
        struct CReplacing {
            CBaseXmlResourceDomain& domain;
            ~CReplacing() { domain.OnListReplacing(nullptr); }
        } replacing{*this};
        OnListReplacing(&list);
        try {
            ReplaceAllResources(list, true);
        } catch (const CProcessingException&) {
            // All or nothing: the list of before is put back.
            OnListReplacing(&backup);
            ReplaceAllResources(backup, false);
            throw;
        }
    }

    void Delete(const TString& name) override {
        T existing;
        if (name.IsEmpty() || !StoreFetch(name, existing)) throw CProcessingException(1, NotFoundText(name));
        OnResourceReplacing(existing.Key(), false, T());
        if (!StoreRemove(existing.Key()))
            throw CProcessingException(2, TString(u"Resource '") + m_root + name + u"' could not be deleted");
    }

protected:
    // Hooks of the concrete domains.
    virtual void ApplyResource(const TString& name, T& record) {}
    virtual void OnResourceChanging(const TString& name) {}
    virtual void OnResourceReplacing(const TString& name, bool exists, const T& record) { OnResourceChanging(name); }
    virtual void CheckDuplicates(const std::vector<T>& list) {
        for (size_t i = 0; i + 1 < list.size(); ++i)
            for (size_t k = i + 1; k < list.size(); ++k)
                if (T::CompareKeys(list[i].Key(), list[k].Key()) == 0)  // the store's own rule: paths keep case
                    throw CProcessingException(2, TString(u"The resource ") + list[i].Key() +
                                                      u" is specified more than once, please remove duplicate entries");
    }
    virtual void GetAllResources(std::vector<T>& out) { StoreGetAll(out); }
    // A whole list about to replace the stored one: refuse it here, before
    // anything changes.
    virtual void ValidateList(const std::vector<T>& list) {}
    // The list that replaces the stored one while that runs; null after.
    virtual void OnListReplacing(const std::vector<T>* list) {}
    virtual TString WriteResource(T record) {
        plib::CXmlDocument document;
        plib::CXmlNode root = document.AddChild(u"Resource");
        CXmlArchive archive(root, true);
        record.Serialize(archive);
        return document.GetXml();
    }

    // The record store; concrete domains may route these elsewhere.
    virtual bool StoreFetch(const TString& name, T& out) { return CResourceStore<T>::Fetch(name, out); }
    virtual void StoreGetAll(std::vector<T>& out) { CResourceStore<T>::GetAll(out); }
    virtual bool StoreAdd(const T& record) { return CResourceStore<T>::Add(record); }
    virtual bool StoreSave(const T& record, const TString& oldName) { return CResourceStore<T>::Save(record, oldName); }
    virtual bool StoreRemove(const TString& name) { return CResourceStore<T>::Remove(name); }
    virtual bool StoreSaveAll(const std::vector<T>& list) { return CResourceStore<T>::SaveAll(list); }

    // One record's element as the reply carries it; a domain that rewrites
    // records on the way out and answers long lists may write it faster. The
    // record is the reply's own copy, which the call may change.
    virtual void AppendResource(T& record, std::string& out) {
        out += WriteResource(record).Trim(plib::kWhitespace).ToAnsi();
    }

    // The text WriteResource's document gives for a record, written without
    // the document; UTF-8 in, the ANSI form out.
    static void AppendRecordXml(T& record, std::string& out) {
        std::string text;
        {
            CXmlArchive archive(text);
            archive.EnterElement(u"Resource");
            record.Serialize(archive);
            archive.LeaveElement();
        }
        AppendAnsi(text, out);
    }
    static void AppendAnsi(const std::string& utf8, std::string& out) {
        if (plib::AnsiIsUtf8()) out += utf8;
        else out += TString::FromUtf8(utf8).ToAnsi();
    }

    Bytes BuildResponse(std::vector<T>& list) {
        return BuildResponse(list.size(), [&](size_t i, std::string& out) { AppendResource(list[i], out); });
    }

    // A reply of count records, appendOne(i, out) writing the i-th.
    template <class AppendOne>
    static Bytes BuildResponse(size_t count, AppendOne appendOne) {
        std::string out = "<Response>";
        Bytes reply;
        // Room for the whole list once a few records show their size: a
        // reply of every user of a large installation grows in one step,
        // written in blocks into the reply itself.
        constexpr size_t kSample = 16;
        constexpr size_t kBlock = 1u << 16;
        for (size_t i = 0; i < count; ++i) {
            if (i == kSample) {
                reply.reserve(out.size() / kSample * (count + count / 8) + 64);
                Prefault(reply);
            }
            appendOne(i, out);
            if (out.size() >= kBlock) {
                AppendBytes(reply, out);
                out.clear();
            }
        }
        out += "</Response>";
        AppendBytes(reply, out);
        return reply;
    }
    // The pages of a large reply taken in one call rather than one fault each
    // as the copies reach them, in huge pages where the system has them: on a
    // virtual machine each fresh small page costs the host a fault of its own
    // (hints: without them the pages fault as before).
    static void Prefault(Bytes& reply) {
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto begin = (reinterpret_cast<uintptr_t>(reply.data() + reply.size()) + page - 1) & ~(page - 1);
        const auto end = reinterpret_cast<uintptr_t>(reply.data() + reply.capacity()) & ~(page - 1);
        if (end <= begin) return;
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
    // Bytes of the same type both sides: one block copy, not one per character.
    static void AppendBytes(Bytes& reply, const std::string& text) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        reply.insert(reply.end(), bytes, bytes + text.size());
    }

    void UpdateResource(const TString& name, T record) {
        T old;
        if (!StoreFetch(name, old)) {
            record.SetKey(name);
            try {
                ApplyResource(name, record);
                if (!StoreAdd(record)) throw CProcessingException(2, u"Wrong values specified in request");
            } catch (const CProcessingException&) {
                OnResourceReplacing(record.Key(), false, T());
                throw;
            }
            return;
        }
        OnResourceReplacing(old.Key(), true, record);
        try {
            ApplyResource(name, record);
            if (!StoreSave(record, old.Key()))
                throw CProcessingException(3, TString(u"Could not update resource ") + m_root + name +
                                                  u".\nSuch resource already exists.");
        } catch (const CProcessingException&) {
            OnResourceReplacing(record.Key(), true, old);
            ApplyResource(name, old);
            throw;
        }
    }

    void ReplaceAllResources(const std::vector<T>& list, bool failOnError) {
        std::vector<T> current;
        GetAllResources(current);
        bool failed = false;
        for (const auto& r : current) {
            try {
                Delete(r.Key());
            } catch (const CProcessingException&) {
                if (failOnError) throw;
                failed = true;
            }
        }
        for (const auto& r : list) {
            try {
                UpdateResource(r.Key(), r);
            } catch (const CProcessingException&) {
                if (failOnError) throw;
                failed = true;
            }
        }
        if (failed) StoreSaveAll(list);
    }

    TString NotFoundText(const TString& name) const { return TString(u"Resource '") + m_root + name + u"' not found"; }

    static bool IsEmptyRootDocument(const TString& text) {
        plib::CXmlDocument empty;
        empty.AddChild(u"Root");
        return text.Trim(plib::kWhitespace) == empty.GetXml().Trim(plib::kWhitespace);
    }

private:
    TString m_root;
};
