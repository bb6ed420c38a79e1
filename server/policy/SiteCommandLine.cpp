/*
 * Splits argument text into separate arguments, detects command separators, and puts quoted
 * parameter references in place of a script's placeholders. The splitter works in one forward pass
 * and keeps no state between calls.
 */
#include "server/policy/SiteCommandLine.h"

namespace WexaPolicy {

std::vector<plib::TString> SplitCommandLineArguments(const plib::TString& text) {
    std::vector<plib::TString> out;
    const std::u16string& s = text.ToU16();
    size_t i = 0;
    auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i >= s.size()) break;
        std::u16string arg;
        bool quoted = false;
        // White space ends an argument only outside quotes; an unclosed quote runs to the end of
        // the text.
        while (i < s.size() && (quoted || !isSpace(s[i]))) {
            if (s[i] == u'\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == u'\\') {
                    ++n;
                    ++i;
                }
                if (i < s.size() && s[i] == u'"') {
                    // Before a quote, backslashes count in pairs: three give one backslash and a
                    // literal quote, while two give one backslash and leave the quote to open or
                    // close a group.
                    arg.append(n / 2, u'\\');
                    if (n % 2) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(n, u'\\');
                }
            } else if (s[i] == u'"') {
                if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += s[i++];
            }
        }
        // Added even when empty, so a bare pair of quotes yields an empty argument.
        out.emplace_back(arg);
    }
    return out;
}

bool HasCommandSeparators(const plib::TString& text, bool refuseQuote) {
    for (char16_t c : text.ToU16()) {
        if (c == u'&' || c == u'|' || c == u'<' || c == u'>' || c == u'^') return true;
        if (refuseQuote && c == u'"') return true;
    }
    return false;
}

// The braces matter from 10 up: a shell reads $11 as $1 followed by 1.
plib::TString ParamRef(int n) { return plib::TString("\"${") + plib::TString::FromInt(n) + plib::TString("}\""); }

bool ReplacePlaceholder(plib::TString& script, const plib::TString& placeholder, const plib::TString& reference) {
    // The quoted form goes first, since the reference brings its own quotes and would otherwise
    // end up in doubled ones.
    bool a = script.Replace(plib::TString("\"") + placeholder + plib::TString("\""), reference);
    bool b = script.Replace(placeholder, reference);
    return a || b;
}

}  // namespace WexaPolicy
