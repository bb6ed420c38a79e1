#pragma once
// One process-wide store per record type: the cached records, sorted by
// name, the file they came from, and a lock. Every reader goes through it.
//
// A record type T derives from CBasePersistedObject<T> and offers:
//   static const char* TypeName();   "CPersistedUser"; the item word drops "CPersisted"
//   static const char* FileName();   "Users.xml"
//   void Serialize(CXmlArchive&);    its one field list
//   const plib::TString& Key() const; void SetKey(const plib::TString&);
// and may hide CompareKeys, OnFileCreated and WriteAll.
//
// What a save guarantees: the file is replaced atomically, and the cache is
// changed only after the write succeeded; a file that exists but does not
// parse is never replaced (the type is then read-only until its path changes).
// SaveLater is the exception, for changes made on the way of logons and
// transfers: the cache first, the file from a copy, outside the lock.
//
// The cache is kept in key order, so a fetch is a binary search that copies
// one record; no reader copies the list.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/ConfigPlatform.h"
#include "config/XmlArchive.h"
#include "platform/core/TString.h"
#include "platform/sys/Xml.h"

template <class T>
class CBasePersistedObject {
public:
    virtual ~CBasePersistedObject() = default;

    struct CStore {
        std::vector<T> Entries;
        plib::TString Path;
        bool Corrupt = false;
        config::StoreMutex Mutex;
        // Moves on whenever the records may have changed: a save, a load
        // from another folder.
        std::atomic<uint64_t> Generation{0};

        // Changes made in the cache first and written later (SaveLater).
        // Changes counts every cache change; Pending says the file lags it.
        uint64_t Changes = 0;
        bool Pending = false;
        // Taken around every file write, never while waiting for Mutex: a
        // later write never loses to an earlier one.
        std::mutex WriteMutex;
        uint64_t Written = 0;  // the change count the file holds, under WriteMutex
        std::mutex WakeMutex;
        std::condition_variable Wake;
        bool WriterRunning = false;  // under WakeMutex
        bool Wanted = false;         // under WakeMutex
    };

    static uint64_t GetGeneration() { return Store().Generation.load(std::memory_order_acquire); }

    // Holds a store's lock; the thread holding it may take it again.
    class CLock {
    public:
        CLock() { GetMutex().Lock(); }
        ~CLock() { GetMutex().Unlock(); }
        CLock(const CLock&) = delete;
        CLock& operator=(const CLock&) = delete;
    };

    static config::StoreMutex& GetMutex() { return Store().Mutex; }

    // Names compare without regard to case unless the type says otherwise.
    static int CompareKeys(const plib::TString& a, const plib::TString& b) { return a.CompareNoCase(b); }
    static bool IsNamed(const T& record, const plib::TString& name) { return T::CompareKeys(record.Key(), name) == 0; }
    static bool NameLess(const T& a, const T& b) { return T::CompareKeys(a.Key(), b.Key()) < 0; }

    // Hooks a type may hide.
    static void OnFileCreated() {}
    // The held form of a key given by a caller (paths are made canonical).
    static plib::TString NormalizeKey(const plib::TString& key) { return key; }
    static void Normalize(T&) {}
    static bool WriteAll(const std::vector<T>& list) { return SaveAll(list); }

    static plib::TString GetFileName() { return config::GetDataFolder() + plib::TString(T::FileName()); }

    static plib::TString GetItemName() {
        // A record kept by a program's own side (not a server record) names
        // itself in plain words.
        if constexpr (requires { T::ItemWord(); }) return plib::TString(T::ItemWord());
        plib::TString word = plib::TString(T::TypeName());
        word.Replace(plib::TString("CPersisted"), plib::TString());
        return plib::TString("struct ") + word;
    }

    // Whether the type's file exists but could not be read (saves are refused).
    static bool IsCorrupt() {
        LoadAll();
        CLock lock;
        return Store().Corrupt;
    }

    static std::vector<T>& LoadAll() {
        CStore& s = Store();
        CLock lock;
        plib::TString path = GetFileName();
        if (path == s.Path) return s.Entries;
        // A first load changes nothing anyone derived from the stores; a
        // load from another folder does.
        const bool reload = !s.Path.IsEmpty();
        s.Entries.clear();
        s.Corrupt = false;
        s.Path = path;
        s.Pending = false;  // a change meant for the other folder's file
        ++s.Changes;
        std::error_code ec;
        std::filesystem::path fsPath(path.ToNarrow());
        bool created = false;
        if (!std::filesystem::exists(fsPath, ec)) {
            std::filesystem::create_directories(fsPath.parent_path(), ec);
            // A valid empty document, which every XML reader accepts (an
            // empty file is not one).
            plib::CXmlDocument empty;
            empty.AddChild(plib::TString("Items"));
            if (!empty.Save(path)) std::ofstream(fsPath, std::ios::binary | std::ios::app).close();
            created = true;
        }
        if (created) T::OnFileCreated();
        s.Entries.clear();
        ReadFile(s);
        if (reload) {
            s.Generation.fetch_add(1, std::memory_order_acq_rel);
            config::BumpStoreGeneration();
        }
        return s.Entries;
    }

    static void FetchAll(std::vector<T>& out) {
        std::vector<T>& entries = LoadAll();
        CLock lock;
        out = entries;
    }

    // A lookup in the cache: one record is copied, never the list.
    static bool Fetch(const plib::TString& rawName, T& out) {
        const plib::TString name = T::NormalizeKey(rawName);
        std::vector<T>& entries = LoadAll();
        CLock lock;
        auto it = LowerBound(entries, name);
        if (it != entries.end() && IsNamed(*it, name)) {
            out = *it;
            return true;
        }
        out.SetKey(name);
        return false;
    }

    static bool Exists(const plib::TString& rawName) {
        const plib::TString name = T::NormalizeKey(rawName);
        std::vector<T>& entries = LoadAll();
        CLock lock;
        auto it = LowerBound(entries, name);
        return it != entries.end() && IsNamed(*it, name);
    }

    static bool Save(const T& given, plib::TString oldName) {
        T record = given;
        T::Normalize(record);
        if (!oldName.IsEmpty()) oldName = T::NormalizeKey(oldName);
        std::vector<T>& entries = LoadAll();
        CLock lock;
        const plib::TString item = GetItemName();
        if (oldName.IsEmpty()) {
            oldName = record.Key();
            config::Log(config::LOG_LOGIC, plib::TString("Saving ") + item + plib::TString(" ") + record.Key());
        } else {
            config::Log(config::LOG_LOGIC, plib::TString("Renaming ") + item + plib::TString(" ") + oldName +
                                               plib::TString(" into ") + record.Key());
        }
        if (T::CompareKeys(record.Key(), oldName) != 0) {
            auto clash = LowerBound(entries, record.Key());
            if (clash != entries.end() && IsNamed(*clash, record.Key())) {
                config::Log(config::LOG_ERROR, plib::TString("Could not rename ") + item + plib::TString(" ") +
                                                   oldName + plib::TString(" into ") + record.Key() +
                                                   plib::TString(", the new name already exists"));
                return false;
            }
        }
        std::vector<T> list = entries;
        auto it = LowerBound(list, oldName);
        if (it != list.end() && IsNamed(*it, oldName)) {
            *it = record;
            config::Log(config::LOG_LOGIC, item + plib::TString(" ") + record.Key() + plib::TString(" updated"));
        } else {
            list.insert(it, record);
            config::Log(config::LOG_LOGIC, item + plib::TString(" ") + record.Key() + plib::TString(" added"));
        }
        return T::WriteAll(list);
    }

    // Adds a record whose name is not stored yet.
    static bool Add(const T& given) {
        T record = given;
        T::Normalize(record);
        std::vector<T>& entries = LoadAll();
        CLock lock;
        auto it = LowerBound(entries, record.Key());
        if (it != entries.end() && IsNamed(*it, record.Key())) return false;
        std::vector<T> list = entries;
        list.insert(list.begin() + (it - entries.begin()), record);
        return T::WriteAll(list);
    }

    static bool Remove(const plib::TString& rawName) {
        const plib::TString name = T::NormalizeKey(rawName);
        std::vector<T>& entries = LoadAll();
        CLock lock;
        config::Log(config::LOG_LOGIC, plib::TString("Removing ") + GetItemName() + plib::TString(" ") + name);
        auto it = LowerBound(entries, name);
        if (it == entries.end() || !IsNamed(*it, name)) return false;
        std::vector<T> list = entries;
        list.erase(list.begin() + (it - entries.begin()));
        return T::WriteAll(list);
    }

    // Writes the list as the whole file; only then it becomes the cache.
    static bool SaveAll(const std::vector<T>& list) {
        CStore& s = Store();
        LoadAll();
        CLock lock;
        plib::TString path = GetFileName();
        config::Log(config::LOG_LOGIC,
                    plib::TString("Saving all ") + GetItemName() + plib::TString("s into ") + path);
        if (s.Corrupt) {
            config::Log(config::LOG_ERROR, plib::TString("Not replacing ") + path +
                                               plib::TString(": the file exists but could not be read"));
            return false;
        }
        std::vector<T> written = list;
        plib::CXmlDocument doc;
        plib::CXmlNode root = doc.AddChild(plib::TString("Items"));
        {
            CXmlArchive ar(root, true);
            ar.SerializeAll(plib::TString("Item"), written);
        }
        {
            std::lock_guard<std::mutex> w(s.WriteMutex);
            if (!doc.Save(path)) return false;
            s.Written = ++s.Changes;
        }
        std::stable_sort(written.begin(), written.end(), NameLess);
        s.Entries = std::move(written);
        s.Pending = false;  // the list written is the whole cache
        s.Generation.fetch_add(1, std::memory_order_acq_rel);
        config::BumpStoreGeneration();
        return true;
    }

    // Stores a record in the cache at once and writes the file a moment later
    // on the store's writer thread, for changes made on the way of a logon or
    // a transfer: those never wait for a whole file to be written, and many
    // changes in a row cost one write. The file is still replaced whole and
    // atomically. False only when the file could not be read (saves refused).
    static bool SaveLater(const T& given) {
        T record = given;
        T::Normalize(record);
        CStore& s = Store();
        std::vector<T>& entries = LoadAll();
        {
            CLock lock;
            if (s.Corrupt) return false;
            auto it = LowerBound(entries, record.Key());
            if (it != entries.end() && IsNamed(*it, record.Key()))
                *it = std::move(record);
            else
                entries.insert(it, std::move(record));
            ++s.Changes;
            s.Pending = true;
            s.Generation.fetch_add(1, std::memory_order_acq_rel);
            config::BumpStoreGeneration();
        }
        std::lock_guard<std::mutex> g(s.WakeMutex);
        if (!s.WriterRunning) {
            s.WriterRunning = true;
            std::thread(&CBasePersistedObject<T>::WriterLoop).detach();
        }
        s.Wanted = true;
        s.Wake.notify_one();
        return true;
    }

    // Writes what SaveLater left in the cache now; true when the file holds
    // the cache (also when nothing was pending).
    static bool FlushLater() {
        CStore& s = Store();
        // No LoadAll: the writer thread never loads a store of its own accord.
        std::vector<T> list;
        plib::TString path;
        uint64_t changes = 0;
        {
            CLock lock;
            if (!s.Pending || s.Path.IsEmpty()) return true;
            if (s.Corrupt) return false;
            // A copy of the records, so that the document is built and
            // written without the lock that readers take.
            list = s.Entries;
            path = s.Path;
            changes = s.Changes;
            s.Pending = false;
        }
        plib::CXmlDocument doc;
        plib::CXmlNode root = doc.AddChild(plib::TString("Items"));
        {
            CXmlArchive ar(root, true);
            ar.SerializeAll(plib::TString("Item"), list);
        }
        {
            std::lock_guard<std::mutex> w(s.WriteMutex);
            if (s.Written >= changes) return true;  // a later write holds it already
            if (doc.Save(path)) {
                s.Written = changes;
                return true;
            }
        }
        config::Log(config::LOG_ERROR, plib::TString("Could not write ") + path);
        CLock lock;  // never inside WriteMutex: saves take the two the other way round
        if (s.Path == path) s.Pending = true;
        return false;
    }

    // The cached record itself, for counters kept in the cache; the caller
    // holds the store's lock for as long as it uses the pointer. Null when
    // there is no such record.
    static T* CacheEntry(const plib::TString& name) {
        std::vector<T>& entries = LoadAll();
        CLock lock;
        const plib::TString key = T::NormalizeKey(name);
        auto it = LowerBound(entries, key);
        if (it != entries.end() && IsNamed(*it, key)) return &*it;
        config::Log(config::LOG_ASSERT, plib::TString("CBasePersistedObject<struct ") + plib::TString(T::TypeName()) +
                                            plib::TString(">::CacheEntry it != Entries.end()"));
        return nullptr;
    }

protected:
    static CStore& Store() {
        static CStore* store = new CStore();  // kept to the end of the process
        return *store;
    }

    static typename std::vector<T>::iterator LowerBound(std::vector<T>& list, const plib::TString& name) {
        return std::lower_bound(list.begin(), list.end(), name,
                                [](const T& r, const plib::TString& n) { return T::CompareKeys(r.Key(), n) < 0; });
    }

private:
    static constexpr uintmax_t kTrimAfterBytes = 1u << 20;

    static void WriterLoop() {
        CStore& s = Store();
        for (;;) {
            {
                std::unique_lock<std::mutex> g(s.WakeMutex);
                s.Wake.wait(g, [&] { return s.Wanted; });
                s.Wanted = false;
            }
            // Changes that come close together share one write.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            FlushLater();
        }
    }

    static void ReadFile(CStore& s) {
        std::error_code ec;
        auto size = std::filesystem::file_size(std::filesystem::path(s.Path.ToNarrow()), ec);
        if (ec || size == 0) return;
        ReadDocument(s);
        // The document of a large file leaves many small free blocks behind:
        // they go back to the system, so a store costs about its records.
        if (size > kTrimAfterBytes) malloc_trim(0);
    }

    static void ReadDocument(CStore& s) {
        // One record's elements at a time: the file never stands whole in memory.
        // Read into a deque (no record moves while it grows), then moved once.
        std::deque<T> read;
        const plib::XmlLoadResult result = plib::ReadChildElements(s.Path, [&](void* node) {
            CXmlArchive ar(static_cast<xmlNode*>(node));
            read.emplace_back();
            read.back().Serialize(ar);
        });
        if (result == plib::XmlLoadResult::Corrupt) {
            s.Corrupt = true;
            config::Log(config::LOG_ERROR, plib::TString("Could not read ") + s.Path + plib::TString("; ") +
                                               GetItemName() +
                                               plib::TString(" records stay unchanged until the file is repaired"));
            return;
        }
        std::vector<T> list;
        list.reserve(read.size());
        for (auto& r : read) list.push_back(std::move(r));
        read.clear();
        // Files the store wrote are in key order already.
        if (!std::is_sorted(list.begin(), list.end(), NameLess)) std::stable_sort(list.begin(), list.end(), NameLess);
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (kept > 0 && IsNamed(list[kept - 1], list[i].Key())) {
                config::Log(config::LOG_WARNING, plib::TString("Ignoring duplicate ") + GetItemName() +
                                                     plib::TString(" ") + list[i].Key() + plib::TString(" in ") +
                                                     s.Path);
                continue;
            }
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
        s.Entries = std::move(list);
    }
};
