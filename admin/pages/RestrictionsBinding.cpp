#include "admin/pages/RestrictionsBinding.h"

#include "admin/connections/AdminUtilities.h"

using plib::TString;

const std::vector<CLimitBinding>& GetLimitBindings() {
    static const std::vector<CLimitBinding> bindings = {
        {1127, 1130, &CRestrictions::MaxConnectionCount, false, u"1", u"Limit maximum number of connections:"},
        {1128, 1131, &CRestrictions::MaxConnectionCountPerIp, false, u"1", u"Limit maximum number of connections per IP:"},
        {1133, 1134, &CRestrictions::MaxUploadCount, false, u"1", u"Limit maximum number of concurrent uploads:"},
        {1129, 1132, &CRestrictions::MaxDownloadCount, false, u"1", u"Limit maximum number of concurrent downloads:"},
        {1137, 1138, &CRestrictions::MaxUploadSpeed, true, u"32", u"Limit upload speed:"},
        {1135, 1136, &CRestrictions::MaxDownloadSpeed, true, u"32", u"Limit download speed:"},
    };
    return bindings;
}

uint32_t GetLimitMaximum(bool speed) { return speed ? (CRestrictions::kUnlimited >> 10) : CRestrictions::kUnlimited - 1; }

CLimitView LimitToView(uint32_t value, bool speed) {
    CLimitView view;
    view.Ticked = value != CRestrictions::kUnlimited;
    if (view.Ticked) view.Text = TString::FromInt(speed ? (value >> 10) : value);
    return view;
}

bool ViewToLimit(const CLimitView& view, bool speed, uint32_t original, uint32_t& value, TString& error) {
    if (!view.Ticked) {
        value = CRestrictions::kUnlimited;
        return true;
    }
    const uint32_t maximum = GetLimitMaximum(speed);
    const std::u16string& text = view.Text.ToU16();
    uint64_t number = 0;
    bool valid = true;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9' || number > maximum) {
            valid = false;
            break;
        }
        number = number * 10 + static_cast<uint64_t>(c - u'0');
    }
    if (!valid || number > maximum) {
        error = TString(u"Please enter a number between 0 and ") + TString::FromInt(maximum);
        return false;
    }
    if (speed && original != CRestrictions::kUnlimited && (original >> 10) == number) {
        value = original;  // shown truncated, kept exact
        return true;
    }
    value = static_cast<uint32_t>(speed ? number << 10 : number);
    return true;
}

std::vector<CIpRow> BuildIpRows(const CIpRestrictionSet& entries, const TString& inheritedFromFormat) {
    std::vector<CIpRow> rows;
    TString group;
    bool first = true;
    for (const auto& entry : entries) {
        const bool inherited = IsInheritedIpEntry(entry);
        if (inherited && (first || entry.InheritedFrom != group)) {
            CIpRow header;
            header.Header = true;
            header.ReadOnly = true;
            TString text = inheritedFromFormat;
            const int at = text.Find(TString(u"%s"));
            header.Address = at >= 0 ? text.Mid(0, at) + entry.InheritedFrom + text.Mid(at + 2) : text;
            rows.push_back(header);
            group = entry.InheritedFrom;
            first = false;
        }
        CIpRow row;
        row.Address = entry.Address;
        row.Allow = entry.Allow;
        row.ReadOnly = inherited;
        rows.push_back(row);
    }
    return rows;
}

void ApplyIpRows(const std::vector<CIpRow>& rows, CIpRestrictionSet& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (IsOwnIpEntry(*it)) it = entries.erase(it);
        else ++it;
    }
    for (const auto& row : rows) {
        if (row.ReadOnly || row.Header) continue;
        CIpRestrictionEntry entry(row.Address);
        entry.Allow = row.Allow;
        entries.insert(entry);
    }
}
