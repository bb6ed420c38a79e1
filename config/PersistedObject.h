#pragma once
// One process-wide store per record type: the cached records, sorted by
// name, the file they came from, and a lock. Every reader goes through it.
//
// A record type T derives from CBasePersistedObject<T> and offers:
//   static const char* TypeName();   "CPersistedUser"; the item word drops "CPersisted"
//   static const char* FileName();   "Users.xml"
//   void Serialize(CXmlArchive&);    its one field list
//   const plib::TString& Key() const; void SetKey(const plib::TString&);
// and may hide CompareKeys, OnFileCreated and WriteShared.
//
// What a save guarantees: the file is replaced atomically, and a save that
// fails leaves the cache as it was; a file that exists but does not parse is
// never replaced (the type is then read-only until its path changes). A save
// puts its records into the cache under the store's lock and writes the file
// after it, under a write lock of its own, so readers never wait for the
// disk; writes go in the order of their changes, and a write never replaces
// the file of a later change. A failed write takes its records out of the
// cache again. SaveLater, for changes made on the way of logons and
// transfers, writes later still, on the store's writer thread.
//
// The cache is kept in key order and holds shared read-only records: a
// fetch is a binary search under a shared lock that hands out one record (a
// pointer, or one copy); a change replaces the record it changes, so records
// handed out earlier stay as they were. A save writes the file from the
// shared records as a stream, one record at a time: a change of one record
// of a large store costs one pass of writing, never a tree of the records.
#include <fcntl.h>
#include <string.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/ConfigPlatform.h"
#include "config/XmlArchive.h"
#include "platform/core/TString.h"
#include "platform/sys/Xml.h"

template <class T>
class CBasePersistedObject {
public:
    virtual ~CBasePersistedObject() = default;

    using Ptr = std::shared_ptr<const T>;

    // The cached records in key order, read as records; the caller holds
    // one of the store's locks while it reads them.
    class CRecords {
    public:
        class const_iterator {
        public:
            using iterator_category = std::random_access_iterator_tag;
            using value_type = T;
            using difference_type = std::ptrdiff_t;
            using pointer = const T*;
            using reference = const T&;

            const_iterator() = default;
            explicit const_iterator(typename std::vector<Ptr>::const_iterator it) : m_it(it) {}
            reference operator*() const { return **m_it; }
            pointer operator->() const { return m_it->get(); }
            reference operator[](difference_type n) const { return *m_it[n]; }
            const_iterator& operator++() { ++m_it; return *this; }
            const_iterator operator++(int) { return const_iterator(m_it++); }
            const_iterator& operator--() { --m_it; return *this; }
            const_iterator operator--(int) { return const_iterator(m_it--); }
            const_iterator& operator+=(difference_type n) { m_it += n; return *this; }
            const_iterator& operator-=(difference_type n) { m_it -= n; return *this; }
            const_iterator operator+(difference_type n) const { return const_iterator(m_it + n); }
            const_iterator operator-(difference_type n) const { return const_iterator(m_it - n); }
            difference_type operator-(const const_iterator& o) const { return m_it - o.m_it; }
            bool operator==(const const_iterator& o) const { return m_it == o.m_it; }
            auto operator<=>(const const_iterator& o) const { return m_it <=> o.m_it; }

        private:
            typename std::vector<Ptr>::const_iterator m_it;
        };

        const_iterator begin() const { return const_iterator(m_list.begin()); }
        const_iterator end() const { return const_iterator(m_list.end()); }
        size_t size() const { return m_list.size(); }
        bool empty() const { return m_list.empty(); }
        const T& front() const { return *m_list.front(); }
        const T& operator[](size_t i) const { return *m_list[i]; }
        const std::vector<Ptr>& Pointers() const { return m_list; }
        // A copy of every record.
        operator std::vector<T>() const {
            std::vector<T> out;
            out.reserve(m_list.size());
            for (const Ptr& p : m_list) out.push_back(*p);
            return out;
        }

    private:
        friend class CBasePersistedObject<T>;
        std::vector<Ptr> m_list;
    };

    struct CStore {
        CRecords Entries;
        plib::TString Path;
        // The SetDataFolder version Path was made under (0: none known).
        uint64_t PathFolderVersion = 0;
        bool Corrupt = false;
        config::StoreMutex Mutex;
        // Moves on whenever the records may have changed: a save, a load
        // from another folder, a counter kept in the cache.
        std::atomic<uint64_t> Generation{0};
        // Moves on with every change but the counters': what derives from
        // names, members, passwords and rights follows this one.
        std::atomic<uint64_t> DefinitionGeneration{0};

        // Changes made in the cache first and written later (SaveLater).
        // Changes counts every cache change; Pending says the file lags it.
        uint64_t Changes = 0;
        bool Pending = false;
        // Taken around every file write, never while waiting for Mutex: a
        // later write never loses to an earlier one.
        std::mutex WriteMutex;
        uint64_t Written = 0;  // the change count the file holds, under WriteMutex
        // Writes claimed and not yet ended, under FlightMutex (never held
        // through a write); a flush that finds nothing pending waits for them.
        std::mutex FlightMutex;
        int InFlight = 0;
        std::condition_variable Ended;
        std::mutex WakeMutex;
        std::condition_variable Wake;
        bool WriterRunning = false;  // under WakeMutex
        bool Wanted = false;         // under WakeMutex

        // Where each record the last write wrote stands in the file, so that
        // the next write copies the bytes of the records it still holds
        // instead of writing them again (under WriteMutex). The owners keep
        // those records alive: no other record can take their address.
        struct CExtent {
            uint64_t Offset;
            uint64_t Length;
        };
        // The extents by record, in one block of slots: a table of a large
        // store is made and let go of at every write, one allocation and
        // not one a record.
        class CExtentMap {
        public:
            CExtentMap() = default;
            CExtentMap(CExtentMap&& o) noexcept
                : m_slots(std::move(o.m_slots)), m_size(std::exchange(o.m_size, 0)), m_bits(std::exchange(o.m_bits, 0)) {}
            CExtentMap& operator=(CExtentMap&& o) noexcept {
                m_slots = std::move(o.m_slots);
                o.m_slots.clear();
                m_size = std::exchange(o.m_size, 0);
                m_bits = std::exchange(o.m_bits, 0);
                return *this;
            }
            bool empty() const { return m_size == 0; }
            void clear() {
                std::vector<CSlot>().swap(m_slots);
                m_size = 0;
                m_bits = 0;
            }
            // Empty, with room for n records.
            void Reset(size_t n) {
                m_bits = 4;
                while ((size_t{1} << m_bits) < n * 2) ++m_bits;
                m_slots.assign(size_t{1} << m_bits, CSlot{});
                m_size = 0;
            }
            void emplace(const T* key, CExtent extent) {
                if ((m_size + 1) * 2 > m_slots.size()) Grow();
                CSlot& slot = m_slots[SlotOf(key)];
                if (slot.Key) return;
                slot = CSlot{key, extent};
                ++m_size;
            }
            const CExtent* find(const T* key) const {
                if (m_slots.empty()) return nullptr;
                const CSlot& slot = m_slots[SlotOf(key)];
                return slot.Key ? &slot.Extent : nullptr;
            }

        private:
            struct CSlot {
                const T* Key = nullptr;
                CExtent Extent{};
            };
            // Open addressing: the slot of key, or the free one where it would go.
            size_t SlotOf(const T* key) const {
                const size_t mask = m_slots.size() - 1;
                size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                               (64 - m_bits));
                while (m_slots[i].Key && m_slots[i].Key != key) i = (i + 1) & mask;
                return i;
            }
            void Grow() {
                std::vector<CSlot> old;
                old.swap(m_slots);
                Reset(std::max<size_t>(m_size * 2, 8));
                for (const CSlot& slot : old)
                    if (slot.Key) emplace(slot.Key, slot.Extent);
            }
            std::vector<CSlot> m_slots;
            size_t m_size = 0;
            unsigned m_bits = 0;
        };
        CExtentMap Extents;
        std::vector<Ptr> ExtentOwners;
        // What writes of a large store let go of (the lists of a change, the
        // extents of the file before), under WakeMutex: freed on the writer
        // thread, so that a change's reply does not wait for tens of
        // milliseconds of letting go; then the freed memory goes back to
        // the system.
        std::vector<std::vector<Ptr>> Garbage;
        std::vector<CExtentMap> GarbageExtents;
        // The last descriptor of a file a write replaced: closing it frees
        // the file's pages, which takes a while for a large one.
        std::vector<int> GarbageFiles;
        plib::TString ExtentPath;
        struct stat ExtentFile {};
        // The file the extents point into when it is not ExtentPath itself:
        // a copy of the loaded records in the store's own form, in an
        // unnamed file beside it (gone once closed, or when the process
        // ends); -1 when there is none.
        int ExtentSource = -1;
        // What a look at a loaded file found (LearnExtents), under LearnMutex:
        // taken by the next write, which waits for a look still running.
        std::mutex LearnMutex;
        std::condition_variable Learnt;
        int Learning = 0;
        bool HaveLearnt = false;
        CExtentMap LearntExtents;
        std::vector<Ptr> LearntOwners;
        plib::TString LearntPath;
        struct stat LearntFile {};
        int LearntSource = -1;     // the copy the learnt extents point into, or -1
        uint64_t LearntAfter = 0;  // Written when the look began
        // Asks a running look to end: before the next look starts, and for
        // good when the process ends (which waits for it).
        std::atomic<bool> StopLearning{false};
    };

    static uint64_t GetGeneration() { return Store().Generation.load(std::memory_order_acquire); }
    static uint64_t GetDefinitionGeneration() { return Store().DefinitionGeneration.load(std::memory_order_acquire); }

    // Holds a store's lock alone; the thread holding it may take it again.
    class CLock {
    public:
        CLock() { GetMutex().Lock(); }
        ~CLock() { GetMutex().Unlock(); }
        CLock(const CLock&) = delete;
        CLock& operator=(const CLock&) = delete;
    };
    // Holds a share of a store's lock: readers do not wait for each other.
    class CReadLock {
    public:
        CReadLock() { GetMutex().LockShared(); }
        ~CReadLock() { GetMutex().UnlockShared(); }
        CReadLock(const CReadLock&) = delete;
        CReadLock& operator=(const CReadLock&) = delete;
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
    // The list of records a change of one record leaves, in key order.
    static bool WriteShared(std::vector<Ptr> list) { return SaveShared(std::move(list)); }

    static plib::TString GetFileName() {
        // Every fetch asks: the name is converted once.
        static const plib::TString& name = *new plib::TString(T::FileName());  // kept to the end of the process
        return config::GetDataFolder() + name;
    }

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
        CReadLock lock;
        return Store().Corrupt;
    }

    // The cache, read from the type's file when that is not done yet.
    static const CRecords& LoadAll() {
        CStore& s = Store();
        // Every request of every session fetches records: while the data
        // folder stays the one set, its file name is not built again.
        const uint64_t folderVersion = config::SetDataFolderVersion();
        if (folderVersion != 0) {
            CReadLock read;
            if (s.PathFolderVersion == folderVersion) return s.Entries;
        }
        plib::TString path = GetFileName();
        {
            CReadLock read;
            if (path == s.Path && (folderVersion == 0 || s.PathFolderVersion == folderVersion)) return s.Entries;
        }
        CLock lock;
        if (path == s.Path) {
            s.PathFolderVersion = folderVersion;
            return s.Entries;
        }
        s.PathFolderVersion = folderVersion;
        // A first load changes nothing anyone derived from the stores; a
        // load from another folder does.
        const bool reload = !s.Path.IsEmpty();
        s.Entries.m_list.clear();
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
        s.Entries.m_list.clear();
        ReadFile(s);
        if (s.Entries.m_list.size() >= kTrimAfterRecords && !s.Corrupt) StartLearning(s);
        if (reload) {
            BumpGenerations(s);
            config::BumpStoreGeneration();
        }
        return s.Entries;
    }

    static void FetchAll(std::vector<T>& out) {
        const CRecords& entries = LoadAll();
        CReadLock lock;
        out = entries;
    }

    // Every record, shared: no record is copied.
    static void FetchShared(std::vector<Ptr>& out) {
        const CRecords& entries = LoadAll();
        CReadLock lock;
        out = entries.m_list;
    }

    // The stored record of a name, shared; null when there is none.
    static Ptr Get(const plib::TString& rawName) {
        const plib::TString name = T::NormalizeKey(rawName);
        const CRecords& entries = LoadAll();
        CReadLock lock;
        auto it = LowerBound(entries.m_list, name);
        if (it != entries.m_list.end() && IsNamed(**it, name)) return *it;
        return nullptr;
    }

    // A lookup in the cache: one record is copied, never the list.
    static bool Fetch(const plib::TString& rawName, T& out) {
        if (Ptr found = Get(rawName)) {
            out = *found;
            return true;
        }
        out.SetKey(T::NormalizeKey(rawName));
        return false;
    }

    static bool Exists(const plib::TString& rawName) { return Get(rawName) != nullptr; }

    static bool Save(const T& given, plib::TString oldName) {
        T record = given;
        T::Normalize(record);
        if (!oldName.IsEmpty()) oldName = T::NormalizeKey(oldName);
        const CRecords& entries = LoadAll();
        CClaim claim;
        {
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
                auto clash = LowerBound(entries.m_list, record.Key());
                if (clash != entries.m_list.end() && IsNamed(**clash, record.Key())) {
                    config::Log(config::LOG_ERROR, plib::TString("Could not rename ") + item + plib::TString(" ") +
                                                       oldName + plib::TString(" into ") + record.Key() +
                                                       plib::TString(", the new name already exists"));
                    return false;
                }
            }
            // The records shared, one of them replaced: no record is copied.
            std::vector<Ptr> list = entries.m_list;
            auto fresh = std::make_shared<T>(std::move(record));
            auto it = LowerBound(list, oldName);
            const bool renamed = T::CompareKeys(fresh->Key(), oldName) != 0;
            if (it != list.end() && IsNamed(**it, oldName)) {
                config::Log(config::LOG_LOGIC, item + plib::TString(" ") + fresh->Key() + plib::TString(" updated"));
                if (renamed) list.erase(it);
                else *it = std::move(fresh);
            } else {
                config::Log(config::LOG_LOGIC, item + plib::TString(" ") + fresh->Key() + plib::TString(" added"));
                if (!renamed) list.insert(it, std::move(fresh));
            }
            if (fresh) {
                auto at = LowerBound(list, fresh->Key());
                list.insert(at, std::move(fresh));
            }
            if constexpr (HidesWriteShared()) return T::WriteShared(std::move(list));
            else if (!ClaimShared(std::move(list), claim)) return false;
        }
        return WriteClaim(claim);
    }

    // Adds a record whose name is not stored yet.
    static bool Add(const T& given) {
        T record = given;
        T::Normalize(record);
        const CRecords& entries = LoadAll();
        CClaim claim;
        {
            CLock lock;
            auto it = LowerBound(entries.m_list, record.Key());
            if (it != entries.m_list.end() && IsNamed(**it, record.Key())) return false;
            std::vector<Ptr> list = entries.m_list;
            list.insert(list.begin() + (it - entries.m_list.begin()), std::make_shared<T>(std::move(record)));
            if constexpr (HidesWriteShared()) return T::WriteShared(std::move(list));
            else if (!ClaimShared(std::move(list), claim)) return false;
        }
        return WriteClaim(claim);
    }

    static bool Remove(const plib::TString& rawName) {
        const plib::TString name = T::NormalizeKey(rawName);
        const CRecords& entries = LoadAll();
        CClaim claim;
        {
            CLock lock;
            config::Log(config::LOG_LOGIC, plib::TString("Removing ") + GetItemName() + plib::TString(" ") + name);
            auto it = LowerBound(entries.m_list, name);
            if (it == entries.m_list.end() || !IsNamed(**it, name)) return false;
            std::vector<Ptr> list = entries.m_list;
            list.erase(list.begin() + (it - entries.m_list.begin()));
            if constexpr (HidesWriteShared()) return T::WriteShared(std::move(list));
            else if (!ClaimShared(std::move(list), claim)) return false;
        }
        return WriteClaim(claim);
    }

    // Writes the list as the whole file; only then it becomes the cache.
    static bool SaveAll(const std::vector<T>& list) {
        std::vector<Ptr> shared;
        shared.reserve(list.size());
        for (const T& r : list) shared.push_back(std::make_shared<T>(r));
        return SaveShared(std::move(shared));
    }

    // A change put into the cache and not written yet: the records the file
    // is to hold, in file order, and what the cache held before.
    class CClaim {
    public:
        CClaim() = default;
        CClaim(const CClaim&) = delete;
        CClaim& operator=(const CClaim&) = delete;
        ~CClaim() {
            if (m_inFlight) EndFlight();
        }
        bool IsClaimed() const { return m_inFlight; }

    private:
        friend class CBasePersistedObject<T>;
        std::vector<Ptr> m_list;       // in file order
        std::vector<Ptr> m_installed;  // in key order, as the cache took them
        std::vector<Ptr> m_before;     // the cache before, in key order
        plib::TString m_path;
        uint64_t m_number = 0;
        bool m_inFlight = false;
    };

    // The same for shared records, written in list order; the cache takes
    // them in key order.
    static bool SaveShared(std::vector<Ptr> list) {
        LoadAll();
        CClaim claim;
        {
            CLock lock;
            if (!ClaimShared(std::move(list), claim)) return false;
        }
        return WriteClaim(claim);
    }

    // Puts list into the cache as the whole store and claims its write; the
    // caller holds CLock (and writes the claim after letting it go). False,
    // with nothing changed, when the file may not be replaced.
    static bool ClaimShared(std::vector<Ptr> list, CClaim& claim) {
        CStore& s = Store();
        CLock lock;
        plib::TString path = GetFileName();
        config::Log(config::LOG_LOGIC,
                    plib::TString("Saving all ") + GetItemName() + plib::TString("s into ") + path);
        if (s.Corrupt) {
            config::Log(config::LOG_ERROR, plib::TString("Not replacing ") + path +
                                               plib::TString(": the file exists but could not be read"));
            return false;
        }
        auto less = [](const Ptr& a, const Ptr& b) { return NameLess(*a, *b); };
        claim.m_installed = list;
        if (!std::is_sorted(claim.m_installed.begin(), claim.m_installed.end(), less))
            std::stable_sort(claim.m_installed.begin(), claim.m_installed.end(), less);
        claim.m_list = std::move(list);
        // The cache's list is replaced: moved, not copied and let go of.
        claim.m_before = std::move(s.Entries.m_list);
        claim.m_path = path;
        s.Entries.m_list = claim.m_installed;
        claim.m_number = ++s.Changes;
        s.Pending = false;  // the list is the whole cache
        BumpGenerations(s);
        config::BumpStoreGeneration();
        {
            std::lock_guard<std::mutex> f(s.FlightMutex);
            ++s.InFlight;
        }
        claim.m_inFlight = true;
        return true;
    }

    // Writes a claimed change, without the store's lock (unless the caller
    // holds it): the file holds it, or a later change, when this returns
    // true. A failed write takes the change's records out of the cache again
    // where no later change replaced them.
    // keep holds the claim's records for UndoClaim.
    static bool WriteClaim(CClaim& claim, bool keep = false) {
        if (!claim.m_inFlight) return false;
        CStore& s = Store();
        std::vector<Ptr> written;
        bool ok = true, wrote = false;
        {
            std::lock_guard<std::mutex> w(s.WriteMutex);
            if (s.Written < claim.m_number) {  // else a later change's write holds this one
                ok = WriteRecords(claim.m_list, claim.m_path, &written);
                if (ok) {
                    s.Written = claim.m_number;
                    wrote = true;
                }
            }
        }
        if (!ok) {
            config::Log(config::LOG_ERROR, plib::TString("Could not write ") + claim.m_path);
            Revert(claim);
        } else if (wrote) {
            TakeWrittenForms(claim, written);
        }
        claim.m_inFlight = false;
        EndFlight();
        if (keep) return ok;
        if (claim.m_list.size() >= kTrimAfterRecords) {
            // What a save of a large store took (records replaced, the blocks
            // of the stream) goes back to the system, not to an arena that
            // keeps it; after the reply.
            std::vector<std::vector<Ptr>> lists;
            lists.push_back(std::move(claim.m_list));
            lists.push_back(std::move(claim.m_installed));
            lists.push_back(std::move(claim.m_before));
            lists.push_back(std::move(written));
            LetGoLater(std::move(lists), {});
        }
        std::vector<Ptr>().swap(claim.m_list);
        std::vector<Ptr>().swap(claim.m_installed);
        std::vector<Ptr>().swap(claim.m_before);
        return ok;
    }

    // Puts back what a written claim changed (where no later change replaced
    // it) and writes the store again: a change of several stores undoes the
    // stores written before the one that failed.
    static bool UndoClaim(CClaim& claim) {
        Revert(claim);
        return FlushLater();
    }

    // Takes back a claim that is not to be written.
    static void DropClaim(CClaim& claim) {
        if (!claim.m_inFlight) return;
        Revert(claim);
        claim.m_inFlight = false;
        EndFlight();
    }
    // The bytes of the records in list order, given to write; records of
    // the last write's file (old, when open) are copied from there. extents
    // gets where each record stands, under the pointer the cache is to hold.
    static bool Produce(const plib::SaveWriter& write, const std::vector<Ptr>& list, int old,
                        typename CStore::CExtentMap& extents, std::vector<Ptr>* written,
                        bool& copyFailed, const plib::SaveCopier* copier = nullptr) {
        CStore& s = Store();
        extents.Reset(list.size());
        if (written) {
            written->clear();
            written->reserve(list.size());
        }
        std::optional<config::CItemsFileWriter> writer;
        if (copier) writer.emplace(write, *copier);
        else writer.emplace(write);
        config::CItemsFileWriter& out = *writer;
        T copy;
        // Records that stood next to each other are copied in one run.
        uint64_t runStart = 0, runLength = 0;
        auto copyRun = [&] {
            if (runLength == 0) return true;
            const bool copied = out.CopyItems(old, runStart, runLength);
            runLength = 0;
            return copied;
        };
        for (const Ptr& p : list) {
            if (out.Failed()) return false;  // nothing more gets written
            // Without an old file the extents are not looked at (a look at a
            // loaded file runs without WriteMutex).
            const typename CStore::CExtent* known = old >= 0 ? s.Extents.find(p.get()) : nullptr;
            if (known) {
                const auto [from, length] = *known;
                if (runLength > 0 && from != runStart + runLength && !copyRun()) {
                    copyFailed = true;
                    return false;
                }
                if (runLength == 0) runStart = from;
                extents.emplace(p.get(), typename CStore::CExtent{out.NextItemOffset() + runLength, length});
                runLength += length;
                if (written) written->push_back(p);
                continue;
            }
            if (!copyRun()) {
                copyFailed = true;
                return false;
            }
            const uint64_t at = out.NextItemOffset();
            {
                copy = *p;  // writing normalises a few fields in place; one record at a time
                copy.Serialize(out.BeginItem());
                out.EndItem();
                // The cache keeps the record itself when writing left it as
                // it was, else what was written: what the cache hands out
                // is what a restart would read (writing normalises fields,
                // the key among them).
                if (written) {
                    bool same = false;
                    if constexpr (requires { copy == *p; }) same = copy == *p;
                    written->push_back(same ? p : std::make_shared<T>(copy));
                }
            }
            extents.emplace(written ? written->back().get() : p.get(), typename CStore::CExtent{at, out.Offset() - at});
        }
        if (!copyRun()) {
            copyFailed = true;
            return false;
        }
        return out.Finish();
    }

    // After a load of a large store, a look at the file off the way of
    // requests, so that the next write copies records instead of writing
    // every one again: when the file holds the very bytes this store writes
    // for its records (a file it wrote itself), the records are copied from
    // there; else (a file another program wrote, in a form of its own) the
    // look writes those bytes to an unnamed file beside it, which the next
    // write copies from. The administrator's file stays as it is until a
    // change. Runs without the store's lock; a write made meanwhile wins.
    static void LearnExtents(std::vector<Ptr> list, plib::TString path, uint64_t writtenBefore) {
        CStore& s = Store();
        const std::string native = path.ToNarrow();
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat before {};
        typename CStore::CExtentMap extents;
        bool same = fstat(fd, &before) == 0;
        uint64_t at = 0;
        std::string buffer;
        auto compare = [&](const char* data, size_t size) {
            buffer.resize(size);
            size_t got = 0;
            while (same && got < size) {
                const ssize_t n = ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(at + got));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            same = same && got == size && std::memcmp(buffer.data(), data, size) == 0;
            at += size;
            return same && !s.StopLearning.load(std::memory_order_relaxed);
        };
        bool copyFailed = false;
        same = same && Produce(compare, list, -1, extents, nullptr, copyFailed) && same &&
               at == static_cast<uint64_t>(before.st_size);
        ::close(fd);
        int source = -1;
        if (!same) {
            if (s.StopLearning.load(std::memory_order_relaxed)) return;
            source = OpenHiddenCopy(native);
            if (source < 0) return;
            auto write = [&](const char* data, size_t size) {
                while (size > 0) {
                    const ssize_t n = ::write(source, data, size);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return false;
                    data += n;
                    size -= static_cast<size_t>(n);
                }
                return !s.StopLearning.load(std::memory_order_relaxed);
            };
            if (!Produce(write, list, -1, extents, nullptr, copyFailed)) {
                ::close(source);
                return;
            }
        }
        std::lock_guard<std::mutex> l(s.LearnMutex);
        DropLearnt(s);
        s.LearntExtents = std::move(extents);
        s.LearntOwners = std::move(list);
        s.LearntPath = path;
        s.LearntFile = before;
        s.LearntSource = source;
        s.LearntAfter = writtenBefore;
        s.HaveLearnt = true;
    }

    // An unnamed file for reading and writing in the folder of path, on its
    // file system (so that copies from it stay in the kernel); -1 when none
    // can be made. A file system without unnamed files gets a named one,
    // removed at once.
    static int OpenHiddenCopy(const std::string& path) {
        std::string dir = std::filesystem::path(path).parent_path().string();
        if (dir.empty()) dir = ".";
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[40];
            std::snprintf(suffix, sizeof suffix, ".%d.%d.copy", static_cast<int>(::getpid()), attempt);
            const std::string name = dir + "/." + std::filesystem::path(path).filename().string() + suffix;
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::unlink(name.c_str());
                return fd;
            }
            if (errno != EEXIST) return -1;
        }
        return -1;
    }

    // Lets go of what a look found and nobody took; the caller holds LearnMutex.
    static void DropLearnt(CStore& s) {
        s.HaveLearnt = false;
        s.LearntExtents.clear();
        s.LearntOwners.clear();
        if (s.LearntSource >= 0) ::close(s.LearntSource);
        s.LearntSource = -1;
    }

    // The thread of a look: everything it holds is let go before it says
    // it ended, so that nothing of it runs past the wait for it.
    static void RunLook(std::vector<Ptr> list, plib::TString path, uint64_t writtenBefore) {
        CStore& s = Store();
        LearnExtents(std::move(list), std::move(path), writtenBefore);
        std::lock_guard<std::mutex> l(s.LearnMutex);
        --s.Learning;
        s.Learnt.notify_all();
    }

    // Ends a look still running and waits for it (for good: at the end of
    // the process, when statics go, no look may be left running).
    static void StopLooks(CStore& s, bool forGood) {
        std::unique_lock<std::mutex> l(s.LearnMutex);
        if (s.Learning == 0 && !forGood) return;
        s.StopLearning.store(true, std::memory_order_relaxed);
        // A look stops within one block of writing; the bound is for a disk that hangs.
        s.Learnt.wait_for(l, std::chrono::seconds(60), [&] { return s.Learning == 0; });
        if (!forGood) s.StopLearning.store(false, std::memory_order_relaxed);
    }

    // Starts a look at the file just loaded; the caller holds the store's lock.
    static void StartLearning(CStore& s) {
        struct CStopAtExit {
            ~CStopAtExit() { StopLooks(Store(), true); }
        };
        static CStopAtExit stopAtExit;
        // The look of an earlier load ends first.
        StopLooks(s, false);
        uint64_t written = 0;
        {
            std::lock_guard<std::mutex> w(s.WriteMutex);
            written = s.Written;
        }
        {
            std::lock_guard<std::mutex> l(s.LearnMutex);
            if (s.StopLearning.load(std::memory_order_relaxed)) return;  // the process is ending
            ++s.Learning;
            DropLearnt(s);
        }
        std::thread(&CBasePersistedObject<T>::RunLook, s.Entries.m_list, s.Path, written).detach();
    }

    // Takes what a look at the loaded file found, when no write came between
    // and the file is still the one looked at (a copy beside it holds the
    // loaded records whatever became of the file); the caller holds WriteMutex.
    static void TakeLearnt(CStore& s, const plib::TString& path) {
        std::unique_lock<std::mutex> l(s.LearnMutex);
        s.Learnt.wait(l, [&] { return s.Learning == 0; });
        if (!s.HaveLearnt) return;
        struct stat now {};
        if (s.LearntPath != path || s.LearntAfter != s.Written ||
            (s.LearntSource < 0 &&
             (::stat(path.ToNarrow().c_str(), &now) != 0 || !SameFile(now, s.LearntFile)))) {
            DropLearnt(s);
            return;
        }
        ForgetExtents(s);
        s.Extents = std::move(s.LearntExtents);
        s.ExtentOwners = std::move(s.LearntOwners);
        s.ExtentPath = path;
        s.ExtentFile = s.LearntFile;
        s.ExtentSource = s.LearntSource;
        s.LearntSource = -1;
        DropLearnt(s);
    }

    // The file's bytes for the records in list order, streamed to a temporary
    // file renamed over path. written, when given, gets the records as the
    // cache is to keep them. The caller holds the store's WriteMutex.
    static bool WriteRecords(const std::vector<Ptr>& list, const plib::TString& path,
                             std::vector<Ptr>* written = nullptr) {
        CStore& s = Store();
        TakeLearnt(s, path);
        // The file the last write left, while nobody else changed it, or the
        // copy a look made: the records it holds are copied from it, not
        // written again.
        int old = -1;
        bool opened = false;
        if (!s.Extents.empty() && s.ExtentPath == path) {
            if (s.ExtentSource >= 0) {
                old = s.ExtentSource;
            } else {
                old = ::open(path.ToNarrow().c_str(), O_RDONLY | O_CLOEXEC);
                opened = old >= 0;
                struct stat now {};
                if (old >= 0 && (fstat(old, &now) != 0 || !SameFile(now, s.ExtentFile))) {
                    ::close(old);
                    old = -1;
                    opened = false;
                }
            }
        }
        typename CStore::CExtentMap extents;
        bool copyFailed = false;
        auto produce = [&](const plib::SaveWriter& write, const plib::SaveCopier& copy) {
            return Produce(write, list, old, extents, written, copyFailed, &copy);
        };
        bool ok = plib::SaveFileAtomicallyWithCopies(path, produce);
        if (opened && ok && list.size() >= kTrimAfterRecords) LetGoLater({}, {}, old);
        else if (opened) ::close(old);
        if (!ok && copyFailed) {
            // The old file could not be read back: every record is written.
            ForgetExtents(s);
            old = -1;
            ok = plib::SaveFileAtomicallyWithCopies(path, produce);
        }
        struct stat now {};
        if (!ok || ::stat(path.ToNarrow().c_str(), &now) != 0) {
            ForgetExtents(s);
            return ok;
        }
        // The new file holds every record now: the copy is not needed.
        if (s.ExtentSource >= 0) ::close(s.ExtentSource);
        s.ExtentSource = -1;
        if (list.size() >= kTrimAfterRecords) {
            std::vector<std::vector<Ptr>> lists;
            lists.push_back(std::move(s.ExtentOwners));
            std::vector<typename CStore::CExtentMap> maps;
            maps.push_back(std::move(s.Extents));
            LetGoLater(std::move(lists), std::move(maps));
        }
        s.Extents = std::move(extents);
        s.ExtentOwners = written ? *written : list;
        s.ExtentPath = path;
        s.ExtentFile = now;
        return true;
    }

    static bool SameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }

    static void ForgetExtents(CStore& s) {
        s.Extents.clear();
        s.ExtentOwners.clear();
        s.ExtentPath = plib::TString();
        if (s.ExtentSource >= 0) ::close(s.ExtentSource);
        s.ExtentSource = -1;
    }

    // Stores a record in the cache at once and writes the file a moment later
    // on the store's writer thread, for changes made on the way of a logon or
    // a transfer: those never wait for a whole file to be written, and many
    // changes in a row cost one write. The file is still replaced whole and
    // atomically. False only when the file could not be read (saves refused).
    static bool SaveLater(T given) {
        auto record = std::make_shared<T>(std::move(given));
        T::Normalize(*record);
        CStore& s = Store();
        LoadAll();
        Ptr replaced;  // freed after the lock: a large record takes a while
        {
            CLock lock;
            if (s.Corrupt) return false;
            std::vector<Ptr>& list = s.Entries.m_list;
            auto it = LowerBound(list, record->Key());
            if (it != list.end() && IsNamed(**it, record->Key())) {
                replaced = std::move(*it);
                *it = std::move(record);
            } else
                list.insert(it, std::move(record));
            ++s.Changes;
            s.Pending = true;
            BumpGenerations(s);
            config::BumpStoreGeneration();
        }
        WriteSoon();
        return true;
    }

    // Wakes the store's writer thread, which writes a moment later. A type
    // that holds changes outside the cache (MergeBeforeWrite) has them put
    // in first, by that thread or by any flush.
    static void WriteSoon() {
        CStore& s = Store();
        std::lock_guard<std::mutex> g(s.WakeMutex);
        StartWriter(s);
        s.Wanted = true;
        s.Wake.notify_one();
    }

    // Hands what a write let go of to the writer thread, which frees it.
    static void LetGoLater(std::vector<std::vector<Ptr>> lists,
                           std::vector<typename CStore::CExtentMap> maps, int file = -1) {
        CStore& s = Store();
        std::lock_guard<std::mutex> g(s.WakeMutex);
        StartWriter(s);
        if (file >= 0) s.GarbageFiles.push_back(file);
        for (auto& l : lists)
            if (!l.empty()) s.Garbage.push_back(std::move(l));
        for (auto& m : maps)
            if (!m.empty()) s.GarbageExtents.push_back(std::move(m));
        s.Wake.notify_one();
    }

    // Writes what SaveLater left in the cache now; true when the file holds
    // the cache (also when nothing was pending).
    static bool FlushLater() {
        if constexpr (requires { T::MergeBeforeWrite(); }) T::MergeBeforeWrite();
        CStore& s = Store();
        // No LoadAll: the writer thread never loads a store of its own accord.
        std::vector<Ptr> list;
        plib::TString path;
        uint64_t changes = 0;
        bool claimed = false;
        {
            CLock lock;
            if (s.Path.IsEmpty()) return true;
            if (s.Pending) {
                if (s.Corrupt) return false;
                // The records as they are now (shared, not copied), so that the
                // document is built and written without the lock that readers take.
                list = s.Entries.m_list;
                path = s.Path;
                changes = s.Changes;
                s.Pending = false;
                claimed = true;
                std::lock_guard<std::mutex> f(s.FlightMutex);
                ++s.InFlight;
            }
        }
        if (!claimed) {
            // Another flush (the writer thread) may have claimed the changes
            // and not written them yet: the file holds the cache once it ends.
            {
                std::unique_lock<std::mutex> f(s.FlightMutex);
                s.Ended.wait(f, [&] { return s.InFlight == 0; });
            }
            CReadLock lock;
            return !s.Pending;
        }
        struct CEnd {
            ~CEnd() { EndFlight(); }
        };
        {
            CEnd end;
            {
                std::lock_guard<std::mutex> w(s.WriteMutex);
                if (s.Written >= changes) return true;  // a later write holds it already
                if (WriteRecords(list, path)) {
                    s.Written = changes;
                    return true;
                }
            }
            config::Log(config::LOG_ERROR, plib::TString("Could not write ") + path);
            CLock lock;  // never inside WriteMutex: saves take the two the other way round
            if (s.Path == path) s.Pending = true;
        }
        return false;
    }

    // Changes run-time counters of one record kept in the cache (not in the
    // file until its next write): a copy is changed and replaces the record,
    // and the store's generation moves, so that snapshots taken before are
    // seen to be older. False (and logged) when there is no such record.
    template <class Change>
    static bool UpdateCounters(const plib::TString& name, Change&& change) {
        const plib::TString key = T::NormalizeKey(name);
        CStore& s = Store();
        LoadAll();
        CLock lock;
        auto it = LowerBound(s.Entries.m_list, key);
        if (it == s.Entries.m_list.end() || !IsNamed(**it, key)) {
            LogNoCacheEntry();
            return false;
        }
        auto copy = std::make_shared<T>(**it);
        change(*copy);
        *it = std::move(copy);
        s.Generation.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }

    // The same for every record; change gives false for records it leaves.
    template <class Change>
    static void UpdateAllCounters(Change&& change) {
        CStore& s = Store();
        LoadAll();
        CLock lock;
        for (Ptr& p : s.Entries.m_list) {
            auto copy = std::make_shared<T>(*p);
            if (change(*copy)) p = std::move(copy);
        }
        s.Generation.fetch_add(1, std::memory_order_acq_rel);
    }

    // The cached record itself, for counters kept in the cache; the caller
    // holds the store's lock (CLock) for as long as it uses the pointer. The
    // record is made the cache's own first (records handed out stay as they
    // were) and the store's generation moves. Null when there is no such record.
    static T* CacheEntry(const plib::TString& name) {
        CStore& s = Store();
        LoadAll();
        CLock lock;
        const plib::TString key = T::NormalizeKey(name);
        auto it = LowerBound(s.Entries.m_list, key);
        if (it != s.Entries.m_list.end() && IsNamed(**it, key)) {
            if (it->use_count() != 1) *it = std::make_shared<T>(**it);
            // Nobody else holds it now, and nobody can take it without the lock.
            std::atomic_thread_fence(std::memory_order_acquire);
            s.Generation.fetch_add(1, std::memory_order_acq_rel);
            // Every cached record is made as a T, never as a const one.
            return const_cast<T*>(it->get());
        }
        LogNoCacheEntry();
        return nullptr;
    }

protected:
    static CStore& Store() {
        static CStore* store = new CStore();  // kept to the end of the process
        return *store;
    }

    static void BumpGenerations(CStore& s) {
        s.Generation.fetch_add(1, std::memory_order_acq_rel);
        s.DefinitionGeneration.fetch_add(1, std::memory_order_acq_rel);
    }

    // The cache's own list, for types that keep derived records in it; the
    // caller holds CLock.
    static std::vector<Ptr>& CachedList() { return Store().Entries.m_list; }

    template <class List>
    static auto LowerBound(List& list, const plib::TString& name) {
        return std::lower_bound(list.begin(), list.end(), name, [](const auto& r, const plib::TString& n) {
            if constexpr (requires { r->Key(); }) return T::CompareKeys(r->Key(), n) < 0;
            else return T::CompareKeys(r.Key(), n) < 0;
        });
    }

private:
    static constexpr uintmax_t kTrimAfterBytes = 1u << 20;
    // A type whose writes add to the list (WriteShared hidden) writes under
    // the lock, as its hook expects.
    static constexpr bool HidesWriteShared() { return &T::WriteShared != &CBasePersistedObject<T>::WriteShared; }

    static void EndFlight() {
        CStore& s = Store();
        std::lock_guard<std::mutex> f(s.FlightMutex);
        --s.InFlight;
        s.Ended.notify_all();
    }

    // The cache's record of key, or end.
    static typename std::vector<Ptr>::iterator CachedAt(const plib::TString& key) {
        std::vector<Ptr>& cache = Store().Entries.m_list;
        auto it = LowerBound(cache, key);
        if (it != cache.end() && !IsNamed(**it, key)) return cache.end();
        return it;
    }

    // The records of a claim whose writing changed them are held as written,
    // where the cache still holds the claim's.
    static void TakeWrittenForms(const CClaim& claim, const std::vector<Ptr>& written) {
        if (written.size() != claim.m_list.size()) return;
        std::unique_ptr<CLock> lock;
        CStore& s = Store();
        for (size_t i = 0; i < written.size(); ++i) {
            if (written[i] == claim.m_list[i]) continue;
            if (!lock) {
                lock = std::make_unique<CLock>();
                if (s.Path != claim.m_path) return;
            }
            auto it = CachedAt(claim.m_list[i]->Key());
            if (it != s.Entries.m_list.end() && *it == claim.m_list[i]) *it = written[i];
        }
        if (lock) BumpGenerations(s);
    }

    // The cache without a claim's change: each record it added, replaced or
    // removed goes back to what it was, unless a later change replaced it.
    static void Revert(const CClaim& claim) {
        CStore& s = Store();
        CLock lock;
        if (s.Path != claim.m_path) return;
        std::vector<Ptr>& cache = s.Entries.m_list;
        const std::vector<Ptr>& before = claim.m_before;
        const std::vector<Ptr>& after = claim.m_installed;
        if (cache == after) {
            cache = before;
        } else {
            size_t i = 0, j = 0;
            while (i < before.size() || j < after.size()) {
                if (i < before.size() && j < after.size() && before[i] == after[j]) {
                    ++i, ++j;
                    continue;
                }
                const int order = i == before.size()  ? 1
                                  : j == after.size() ? -1
                                                      : T::CompareKeys(before[i]->Key(), after[j]->Key());
                if (order < 0) {  // removed by the change
                    auto it = LowerBound(cache, before[i]->Key());
                    if (it == cache.end() || !IsNamed(**it, before[i]->Key())) cache.insert(it, before[i]);
                    ++i;
                } else if (order > 0) {  // added by it
                    auto it = CachedAt(after[j]->Key());
                    if (it != cache.end() && *it == after[j]) cache.erase(it);
                    ++j;
                } else {
                    auto it = CachedAt(after[j]->Key());
                    if (it != cache.end() && *it == after[j]) *it = before[i];
                    ++i, ++j;
                }
            }
        }
        // The file may be behind the cache now: the next flush writes it.
        s.Pending = true;
        BumpGenerations(s);
        config::BumpStoreGeneration();
    }
    static constexpr size_t kTrimAfterRecords = 10000;

    // A counter asked for a record that is not there.
    static void LogNoCacheEntry() {
        config::Log(config::LOG_ASSERT, plib::TString("CBasePersistedObject<struct ") + plib::TString(T::TypeName()) +
                                            plib::TString(">::CacheEntry it != Entries.end()"));
    }

    // The caller holds WakeMutex.
    static void StartWriter(CStore& s) {
        if (s.WriterRunning) return;
        s.WriterRunning = true;
        std::thread(&CBasePersistedObject<T>::WriterLoop).detach();
    }

    static void WriterLoop() {
        CStore& s = Store();
        for (;;) {
            bool wanted = false;
            {
                std::vector<std::vector<Ptr>> lists;
                std::vector<typename CStore::CExtentMap> maps;
                std::vector<int> files;
                {
                    std::unique_lock<std::mutex> g(s.WakeMutex);
                    s.Wake.wait(g, [&] {
                        return s.Wanted || !s.Garbage.empty() || !s.GarbageExtents.empty() || !s.GarbageFiles.empty();
                    });
                    wanted = s.Wanted;
                    s.Wanted = false;
                    lists.swap(s.Garbage);
                    maps.swap(s.GarbageExtents);
                    files.swap(s.GarbageFiles);
                }
                for (int fd : files) ::close(fd);
                if (!lists.empty() || !maps.empty()) {
                    lists.clear();
                    maps.clear();
                    malloc_trim(0);
                }
            }
            if (!wanted) continue;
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
        std::vector<Ptr> list;
        const plib::XmlLoadResult result = plib::ReadChildElements(s.Path, [&](void* node) {
            CXmlArchive ar(static_cast<xmlNode*>(node));
            auto record = std::make_shared<T>();
            record->Serialize(ar);
            list.push_back(std::move(record));
        });
        if (result == plib::XmlLoadResult::Corrupt) {
            s.Corrupt = true;
            config::Log(config::LOG_ERROR, plib::TString("Could not read ") + s.Path + plib::TString("; ") +
                                               GetItemName() +
                                               plib::TString(" records stay unchanged until the file is repaired"));
            return;
        }
        auto less = [](const Ptr& a, const Ptr& b) { return NameLess(*a, *b); };
        // Files the store wrote are in key order already.
        if (!std::is_sorted(list.begin(), list.end(), less)) std::stable_sort(list.begin(), list.end(), less);
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (kept > 0 && IsNamed(*list[kept - 1], list[i]->Key())) {
                config::Log(config::LOG_WARNING, plib::TString("Ignoring duplicate ") + GetItemName() +
                                                     plib::TString(" ") + list[i]->Key() + plib::TString(" in ") +
                                                     s.Path);
                continue;
            }
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
        s.Entries.m_list = std::move(list);
    }
};
