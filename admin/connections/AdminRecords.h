#pragma once
// The administrator's use of the configuration records: the address test of
// the wizard and the server-id list of "Instances.xml".
#include <vector>

#include "config/XmlArchive.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"

// Whether an access point of the instance being set up may use the address;
// on false the last error holds the reason (10048 when two stored access
// points already use it, else the error of the listen test).
bool IsAddressFree(const plib::CInetAddress& address);

// One id: the text field "ID".
void SerializeId(CXmlArchive& ar, plib::TString& id);
// Writes one element of itemName per id, or reads every child itemName
// selects ("./*": all), in document order.
void SerializeIdList(CXmlArchive& ar, const plib::TString& itemName, std::vector<plib::TString>& ids);

// "Instances.xml": root "Root", one "Item" per id.
bool WriteInstancesFile(const plib::TString& path, std::vector<plib::TString> ids);
// False, list untouched, when the file has no root.
bool ReadInstancesFile(const plib::TString& path, std::vector<plib::TString>& ids);
