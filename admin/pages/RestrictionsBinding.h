#pragma once
// The limits and IP list of a "Connection restrictions" tab, without windows:
// which check box and edit show which field, how a value reads back with its
// bounds, and how grid rows turn into IP restriction entries.
#include <cstdint>
#include <vector>

#include "config/Restrictions.h"
#include "platform/core/TString.h"

struct CLimitBinding {
    int CheckId;
    int EditId;
    uint32_t CRestrictions::*Field;
    bool Speed;                // bytes per second in the record, KB/s on the page
    const char16_t* DefaultText;  // put into an empty edit when it is ticked
    const char16_t* Label;
};

// In exchange order: connections, per IP, uploads, downloads, upload speed,
// download speed.
const std::vector<CLimitBinding>& GetLimitBindings();

// The largest number an edit takes: 4294967294 for counts (all bits set
// means no limit), 4194303 KB/s for speeds (what fits 32 bits in bytes).
uint32_t GetLimitMaximum(bool speed);

struct CLimitView {
    bool Ticked = false;
    plib::TString Text;  // kept as it was when not ticked
};

// A record value as the page shows it.
CLimitView LimitToView(uint32_t value, bool speed);
// The page's state back into a record value. A speed whose KB/s text still
// shows the original value keeps the original's exact bytes. False, with the
// balloon text, when the text is not a number within the bounds; an empty
// text reads as 0.
bool ViewToLimit(const CLimitView& view, bool speed, uint32_t original, uint32_t& value, plib::TString& error);

// One grid row: an own entry, an inherited entry, or the header of a group
// of inherited entries ("Inherited from %s").
struct CIpRow {
    plib::TString Address;
    bool Allow = true;
    bool ReadOnly = false;
    bool Header = false;
};

std::vector<CIpRow> BuildIpRows(const CIpRestrictionSet& entries, const plib::TString& inheritedFromFormat);
// Keeps the inherited entries and puts the own rows in place of the own
// entries (of equal addresses the upper row wins).
void ApplyIpRows(const std::vector<CIpRow>& rows, CIpRestrictionSet& entries);
