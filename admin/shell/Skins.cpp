/*
 * Gives the application one of a fixed set of looks, each a Qt style plus a palette.
 * ApplySelectedSkin reads the chosen name from the registry, FindSkin turns it into an index into
 * the skin table, and that entry's Install function sets style and palette for the whole
 * application. The index is then remembered for GetInstalledSkin. A missing or unknown name ends
 * at the default skin.
 */
#include "admin/shell/Skins.h"

#include <mutex>

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "platform/sys/Registry.h"

namespace {

// Holds the default's index until ApplySelectedSkin has run, even though no skin has been
// installed by then.
size_t g_installed = kDefaultSkin;

// The table fills these by position, so the order of the fields must not change: window, base,
// alternate, text, button, highlight, highlighted text.
struct CColours {
    QColor window, base, alternate, text, button, highlight, highlightedText;
};

QPalette MakePalette(const CColours& c) {
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::Base, c.base);
    p.setColor(QPalette::AlternateBase, c.alternate);
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::Button, c.button);
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::ToolTipBase, c.base);
    p.setColor(QPalette::ToolTipText, c.text);
    p.setColor(QPalette::Highlight, c.highlight);
    p.setColor(QPalette::HighlightedText, c.highlightedText);
    p.setColor(QPalette::PlaceholderText, c.text.lighter(160));
    // Greyed text has to stand out from the window colour. The dark window (83, 83, 83) has
    // lightness 83 and gets the lighter grey, while (212, 208, 200) has (212 + 200) / 2 = 206 and
    // gets the darker one.
    const QColor disabled = c.window.lightness() < 128 ? QColor(150, 150, 150) : QColor(128, 128, 128);
    // These must follow the calls above, because setting a role without a group sets it for the
    // disabled group too.
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

// The colours are copied into the function but the style name is kept as a pointer, so pass a
// string literal.
std::function<void()> Installer(const char* style, const CColours& colours) {
    return [style, colours] {
        // An unknown style name yields null; the current style then stays and the palette is still
        // applied. The palette comes second because changing the style can reset it.
        if (QStyle* s = QStyleFactory::create(QString::fromLatin1(style))) QApplication::setStyle(s);
        QApplication::setPalette(MakePalette(colours));
    };
}

}  // namespace

// The table is built once, even with several threads calling, and is not freed, so references to
// it and its entries stay valid until the process ends. An entry's position is its skin index and
// its name is what the registry value is compared with: reordering can shift what kDefaultSkin
// means, and renaming an entry sends users who stored the old name to the default.
const std::vector<CSkinEntry>& GetSkinTable() {
    static std::vector<CSkinEntry>* table = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const QColor white(255, 255, 255), black(0, 0, 0);
        table = new std::vector<CSkinEntry>{
            {"Simple", Installer("Windows", {QColor(212, 208, 200), white, QColor(240, 240, 240), black,
                                              QColor(212, 208, 200), QColor(10, 36, 106), white})},
            {"XP", Installer("Fusion", {QColor(236, 233, 216), white, QColor(245, 244, 235), black,
                                        QColor(236, 233, 216), QColor(49, 106, 197), white})},
            {"Office2003", Installer("Fusion", {QColor(195, 218, 249), white, QColor(227, 239, 255), black,
                                                QColor(221, 236, 254), QColor(255, 238, 194), black})},
            {"Office2003 NoThemes", Installer("Fusion", {QColor(225, 222, 215), white, QColor(243, 242, 238), black,
                                                         QColor(236, 233, 226), QColor(182, 189, 210), black})},
            {"Visual Studio 2005", Installer("Fusion", {QColor(238, 237, 229), white, QColor(247, 246, 241), black,
                                                        QColor(245, 244, 238), QColor(193, 210, 238), black})},
            {"NativeXP", Installer("Fusion", {QColor(240, 240, 240), white, QColor(247, 247, 247), black,
                                              QColor(240, 240, 240), QColor(0, 120, 215), white})},
            {"Office2007 R1", Installer("Fusion", {QColor(191, 219, 255), white, QColor(221, 236, 255), QColor(21, 66, 139),
                                                   QColor(209, 227, 250), QColor(255, 213, 140), black})},
            {"Office2007 Luna Blue", Installer("Fusion", {QColor(176, 205, 244), white, QColor(214, 232, 255),
                                                          QColor(21, 66, 139), QColor(200, 221, 249),
                                                          QColor(255, 226, 148), black})},
            {"Office2007 Obsidian", Installer("Fusion", {QColor(83, 83, 83), QColor(60, 60, 60), QColor(70, 70, 70),
                                                         QColor(235, 235, 235), QColor(95, 95, 95),
                                                         QColor(255, 213, 140), black})},
        };
    });
    return *table;
}

size_t FindSkin(const plib::TString& name) {
    const auto& table = GetSkinTable();
    for (size_t i = 0; i < table.size(); ++i) {
        if (name == plib::TString(table[i].Name)) return i;
    }
    // The caller cannot tell this from a real match of the default skin. The result is used as an
    // index unchecked, so kDefaultSkin must lie within the table.
    return kDefaultSkin;
}

// Needs the application object, as the style and palette are set on it.
size_t ApplySelectedSkin() {
    const plib::TString stored =
        plib::Registry::ReadString(kAdminSettingsKey, kSelectedSkinValue, GetSkinTable()[kDefaultSkin].Name);
    const size_t index = FindSkin(stored);
    GetSkinTable()[index].Install();
    g_installed = index;
    return index;
}

size_t GetInstalledSkin() {
    return g_installed;
}
