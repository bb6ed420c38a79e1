/*
 * Tests whether an address can serve an access point, and keeps a list of ids in an XML file. The
 * address test consults the stored access points before it tries to listen. Reading and writing
 * share SerializeIdList, whose direction follows the archive's mode, so a change to the element
 * layout belongs there.
 */
#include "admin/connections/AdminRecords.h"

#include "config/PersistedAccessPoint.h"
#include "platform/core/WinError.h"
#include "platform/net/Socket.h"
#include "platform/sys/Xml.h"

using plib::TString;

bool IsAddressFree(const plib::CInetAddress& address) {
    const auto& points = CBasePersistedObject<CPersistedAccessPoint>::LoadAll();
    {
        CBasePersistedObject<CPersistedAccessPoint>::CReadLock lock;
        int count = 0;
        for (const auto& point : points) {
            plib::CInetAddress stored = point.GetAddress();
            // One stored match is let through to the listen test. With ports 21, 990 and 21 stored
            // for one host, asking for 21 fails at the third record.
            if (stored.GetHost() == address.GetHost() && stored.GetPort() == address.GetPort() && ++count == 2) {
                plib::SetLastError(plib::winerr::kWsaEaddrinuse);
                return false;
            }
        }
    }
    plib::CIpSocket socket;
    return socket.Listen(address, 0);
}

void SerializeId(CXmlArchive& ar, TString& id) {
    if (ar.IsStoring()) ar.WriteString(TString(u"ID"), id);
    else ar.ReadString(TString(u"ID"), id);
}

void SerializeIdList(CXmlArchive& ar, const TString& itemName, std::vector<TString>& ids) {
    if (ar.IsStoring()) {
        for (auto& id : ids) {
            ar.EnterElement(itemName);
            SerializeId(ar, id);
            ar.LeaveElement();
        }
        return;
    }
    ids.clear();
    while (ar.SelectNextChild(itemName)) {
        TString id;
        SerializeId(ar, id);
        ar.LeaveLoadedElement();
        ids.push_back(id);
    }
}

bool WriteInstancesFile(const TString& path, std::vector<TString> ids) {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(TString(u"Root"));
    {
        CXmlArchive ar(root, true);
        SerializeIdList(ar, TString(u"Item"), ids);
    }
    return doc.Save(path);
}

bool ReadInstancesFile(const TString& path, std::vector<TString>& ids) {
    plib::CXmlDocument doc;
    doc.LoadFile(path);
    plib::CXmlNode root = doc.GetRoot();
    // Tested before SerializeIdList, which begins a load by clearing ids.
    if (!root.IsValid()) return false;
    CXmlArchive ar(root, false);
    // The pattern takes children of every name, not only the "Item" elements that
    // WriteInstancesFile produces.
    SerializeIdList(ar, TString(u"./*"), ids);
    return true;
}
