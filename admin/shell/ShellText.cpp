/*
 * Looks up the translation of UTF-8 source texts and fills their placeholders afterwards, so that
 * the lookup key is the unfilled text.
 */
#include "admin/shell/ShellText.h"

#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/Localization.h"

namespace shelltext {

QString Translate(const char* source) {
    return ToQString(Localization::TranslateText(plib::TString::FromUtf8(source)));
}

// "%s of %d, 100%%" with "3" and "7" gives "3 of 7, 100%". Inserted arguments are not scanned
// again, so a percent sign in a name survives. A missing argument leaves nothing, and surplus ones
// are ignored.
QString Format(const char* source, const QStringList& arguments) {
    const QString text = Translate(source);
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size()) {
            const QChar c = text[i + 1];
            if (c == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (c == u's' || c == u'd') {
                if (next < arguments.size()) out += arguments[next];
                ++next;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

QString JoinNames(const QStringList& names) {
    return names.join(QStringLiteral(", "));
}

}  // namespace shelltext
