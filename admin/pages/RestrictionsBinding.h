#pragma once
// The limits, IP lists and SITE command lists of the restriction and SITE
// command pages, without windows: which check box and edit show which
// limit, what a limit edit may hold, and how grid rows turn into entries.
#include <cstdint>
#include <vector>

#include "config/Restrictions.h"
#include "platform/core/TString.h"

struct CLimitBinding {
    int CheckId;
    int EditId;
    uint32_t CRestrictions::*Field;  // -1 (all bits set) means no limit
    bool Speed;                      // bytes per second in the record, KB/s on the page
    const char16_t* DefaultText;     // put into an empty edit when it is ticked
    const char16_t* Label;
};

// In exchange order: connections, per IP, uploads, downloads, upload speed,
// download speed.
const std::vector<CLimitBinding>& GetLimitBindings();

// The largest number a limit edit takes: the record's fields are signed
// 32-bit values, so 2147483647 for counts and 2097151 KB/s for speeds
// (2097151 << 10 still fits).
int GetLimitMaximum(bool speed);
// Whether a ticked limit edit's text can be stored: digits only (empty
// reads as 0) and not above the maximum. Else the text of the refusal.
bool CheckLimitText(const plib::TString& text, bool speed, plib::TString& error);

// Bytes per second to whole KB/s and back; -1 (off) stays -1.
int SpeedToKilobytes(int bytesPerSecond);
int KilobytesToSpeed(int kilobytes);

// "Inherited from %s" with the source filled in.
plib::TString InheritedHeaderText(const plib::TString& format, const plib::TString& source);

// One grid row: an own entry, an inherited entry, or the header of the
// entries inherited from one source.
struct CIpRow {
    plib::TString Address;
    bool Allow = true;
    bool ReadOnly = false;
    bool Header = false;
};

std::vector<CIpRow> BuildIpRows(const CIpRestrictionSet& entries, const plib::TString& inheritedFromFormat);
// Keeps the inherited entries and puts the own rows in place of the own
// entries (of addresses equal without regard to case the upper row wins).
void ApplyIpRows(const std::vector<CIpRow>& rows, CIpRestrictionSet& entries);

// Whether the server can use an IP restriction's address the way it reads
// it: text with a letter is a host name (or an IPv6 address) that it
// resolves, so it takes no wildcard; other text is an IPv4 address or mask
// ("*" and "?" allowed, each number at most 255, four numbers without a
// wildcard) or an IPv6 address or mask. Else the text of the refusal.
bool CheckIpRestrictionAddress(const plib::TString& address, plib::TString& error);

struct CSiteCommandRow {
    plib::TString Name;
    plib::TString Script;
    bool ReadOnly = false;
    bool Header = false;
};

// The rows of a SITE command list: the own commands, then, when
// showInherited, each source's header and commands. allEnabled turns false
// when any command of the list is disabled, shown or not.
std::vector<CSiteCommandRow> BuildSiteCommandRows(const CSiteCommandSet& commands, bool showInherited,
                                                  const plib::TString& inheritedFromFormat, bool& allEnabled);
// Keeps the inherited commands and puts the own rows in place of the own
// commands, each enabled as given (of names equal without regard to case
// the upper row wins).
void ApplySiteCommandRows(const std::vector<CSiteCommandRow>& rows, bool enabled, CSiteCommandSet& commands);
