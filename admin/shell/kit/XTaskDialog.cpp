/*
 * Builds and runs a task dialog from a TASKDIALOGCONFIG, with child widgets placed at computed
 * pixel positions instead of a Qt layout. Show drives the order: Prepare loads texts and icons,
 * Layout measures and creates the controls, Initialise applies defaults, and then the modal loop
 * runs. Clicks, Enter, Escape and the close box lead to OnCommand, which asks the callback and
 * ends the dialog through EndWith. Controls are found again by numeric id, and the band positions
 * recorded by Layout are shared by ToggleDetails, timerEvent and paintEvent, which must agree on
 * them.
 */
#include "admin/shell/kit/XTaskDialog.h"

#include "admin/shell/kit/TitleFit.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCommandLinkButton>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocumentFragment>
#include <QTimer>

#include "admin/shell/kit/AdminResources.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "platform/core/Logger.h"

namespace plib {

namespace {

// The length is passed along, so the conversion does not depend on a terminator.
QString Q(const TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }
TString T(const QString& q) { return TString(reinterpret_cast<const char16_t*>(q.utf16()), q.size()); }

// paintEvent fills the area above the button band with the first colour and the bands below with
// the second.
const QColor kContentBackground(255, 255, 255);
const QColor kBandBackground(240, 240, 240);
const QColor kSeparator(233, 233, 233);
const QColor kMainInstructionText(0, 51, 153);

// A text member: null is empty, a small value a string-resource id.
TString LoadText(const char16_t* value) {
    // Null has to be tested first, since IS_INTRESOURCE is true for it as well and would ask for
    // string 0.
    if (!value) return TString();
    if (IS_INTRESOURCE(value)) return Localization::LoadString(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)));
    return TString(value);
}

// Decides whether a custom button becomes a command link, which needs a label line and a note.
bool HasLineBreak(const char16_t* text) { return text && TString(text).Find(TString("\n")) >= 0; }

// Maps the four TD_ icon values to the kit's own PNG ids, 0xFFFF to 22505 for instance. 0 means
// "not a standard icon", which LoadIcon and the beep test in Initialise rely on.
int StockIdFor(uintptr_t value) {
    switch (value) {
        case 0xFFFF: return IDI_TD_WARNING;
        case 0xFFFE: return IDI_TD_ERROR;
        case 0xFFFD: return IDI_TD_INFORMATION;
        case 0xFFFC: return IDI_TD_SHIELD;
        default: return 0;
    }
}

// A server that answers with a web page (a proxy's or a gateway's error page)
// shows as that page's text, not its markup; what precedes the page stays.
TString PageToText(const TString& text) {
    const QString s = Q(text);
    int start = -1;
    // The earliest of the four tags marks the start of the page, whichever comes first in the
    // list. In "Error 502: <html><body>Bad gateway" the page starts at offset 11, and the result
    // is "Error 502: Bad gateway".
    for (const char* tag : {"<!doctype", "<html", "<body", "<head"}) {
        const int at = s.indexOf(QLatin1String(tag), 0, Qt::CaseInsensitive);
        if (at >= 0 && (start < 0 || at < start)) start = at;
    }
    // Text without a page is returned untouched, including its own blank lines.
    if (start < 0) return text;
    QString page = QTextDocumentFragment::fromHtml(s.mid(start)).toPlainText();
    // Non-breaking spaces become ordinary ones, so that the text can wrap at them.
    page.replace(QChar::Nbsp, QLatin1Char(' '));
    QStringList lines;
    for (const QString& line : page.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        // An empty line is kept only after a non-empty one: leading blanks vanish and a run of
        // blanks shrinks to one. A last blank can still remain, which the loop below removes.
        if (!trimmed.isEmpty() || (!lines.isEmpty() && !lines.last().isEmpty())) lines << trimmed;
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return T(s.left(start) + lines.join(QLatin1Char('\n')));
}

// Measures like DrawText with DT_CALCRECT: the rectangle of the text in a
// box of width w (wrap) or on one line.
QSize Measure(const QFont& font, const TString& text, int w, bool wrap, bool prefix) {
    QFontMetrics fm(font);
    // A single-line measurement ignores the width for wrapping; callers pass 10000 there just to
    // have ample room.
    int flags = Qt::TextExpandTabs | (wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
    // With this flag the & of a mnemonic is not counted as a visible character, as on buttons and
    // check boxes.
    if (prefix) flags |= Qt::TextShowMnemonic;
    QString s = Q(text);
    // An empty text has no width but still one line of height.
    if (s.isEmpty()) return QSize(0, fm.height());
    // The width is kept at 1 or more because callers subtract margins from it. The height of
    // 100000 is merely a box that the text is not expected to fill.
    QRect r = fm.boundingRect(QRect(0, 0, std::max(1, w), 100000), flags, s);
    return r.size();
}

// The button event that stops the hot icon swap from recursing.
class LinkHover : public QObject {
public:
    // The button is made the parent, so the filter is destroyed together with the button it
    // watches.
    LinkHover(QCommandLinkButton* button, QIcon normal, QIcon hot)
        : QObject(button), m_normal(std::move(normal)), m_hot(std::move(hot)) {}
    // Swaps the icon as the pointer enters or leaves. It returns false on every path, so the
    // button still handles the events itself.
    bool eventFilter(QObject* o, QEvent* e) override {
        // Events still come while the button is destroyed, when it is no
        // command link any more: no cast that assumes one.
        auto* b = qobject_cast<QCommandLinkButton*>(o);
        if (!b) return false;
        if (e->type() == QEvent::Enter) b->setIcon(m_hot);
        if (e->type() == QEvent::Leave) b->setIcon(m_normal);
        return false;
    }

private:
    QIcon m_normal, m_hot;
};

}  // namespace

// Only the table of common buttons is set up here; the controls are created by Layout, once a
// config is known.
CXTaskDialog::CXTaskDialog(QWidget* parent) : QDialog(parent) {
    // The order of this table is the left-to-right order on screen, whatever order the flags were
    // combined in: Cancel | OK still shows OK first.
    m_CommonButtons = {{{TString("OK"), TDCBF_OK_BUTTON, IDOK},
                        {TString("&Yes"), TDCBF_YES_BUTTON, IDYES},
                        {TString("&No"), TDCBF_NO_BUTTON, IDNO},
                        {TString("&Retry"), TDCBF_RETRY_BUTTON, IDRETRY},
                        {TString("Cancel"), TDCBF_CANCEL_BUTTON, IDCANCEL},
                        {TString("&Close"), TDCBF_CLOSE_BUTTON, IDCLOSE}}};
    // Show reads the results from this object after exec returns, so closing must not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

CXTaskDialog::~CXTaskDialog() = default;

// Collects the 16 and 32 pixel versions into one icon. A missing size is skipped, and with neither
// found the icon is null, which Layout takes as "no icon".
QIcon CXTaskDialog::StockIcon(int resourceId) {
    EnsureAdminResources();
    QIcon icon;
    for (int size : {16, 32}) {
        QPixmap pm(QStringLiteral(":/kit/icons/%1-%2.png").arg(resourceId).arg(size));
        if (!pm.isNull()) icon.addPixmap(pm);
    }
    return icon;
}

// Gives the text as the reader sees it, for measuring. 'See <A HREF="x">here</A>.' becomes "See
// here."; the match is exact, so lower-case tags stay as text.
TString CXTaskDialog::RemoveLinkMarkup(const TString& text) {
    std::u16string s = text.ToU16();
    size_t pos;
    while ((pos = s.find(u"</A>")) != std::u16string::npos) s.erase(pos, 4);
    // Each round removes one opening tag. A tag without its closing > ends the loop, as it could
    // never be removed and would be found again forever.
    while (true) {
        size_t start = s.find(u"<A HREF=");
        if (start == std::u16string::npos) break;
        size_t end = s.find(u'>', start + 8);
        if (end == std::u16string::npos) break;
        s.erase(start, end - start + 1);
    }
    return TString(s);
}

// Walks the text from link to link, copying what lies between them in escaped form. Unlike
// RemoveLinkMarkup it needs the whole form, opening and closing tag, before it makes a link.
QString CXTaskDialog::LinkMarkupToHtml(const TString& text) {
    // Only "<A HREF=target>label</A>" becomes a link; everything else is
    // escaped, so texts from servers or files cannot add markup.
    QString in = Q(text);
    QString out;
    int i = 0;
    while (i < in.size()) {
        int start = in.indexOf(QStringLiteral("<A HREF="), i);
        if (start < 0) break;
        // 8 is the length of "<A HREF=", so the search begins at the first character of the
        // target.
        int close = in.indexOf(QLatin1Char('>'), start + 8);
        int endTag = close < 0 ? -1 : in.indexOf(QStringLiteral("</A>"), close + 1);
        // An incomplete link ends the search; everything from i on is then escaped as ordinary
        // text below.
        if (close < 0 || endTag < 0) break;
        QString target = in.mid(start + 8, close - start - 8);
        // Matching quotes around the target are dropped, single or double; a target with a quote
        // on one side only is kept as it is.
        if (target.size() >= 2 && (target.front() == QLatin1Char('"') || target.front() == QLatin1Char('\'')) &&
            target.back() == target.front())
            target = target.mid(1, target.size() - 2);
        out += in.mid(i, start - i).toHtmlEscaped();
        out += QStringLiteral("<a href=\"") + target.toHtmlEscaped() + QStringLiteral("\">") +
               in.mid(close + 1, endTag - close - 1).toHtmlEscaped() + QStringLiteral("</a>");
        i = endTag + 4;
    }
    out += in.mid(i).toHtmlEscaped();
    // Done after the escaping, since the <br> would otherwise be escaped as well. Rich text would
    // show a bare line break as a space.
    out.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return out;
}

QWidget* CXTaskDialog::Control(int id) const { return GetDlgItem(this, id); }

// Passes a notification to the callback with this dialog as the window. Without a callback the
// answer is S_OK, so a click is never held back.
HRESULT CXTaskDialog::Notify(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (!m_config || !m_config->pfCallback) return S_OK;
    return m_config->pfCallback(this, msg, wParam, lParam, m_config->lpCallbackData);
}

// Resolves an icon value in order: a QIcon if the flag says so, a TD_ value, then one of the kit's
// ids. value and handle come from a union and hold the same bits, so only the one chosen by
// useHandle may be used.
QIcon CXTaskDialog::LoadIcon(const char16_t* value, bool useHandle, const QIcon* handle, bool large, bool* failed) {
    if (useHandle) {
        if (!handle) return QIcon();
        // The icon is copied, so the dialog does not go back to the caller's QIcon later.
        return *handle;
    }
    uintptr_t v = reinterpret_cast<uintptr_t>(value);
    if (v == 0) return QIcon();
    if (int stock = StockIdFor(v)) return StockIcon(stock);
    if (v <= 0xFFFF && v >= 22500 && v <= 22505) return StockIcon(static_cast<int>(v));
    // Other ids would come from the config's module; there are none here.
    if (failed && large && m_config->hInstance) *failed = true;
    return QIcon();
}

// Loads everything that does not depend on sizes. Layout needs the results, as it measures these
// texts and leaves room for the icons; false makes Show give up before any control exists.
bool CXTaskDialog::Prepare() {
    const TASKDIALOGCONFIG& c = *m_config;
    m_title = LoadText(c.pszWindowTitle);
    // Without a title the window shows the file name of the running program.
    if (m_title.IsEmpty()) m_title = T(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    m_mainInstruction = LoadText(c.pszMainInstruction);
    m_content = LoadText(c.pszContent);
    m_expandedInfo = LoadText(c.pszExpandedInformation);
    m_expandedControlText = LoadText(c.pszExpandedControlText);
    // The default captions go through translation here, because Layout measures both of them for
    // the width of the details button.
    if (m_expandedControlText.IsEmpty()) m_expandedControlText = Localization::TranslateText(TString("Hide &details <<"));
    m_collapsedControlText = LoadText(c.pszCollapsedControlText);
    if (m_collapsedControlText.IsEmpty()) m_collapsedControlText = Localization::TranslateText(TString("See &details >>"));
    m_verificationText = LoadText(c.pszVerificationText);
    m_footer = LoadText(c.pszFooter);
    bool links = c.dwFlags & TDF_ENABLE_HYPERLINKS;
    // Two forms are kept of each text that may hold links: the original, from which the HTML is
    // made, and the plain form used for measuring. Web pages are reduced to text only when links
    // are off.
    m_contentPlain = links ? RemoveLinkMarkup(m_content) : PageToText(m_content);
    m_expandedPlain = links ? RemoveLinkMarkup(m_expandedInfo) : m_expandedInfo;
    m_footerPlain = links ? RemoveLinkMarkup(m_footer) : m_footer;
    bool failed = false;
    m_mainIcon = LoadIcon(c.pszMainIcon, c.dwFlags & TDF_USE_HICON_MAIN, c.hMainIcon, true, &failed);
    if (failed) return false;
    m_footerIcon = LoadIcon(c.pszFooterIcon, c.dwFlags & TDF_USE_HICON_FOOTER, c.hFooterIcon, false, nullptr);
    return true;
}

// Creates one label at a fixed place. The link argument chooses between the HTML form of text and
// the unformatted plain; the rectangle must have been measured from plain in the same font.
QWidget* CXTaskDialog::AddText(int id, const TString& text, const TString& plain, bool link, const QFont& font,
                               const QRect& r, bool wrap) {
    auto* label = new QLabel(this);
    SetControlId(label, id);
    label->setFont(font);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (link) {
        label->setTextFormat(Qt::RichText);
        label->setText(LinkMarkupToHtml(text));
        // The link is not opened by Qt; the callback is told and decides.
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        connect(label, &QLabel::linkActivated, this, [this](const QString& url) {
            // The callback gets a pointer into this local string, valid only during the call; it
            // has to copy the target to keep it.
            std::u16string target = T(url).ToU16();
            Notify(TDN_HYPERLINK_CLICKED, 0, reinterpret_cast<intptr_t>(target.c_str()));
        });
    } else {
        // Set explicitly, because QLabel otherwise guesses the format and could render a text from
        // elsewhere as HTML.
        label->setTextFormat(Qt::PlainText);
        label->setText(Q(plain));
    }
    label->setGeometry(r);
    return label;
}

// Works in two passes: first all widths are settled, then the controls are created from top to
// bottom. A running y position, d in the content and j in the bands, says where the next one goes.
// With a 30 pixel main instruction d becomes 45, and a 40 pixel content then sits at 50 and moves
// d to 95.
bool CXTaskDialog::Layout() {
    const TASKDIALOGCONFIG& c = *m_config;
    const uint32_t flags = c.dwFlags;
    const bool links = flags & TDF_ENABLE_HYPERLINKS;
    const bool noLinkIcon = flags & TDF_USE_COMMAND_LINKS_NO_ICON;

    // Fonts: the message font, and 1.5 times its height for the main instruction.
    m_normalFont = QApplication::font("QMessageBox");
    m_mainFont = m_normalFont;
    if (m_mainFont.pixelSize() > 0)
        m_mainFont.setPixelSize(static_cast<int>(m_mainFont.pixelSize() * 1.5));
    else
        m_mainFont.setPointSizeF(m_mainFont.pointSizeF() * 1.5);
    QFontMetrics fm(m_normalFont);
    // Dialog base units of the font (the average letter width and the height).
    const int baseX = std::max(1, (fm.horizontalAdvance(QStringLiteral(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2);

    // Custom buttons: plain ones and command links.
    std::vector<const TASKDIALOG_BUTTON*> plain, commandLinks;
    const bool useLinks = flags & TDF_USE_COMMAND_LINKS;
    for (uint32_t i = 0; i < c.cButtons && c.pButtons; ++i) {
        const TASKDIALOG_BUTTON* b = &c.pButtons[i];
        // Only texts with a line break become links; the others stay plain buttons even when
        // command links are asked for.
        if (useLinks && HasLineBreak(b->pszButtonText))
            commandLinks.push_back(b);
        else
            plain.push_back(b);
    }
    m_commonIds.clear();
    for (const CommonButton& b : m_CommonButtons)
        if (c.dwCommonButtons & b.flag) m_commonIds.push_back(b.id);
    bool forcedOk = false;
    int n = static_cast<int>(m_commonIds.size() + plain.size());
    if (n == 0 && commandLinks.empty()) {
        forcedOk = true;  // no button at all: an OK button is shown anyway
        m_commonIds.push_back(IDOK);
        n = 1;
    }

    // Initial width and wrap width.
    int w0;
    if (m_Width != 0) {
        w0 = m_Width * baseX / 8;
    } else {
        QScreen* screen = c.hwndParent ? c.hwndParent->screen() : QGuiApplication::primaryScreen();
        int sw = screen ? screen->availableGeometry().width() : 1024;
        // The first guess is half the screen plus 80 pixels: 1040 on a screen 1920 wide.
        w0 = sw / 2 + 80;
    }
    const bool hasMainIcon = !m_mainIcon.isNull();
    // g is the wrapping width for measuring. 52 is the icon column (10 + 32 + 10) and 20 the two
    // plain margins with 10 on each side.
    int g = w0 - (hasMainIcon ? 52 : 20);

    // Buttons share the widest caption.
    auto captionOf = [&](int id) -> TString {
        for (const CommonButton& b : m_CommonButtons)
            if (b.id == id) return b.caption;
        return TString("OK");
    };
    // The smallest button size; measureButton only ever raises it, and all buttons of the band use
    // the final values.
    int bw = 85, bh = 27;
    auto measureButton = [&](const TString& text) {
        QSize s = Measure(m_normalFont, text, 10000, false, true);
        bw = std::max(bw, s.width() + 32);
        bh = std::max(bh, s.height() + 10);
    };
    for (int id : m_commonIds) measureButton(captionOf(id));
    for (auto* b : plain) measureButton(TString(b->pszButtonText));
    int detailsWidth = 85;
    // Both captions are measured, so the button need not change its width when it is toggled.
    for (const TString& t : {m_collapsedControlText, m_expandedControlText})
        detailsWidth = std::max(detailsWidth, Measure(m_normalFont, t, 10000, false, true).width() + 32);
    // Ids for the dialog's own controls start above the highest id in use. A clash would make
    // Control return the wrong widget and OnCommand take one control for another. With OK, Cancel
    // and a custom button 101 the first free id is 102.
    int nextId = 1;
    for (int id : m_commonIds) nextId = std::max(nextId, id + 1);
    for (uint32_t i = 0; i < c.cButtons && c.pButtons; ++i) nextId = std::max(nextId, c.pButtons[i].nButtonID + 1);
    for (uint32_t i = 0; i < c.cRadioButtons && c.pRadioButtons; ++i)
        nextId = std::max(nextId, c.pRadioButtons[i].nButtonID + 1);
    if (forcedOk) nextId = std::max(nextId, 2);

    // The width of all band buttons with gaps of 8: two buttons of 85 give 2 * 93 - 8 = 178. If
    // they need more than g, the texts may use that width too.
    const int row = n * (bw + 8) - 8;
    if (row > g) g = n * (bw + 8) + 12;

    // The text column's width.
    int cw = 0;
    // Each text is wrapped at g and the widest result becomes the column, so short texts give a
    // narrow dialog.
    cw = std::max(cw, Measure(m_mainFont, m_mainInstruction, g, true, false).width());
    for (const TString* t : {&m_contentPlain, &m_expandedPlain, &m_footerPlain})
        cw = std::max(cw, Measure(m_normalFont, *t, g, true, false).width());
    cw = std::max(cw, Measure(m_normalFont, m_verificationText, g, true, true).width());
    for (auto* b : commandLinks) {
        TString text(b->pszButtonText);
        int br = text.Find(TString("\n"));
        TString label = br >= 0 ? text.Mid(0, br) : text;
        TString note = br >= 0 ? text.Mid(br + 1) : TString();
        // Room for the arrow and the margins of a command link; without the arrow 26 pixels less
        // are needed.
        cw = std::max(cw, Measure(m_mainFont, label, 10000, false, true).width() + (noLinkIcon ? 20 : 46));
        if (!note.IsEmpty()) cw = std::max(cw, Measure(m_normalFont, note, g, true, false).width() + (noLinkIcon ? 21 : 47));
    }
    // One spare pixel, so that rounding does not wrap a line that just fitted.
    cw += 1;
    if (c.cxWidth != 0) cw = static_cast<int>(c.cxWidth) * baseX / 8;

    const int x = hasMainIcon ? 52 : 10;
    // The window manager's title bar shows the whole title (a width the
    // caller set is kept as set).
    if (c.cxWidth == 0) cw = std::max(cw, TitleFitWidth(Q(m_title)) - x - 10);
    const int right = x + cw;
    // The button row can be wider than the text column, also when the caller set the column's
    // width; 10 pixels stay free on either side.
    const int width = std::max(right + 10, row + 20);

    setWindowTitle(Q(m_title));
    // CustomizeWindowHint takes away the default title-bar buttons. The close button comes back
    // only if the dialog may be cancelled, in line with the test in OnCommand.
    Qt::WindowFlags wf = Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint;
    const bool cancellable = (flags & TDF_ALLOW_DIALOG_CANCELLATION) || (c.dwCommonButtons & TDCBF_CANCEL_BUTTON);
    if (cancellable) wf |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (flags & TDF_CAN_BE_MINIMIZED) wf |= Qt::WindowMinimizeButtonHint;
    // Changing the flags hides a window that is already visible, so this has to come before the
    // dialog is shown.
    setWindowFlags(wf);
    if (flags & TDF_RTL_LAYOUT) setLayoutDirection(Qt::RightToLeft);

    auto takeId = [&] { return nextId++; };
    auto markDefault = [&](QAbstractButton* b, int id) {
        // Without a requested default the first button created wins and later ones find
        // m_defaultButtonId already set. A requested id is taken whenever its button comes along.
        if ((c.nDefaultButton == 0 && m_defaultButtonId < 0) || c.nDefaultButton == id) m_defaultButtonId = id;
        (void)b;
    };
    auto makeButton = [&](int id, const TString& text) {
        auto* b = new QPushButton(Q(text), this);
        SetControlId(b, id);
        // In a dialog Qt would otherwise make each button the default as it gets the focus; here
        // the default is set once, in Initialise.
        b->setAutoDefault(false);
        b->setFont(m_normalFont);
        connect(b, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        markDefault(b, id);
        return b;
    };

    int d = 5;
    if (hasMainIcon) {
        m_mainIconId = takeId();
        m_mainIconLabel = new QLabel(this);
        SetControlId(m_mainIconLabel, m_mainIconId);
        m_mainIconLabel->setPixmap(m_mainIcon.pixmap(32, 32));
        m_mainIconLabel->setGeometry(10, 14, 32, 32);
    }
    if (!m_mainInstruction.IsEmpty()) {
        m_mainInstructionId = takeId();
        // The height is measured at the final width cw, not at g: a narrower column may need more
        // lines.
        int h = Measure(m_mainFont, m_mainInstruction, cw, true, false).height() + 1;
        QWidget* w = AddText(m_mainInstructionId, m_mainInstruction, m_mainInstruction, false, m_mainFont,
                             QRect(x, 10, cw, h), true);
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, kMainInstructionText);
        w->setPalette(p);
        d = 10 + h + 5;
    }
    if (!m_content.IsEmpty()) {
        m_contentId = takeId();
        int h = Measure(m_normalFont, m_contentPlain, cw, true, false).height() + 1;
        // A long text (a whole reply) scrolls in a box of at most a third of
        // the screen, so that the buttons stay on it.
        QScreen* screen = c.hwndParent ? c.hwndParent->screen() : QGuiApplication::primaryScreen();
        // The limit is never below eight lines. On a screen with 1080 usable pixels it is 360.
        const int cap = std::max(8 * fm.height(), (screen ? screen->availableGeometry().height() : 768) / 3);
        if (h > cap) {
            auto* scroll = new QScrollArea(this);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // The always visible scroll bar takes its width from the text, so the height is
            // measured again: the narrower text may wrap into more lines.
            const int inner = std::max(40, cw - scroll->verticalScrollBar()->sizeHint().width() - 2);
            const int full = Measure(m_normalFont, m_contentPlain, inner, true, false).height() + 1;
            QWidget* label =
                AddText(m_contentId, m_content, m_contentPlain, links, m_normalFont, QRect(0, 0, inner, full), true);
            label->setAutoFillBackground(false);
            // The scroll area becomes the label's parent and owner here, though AddText created it
            // as a child of the dialog.
            scroll->setWidget(label);
            scroll->setWidgetResizable(false);
            scroll->viewport()->setAutoFillBackground(false);
            // A QScrollArea turns on background filling for the widget it is given, so the palette
            // has to carry the white of the content area, or a grey box would show.
            QPalette palette = scroll->palette();
            palette.setColor(QPalette::Window, kContentBackground);
            palette.setColor(QPalette::Base, kContentBackground);
            scroll->setPalette(palette);
            scroll->setGeometry(x, d + 5, cw, cap);
            h = cap;
        } else {
            AddText(m_contentId, m_content, m_contentPlain, links, m_normalFont, QRect(x, d + 5, cw, h), true);
        }
        d = d + 5 + h + 5;
    }
    if (m_EditFields) {
        for (CTaskDialogEditField& f : *m_EditFields) {
            // Every field takes three consecutive ids, for label, edit and button, even when it
            // has no button. OnCommand recognises the field by that range.
            f.controlId = takeId();
            int editId = takeId();
            int buttonId = takeId();
            int h = Measure(m_normalFont, f.label, cw, true, false).height();
            auto* label = static_cast<QLabel*>(
                AddText(f.controlId, f.label, f.label, false, m_normalFont, QRect(x, d + 5, cw, h + 1), true));
            f.labelControl = label;
            int v = d + 5 + h + 1 + 5;
            int editRight = right;
            if (!f.buttonCaption.IsEmpty()) {
                int bwid = std::max(Measure(m_normalFont, f.buttonCaption, 10000, false, true).width(), 16) + 10;
                auto* b = new QPushButton(Q(f.buttonCaption), this);
                SetControlId(b, buttonId);
                b->setAutoDefault(false);
                b->setGeometry(right - bwid, v + 5, bwid, 25);
                connect(b, &QPushButton::clicked, this, [this, buttonId] { OnCommand(buttonId); });
                // The edit ends 5 pixels before its button; without a button it reaches to the
                // right edge.
                editRight = right - bwid - 5;
            }
            auto* edit = new QLineEdit(this);
            SetControlId(edit, editId);
            edit->setFont(m_normalFont);
            if (f.editStyle & ES_PASSWORD) edit->setEchoMode(QLineEdit::Password);
            // Only the starting text is copied here; OnCommand writes the edited text back to the
            // target.
            if (f.target) edit->setText(Q(*f.target));
            edit->setGeometry(x, v + 5, editRight - x, 25);
            label->setBuddy(edit);
            f.editControl = edit;
            // With d at 45 and a label of 15 pixels, v is 71, the edit stands at 76 and the next
            // element counts from 106.
            d = v + 35;
        }
    }
    const bool footerArea = flags & TDF_EXPAND_FOOTER_AREA;
    m_expanded = false;
    bool startExpanded = flags & TDF_EXPANDED_BY_DEFAULT;
    // Without any details text the dialog counts as collapsed, whatever the flag says.
    m_expanded = startExpanded && !m_expandedPlain.IsEmpty();
    if (!m_expandedPlain.IsEmpty() && !footerArea) {
        // The label is created and placed even when collapsed, but takes no room then.
        // ToggleDetails later only shifts what lies below it by its height plus 10.
        m_expandedId = takeId();
        int h = Measure(m_normalFont, m_expandedPlain, cw, true, false).height() + 1;
        QWidget* w = AddText(m_expandedId, m_expandedInfo, m_expandedPlain, links,
                             m_normalFont, QRect(x, d + 5, cw, h), true);
        w->setVisible(m_expanded);
        if (m_expanded) d = d + 5 + h + 5;
    }
    if (flags & (TDF_SHOW_PROGRESS_BAR | TDF_SHOW_MARQUEE_PROGRESS_BAR)) {
        m_progressId = takeId();
        auto* bar = new QProgressBar(this);
        SetControlId(bar, m_progressId);
        bar->setTextVisible(false);
        // Initialise turns this into the busy display when the marquee flag is set.
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setGeometry(x, d + 5, width - 10 - x, 14);
        d += 24;
    }
    m_radioIds.clear();
    // Radio buttons keep the caller's ids, which are also the values returned; id is copied per
    // round so that each lambda has its own.
    for (uint32_t i = 0; i < c.cRadioButtons && c.pRadioButtons; ++i) {
        if (i == 0) d += 5;
        const TASKDIALOG_BUTTON& rb = c.pRadioButtons[i];
        TString text = LoadText(rb.pszButtonText);
        int h = std::max(Measure(m_normalFont, text, g, true, true).height(), fm.height() + 2);
        auto* r = new QRadioButton(Q(text), this);
        SetControlId(r, rb.nButtonID);
        r->setFont(m_normalFont);
        // Qt groups auto-exclusive buttons by their parent, so all the radio buttons of this
        // dialog form one group.
        r->setAutoExclusive(true);
        r->setGeometry(x + 10, d, right - x - 10, h);
        int id = rb.nButtonID;
        connect(r, &QRadioButton::clicked, this, [this, id] { OnCommand(id); });
        m_radioIds.push_back(id);
        d += h + 5;
    }
    m_linkIds.clear();
    // An extra gap only if the caller's first custom button is a link.
    if (!commandLinks.empty() && c.pButtons && commandLinks.front() == &c.pButtons[0]) d += 5;
    const QIcon arrow = StockIcon(IDI_TD_COMMAND_LINK), arrowHot = StockIcon(IDI_TD_COMMAND_LINK_HOT);
    for (auto* b : commandLinks) {
        TString text(b->pszButtonText);
        int br = text.Find(TString("\n"));
        TString label = br >= 0 ? text.Mid(0, br) : text;
        TString note = br >= 0 ? text.Mid(br + 1) : TString();
        int mw = right - x - (noLinkIcon ? 20 : 46);
        // With a label 22 and a note 15 pixels high this gives 22 + 25 + 15 = 62; the style may
        // ask for more, which is taken further down.
        int h = note.IsEmpty() ? Measure(m_mainFont, label, 10000, false, true).height() + 20
                               : Measure(m_mainFont, label, 10000, false, true).height() + 25 +
                                     Measure(m_normalFont, note, mw, true, false).height();
        auto* link = new QCommandLinkButton(Q(label), Q(note), this);
        SetControlId(link, b->nButtonID);
        link->setAutoDefault(false);
        if (noLinkIcon) {
            link->setIcon(QIcon());
        } else {
            link->setIcon(arrow);
            link->installEventFilter(new LinkHover(link, arrow, arrowHot));
        }
        h = std::max(h, link->heightForWidth(right - x));
        link->setGeometry(x, d, right - x, h);
        int id = b->nButtonID;
        connect(link, &QCommandLinkButton::clicked, this, [this, id] { OnCommand(id); });
        markDefault(link, id);
        m_linkIds.push_back(id);
        d += h;
    }
    // The button band.
    int j = d + 5;
    // The icon ends at y 46 (14 + 32); a dialog with little text must not let the band cut through
    // it.
    if (hasMainIcon) j = std::max(j, 46 + 5);
    m_bandButton = j + 5;
    // The row is aligned to the right: with a width of 198 and a row of 178 the first button
    // starts at 10 and the second at 103.
    int bx = width - row - 10;
    m_plainCustom.clear();
    bool placed = false;
    for (auto* b : plain) {
        QPushButton* p = makeButton(b->nButtonID, TString(b->pszButtonText));
        p->setGeometry(bx, j + 15, bw, bh);
        bx += bw + 8;
        m_plainCustom.push_back(b->nButtonID);
        placed = true;
    }
    for (const CommonButton& cb : m_CommonButtons) {
        // Tested against m_commonIds and not the config's flags, because a forced OK button is
        // only in that list.
        if (std::find(m_commonIds.begin(), m_commonIds.end(), cb.id) == m_commonIds.end()) continue;
        QPushButton* p = makeButton(cb.id, cb.caption);
        p->setGeometry(bx, j + 15, bw, bh);
        bx += bw + 8;
        placed = true;
    }
    // A dialog with command links only still gets a narrow empty band.
    j = placed ? j + 15 + bh + 5 : j + 15;
    if (!m_expandedPlain.IsEmpty()) {
        m_detailsId = takeId();
        // The caption matches the starting state; ToggleDetails swaps it later.
        auto* b = new QPushButton(Q(m_expanded ? m_expandedControlText : m_collapsedControlText), this);
        SetControlId(b, m_detailsId);
        b->setAutoDefault(false);
        b->setFont(m_normalFont);
        b->setGeometry(10, j, detailsWidth, bh);
        int id = m_detailsId;
        connect(b, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        j += bh + 5;
    }
    if (!m_verificationText.IsEmpty()) {
        m_verificationId = takeId();
        int h = std::max(Measure(m_normalFont, m_verificationText, g, true, true).height(), fm.height() + 2);
        auto* cb = new QCheckBox(Q(m_verificationText), this);
        SetControlId(cb, m_verificationId);
        cb->setFont(m_normalFont);
        cb->setGeometry(10, j, right - 10, h);
        int id = m_verificationId;
        connect(cb, &QCheckBox::clicked, this, [this, id] { OnCommand(id); });
        j += h + 5;
    }
    // -1 means "no such line" to paintEvent and ToggleDetails.
    m_bandFooter = -1;
    m_bandFooter2 = -1;
    if (!m_footerIcon.isNull() || !m_footer.IsEmpty()) {
        m_bandFooter = j + 5;
        int f = j + 15;
        int h = Measure(m_normalFont, m_footerPlain, cw, true, false).height() + 1;
        int tx = 10;
        if (!m_footerIcon.isNull()) {
            m_footerIconId = takeId();
            // A taller text has the icon centred beside it: with h at 40 it is moved down by 12
            // pixels. Up to 16 pixels both start at the same height.
            int y = h <= 16 ? f : f + (h - 16) / 2;
            m_footerIconLabel = new QLabel(this);
            SetControlId(m_footerIconLabel, m_footerIconId);
            m_footerIconLabel->setPixmap(m_footerIcon.pixmap(16, 16));
            m_footerIconLabel->setGeometry(10, y, 16, 16);
            j = std::max(y + 21, f);
            // 10 margin + 16 icon + 5 gap; without an icon the footer text starts at the margin.
            tx = 31;
        }
        if (!m_footer.IsEmpty()) {
            m_footerId = takeId();
            AddText(m_footerId, m_footer, m_footerPlain, links, m_normalFont, QRect(tx, f, right - tx, h), true);
            j = f + h + 5;
        }
    }
    if (!m_expandedPlain.IsEmpty() && footerArea) {
        m_expandedId = takeId();
        int h = Measure(m_normalFont, m_expandedPlain, cw, true, false).height() + 1;
        QWidget* w = AddText(m_expandedId, m_expandedInfo, m_expandedPlain, links, m_normalFont,
                             QRect(10, j + 15, right - 10, h), true);
        w->setVisible(m_expanded);
        if (m_expanded) {
            // The details in the footer area get their own separator. It is the first line if
            // there is no footer above it, otherwise the second.
            if (m_bandFooter < 0)
                m_bandFooter = j + 5;
            else
                m_bandFooter2 = j + 5;
            j = j + 15 + h + 5;
        }
    }
    m_targetButton = m_bandButton;
    m_targetFooter = m_bandFooter;
    m_targetFooter2 = m_bandFooter2;
    // The window ends at j + 5, the same place where a further footer band would begin.
    // ToggleDetails uses this when it takes the old height as the new line.
    resize(width, j + 5);
    return true;
}

// Applies the starting state to the controls made by Layout. TDN_DIALOG_CONSTRUCTED goes out
// before that and TDN_CREATED after it, so check marks the callback sets in the first can be
// replaced by the defaults.
void CXTaskDialog::Initialise() {
    const TASKDIALOGCONFIG& c = *m_config;
    Notify(TDN_DIALOG_CONSTRUCTED);
    // Over the owner (the flag), else centred on the screen of the owner.
    QWidget* owner = c.hwndParent;
    QRect area = owner && (c.dwFlags & TDF_POSITION_RELATIVE_TO_WINDOW)
                     ? owner->window()->frameGeometry()
                     : (owner && owner->screen() ? owner->screen()->availableGeometry()
                                                 : (QGuiApplication::primaryScreen()
                                                        ? QGuiApplication::primaryScreen()->availableGeometry()
                                                        : QRect(0, 0, 1024, 768)));
    // Centres by the size set in Layout: 400 by 200 on a 1920 by 1080 area gives (759, 439).
    move(area.center() - QPoint(width() / 2, height() / 2));
    // setChecked does not emit clicked, the signal connected in Layout, so defaults do not notify
    // the callback.
    if (auto* cb = qobject_cast<QCheckBox*>(Control(m_verificationId)))
        cb->setChecked(c.dwFlags & TDF_VERIFICATION_FLAG_CHECKED);
    if (auto* bar = qobject_cast<QProgressBar*>(Control(m_progressId)))
        if (c.dwFlags & TDF_SHOW_MARQUEE_PROGRESS_BAR) bar->setRange(0, 0);
    if (!(c.dwFlags & TDF_NO_DEFAULT_RADIO_BUTTON) && !m_radioIds.empty()) {
        // A default id that belongs to no radio button leaves all of them unchecked.
        int id = c.nDefaultRadioButton != 0 ? c.nDefaultRadioButton : m_radioIds.front();
        if (auto* r = qobject_cast<QRadioButton*>(Control(id))) r->setChecked(true);
    }
    if (c.dwFlags & TDF_CAN_BE_MINIMIZED) setWindowIcon(m_mainIcon);
    QWidget* focus = nullptr;
    // The first edit field takes the focus before the default button, so that the user can type at
    // once.
    if (m_EditFields && !m_EditFields->empty() && m_EditFields->front().editControl)
        focus = m_EditFields->front().editControl;
    else if (m_defaultButtonId >= 0)
        focus = Control(m_defaultButtonId);
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    if (auto* b = qobject_cast<QPushButton*>(Control(m_defaultButtonId))) b->setDefault(true);
    // TDN_TIMER is sent about every 200 milliseconds, with the time elapsed since m_tick.
    if (c.dwFlags & TDF_CALLBACK_TIMER) m_callbackTimer = startTimer(200);
    m_tick = QDateTime::currentMSecsSinceEpoch();
    // Sounds only for the TD_ warning, error and information values; the shield, the kit's own ids
    // and QIcon pointers stay silent.
    if (!m_mainIcon.isNull() && StockIdFor(reinterpret_cast<uintptr_t>(c.pszMainIcon)) != 0 &&
        StockIdFor(reinterpret_cast<uintptr_t>(c.pszMainIcon)) != IDI_TD_SHIELD && !(c.dwFlags & TDF_USE_HICON_MAIN))
        QApplication::beep();
    m_initialised = true;
    Notify(TDN_CREATED);
}

// Blocks until the dialog has ended. The config is kept as a pointer and used throughout; on an
// early return the output arguments are left as they were.
void CXTaskDialog::Show(const TASKDIALOGCONFIG* config, int* pressedId, int* radioId, bool* verification) {
    if (!config) return;
    m_config = config;
    if (!Prepare() || !Layout()) {
        Log(4, TString("CXTaskDialog::Show: the dialog could not be built"));
        return;
    }
    Initialise();
    // -1 marks "no button yet", which closeEvent also tests. Every ending through EndWith replaces
    // it.
    m_pressed = -1;
    int code = exec();
    if (m_pressed == -1 && code == kTaskDialogTimerResult) m_pressed = code;  // ended by the callback
    if (m_callbackTimer) killTimer(m_callbackTimer);
    if (m_animTimer) killTimer(m_animTimer);
    // Cleared so that the members no longer name timers that were stopped.
    m_callbackTimer = m_animTimer = 0;
    // The widgets still exist at this point, so the callback can read them one last time.
    Notify(TDN_DESTROYED);
    if (pressedId) *pressedId = m_pressed;
    if (radioId) *radioId = m_radio;
    if (verification) *verification = m_verification;
}

// m_pressed is set before done, because closeEvent lets the window close only once an answer is
// recorded.
void CXTaskDialog::EndWith(int id) {
    m_pressed = id;
    done(id);
}

QAbstractButton* CXTaskDialog::FocusedButton() const {
    return qobject_cast<QAbstractButton*>(focusWidget());
}

// The one place where an action is judged, for clicks, keys, the close box and TDM_CLICK_BUTTON
// alike. Radio buttons, details and the check box are dealt with first and return; whatever is
// left is an answer that ends the dialog, unless the callback objects.
void CXTaskDialog::OnCommand(int id) {
    const TASKDIALOGCONFIG& c = *m_config;
    if (m_EditFields) {
        for (CTaskDialogEditField& f : *m_EditFields) {
            // controlId is the label, + 1 the edit and + 2 the button. With controlId 102 the ids
            // 102 to 104 belong to the field, and only 104 has an action.
            if (f.controlId >= 0 && id >= f.controlId && id <= f.controlId + 2) {
                if (id == f.controlId + 2 && f.buttonHandler) f.buttonHandler(this, f.editControl.data());
                return;
            }
        }
        // Done before any notification, so that the callback finds the current input in the
        // targets.
        for (CTaskDialogEditField& f : *m_EditFields)
            if (f.target && f.editControl) *f.target = T(f.editControl->text());
    }
    if (std::find(m_radioIds.begin(), m_radioIds.end(), id) != m_radioIds.end()) {
        Notify(TDN_RADIO_BUTTON_CLICKED, static_cast<uintptr_t>(id));
        return;
    }
    if (id == m_detailsId && m_detailsId >= 0) {
        ToggleDetails();
        return;
    }
    if (id == m_verificationId && m_verificationId >= 0) {
        auto* cb = qobject_cast<QCheckBox*>(Control(id));
        Notify(TDN_VERIFICATION_CLICKED, cb && cb->isChecked() ? 1 : 0);
        return;
    }
    // Escape and the close box arrive here as IDCANCEL; a dialog that may not be cancelled ignores
    // them before the callback hears of it.
    if (id == IDCANCEL && !((c.dwFlags & TDF_ALLOW_DIALOG_CANCELLATION) || (c.dwCommonButtons & TDCBF_CANCEL_BUTTON)))
        return;
    // IDOK also stands for Enter. A command link with the focus, or one that is the default,
    // answers in its place.
    if (id == IDOK) {
        for (int l : m_linkIds) {
            QWidget* w = Control(l);
            if (w && (w->hasFocus() || l == m_defaultButtonId)) id = l;
        }
        if (auto* b = FocusedButton()) {
            int fid = GetControlId(b);
            // A focused common button has the last word, so an OK button holding the focus still
            // answers IDOK even when a link is the default.
            if (std::find(m_commonIds.begin(), m_commonIds.end(), fid) != m_commonIds.end()) id = fid;
        }
    }
    // The callback sees the final id and can keep the dialog open with S_FALSE; nothing of the
    // result has been stored by then.
    if (Notify(TDN_BUTTON_CLICKED, static_cast<uintptr_t>(id)) == S_FALSE) return;
    auto* cb = qobject_cast<QCheckBox*>(Control(m_verificationId));
    m_verification = cb && cb->isChecked();
    // -1 is also what the caller gets if no radio button is checked.
    m_radio = -1;
    for (int r : m_radioIds) {
        auto* rb = qobject_cast<QRadioButton*>(Control(r));
        if (rb && rb->isChecked()) {
            m_radio = r;
            break;
        }
    }
    EndWith(id);
}

// Null is accepted, since the lists in ToggleDetails contain the result of Control for elements
// this dialog may not have.
void CXTaskDialog::MoveBy(QWidget* w, int dy) {
    if (w) w->move(w->x(), w->y() + dy);
}

void CXTaskDialog::ResizeBy(int dy) { resize(width(), height() + dy); }

// Opens or closes the details by shifting the finished layout instead of computing it again.
// Without animation all is done here; with it the positions go into the m_target members, and
// timerEvent resizes the window and takes them over at the end.
void CXTaskDialog::ToggleDetails() {
    m_expanded = !m_expanded;
    if (auto* b = qobject_cast<QPushButton*>(Control(m_detailsId)))
        b->setText(Q(m_expanded ? m_expandedControlText : m_collapsedControlText));
    QWidget* info = Control(m_expandedId);
    const bool footerArea = m_config->dwFlags & TDF_EXPAND_FOOTER_AREA;
    std::vector<QWidget*> lower;  // what sits below the details in the content area
    for (int id : {m_detailsId, m_verificationId, m_footerIconId, m_footerId}) lower.push_back(Control(id));
    for (int id : m_commonIds) lower.push_back(Control(id));
    for (int id : m_plainCustom) lower.push_back(Control(id));
    // The details and what is below them are hidden while the window changes its size, and shown
    // again at the end in timerEvent.
    if (m_Animate && info) {
        info->hide();
        if (!footerArea)
            for (QWidget* w : lower)
                if (w) w->hide();
    }
    if (!footerArea && info) {
        // The same 5 + h + 5 that Layout adds for open details. A label of 60 pixels gives 70, or
        // -70 when closing; both places have to use the same margins.
        int a = info->height() + 10;
        if (!m_expanded) a = -a;
        m_animAmount = a;
        // Links, radio buttons and the progress bar lie between the details and the band, so they
        // move right away in both modes.
        std::vector<QWidget*> upper;
        for (int id : m_linkIds) upper.push_back(Control(id));
        for (int id : m_radioIds) upper.push_back(Control(id));
        upper.push_back(Control(m_progressId));
        for (QWidget* w : upper) MoveBy(w, a);
        if (m_Animate) {
            m_targetButton = m_bandButton + a;
            m_targetFooter = m_bandFooter >= 0 ? m_bandFooter + a : -1;
            m_targetFooter2 = m_bandFooter2;
            // A negative button line makes paintEvent fill the window plainly, so no band stands
            // at an outdated place during the animation.
            m_bandButton = m_bandFooter = -1;
        } else {
            for (QWidget* w : lower) MoveBy(w, a);
            info->setVisible(m_expanded);
            m_bandButton += a;
            if (m_bandFooter >= 0) m_bandFooter += a;
            ResizeBy(a);
        }
    } else if (info) {
        // In the footer: the window grows by the details and their margins.
        int a = info->height() + 20;
        if (!m_expanded) a = -a;
        m_animAmount = a;
        if (m_Animate) {
            m_targetButton = m_bandButton;
            m_targetFooter = m_bandFooter;
            m_targetFooter2 = m_expanded ? height() : -1;
        } else {
            info->setVisible(m_expanded);
            // Read before ResizeBy: the old bottom edge is where the new separator belongs.
            m_bandFooter2 = m_expanded ? height() : -1;
            ResizeBy(a);
        }
    }
    if (m_Animate && info) {
        m_animProgress = 0;
        info->setFocus();
        update();
        // One step every 25 milliseconds; an amount of 70 takes ten steps of 7, a quarter of a
        // second.
        m_animTimer = startTimer(25);
    }
    update();
    // Sent when the new state is set; with animation the window is still growing or shrinking
    // then.
    Notify(TDN_EXPANDO_BUTTON_CLICKED, m_expanded ? 1 : 0);
}

// Serves the animation and the callback timer, told apart by their ids; other timers go on to
// QDialog.
void CXTaskDialog::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_animTimer) {
        int total = std::abs(m_animAmount);
        // At least 1, or an amount below 10 would never make progress.
        int step = std::max(1, total / 10);
        m_animProgress += step;
        ResizeBy(m_expanded ? step : -step);
        if (m_animProgress >= total) {
            killTimer(m_animTimer);
            m_animTimer = 0;
            const bool footerArea = m_config->dwFlags & TDF_EXPAND_FOOTER_AREA;
            QWidget* info = Control(m_expandedId);
            std::vector<QWidget*> lower;
            for (int id : {m_detailsId, m_verificationId, m_footerIconId, m_footerId}) lower.push_back(Control(id));
            for (int id : m_commonIds) lower.push_back(Control(id));
            for (int id : m_plainCustom) lower.push_back(Control(id));
            // In the footer area the details come last, so nothing else has to move.
            if (!footerArea)
                for (QWidget* w : lower) MoveBy(w, m_animAmount);
            // From here on paintEvent draws the bands again, at the places ToggleDetails had
            // prepared.
            m_bandButton = m_targetButton;
            m_bandFooter = m_targetFooter;
            m_bandFooter2 = m_targetFooter2;
            if (info) info->setVisible(m_expanded);
            if (!footerArea) {
                for (QWidget* w : lower)
                    if (w) w->show();
                if (QWidget* p = Control(m_progressId)) p->show();
            }
            if (QWidget* d = Control(m_detailsId)) d->setFocus();
            update();
        }
        return;
    }
    if (event->timerId() == m_callbackTimer) {
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The callback gets the milliseconds since the start or since it last answered S_FALSE, so
        // it can time intervals without a clock of its own.
        if (Notify(TDN_TIMER, static_cast<uintptr_t>(now - m_tick)) == S_FALSE) m_tick = now;
        return;
    }
    QDialog::timerEvent(event);
}

// Paints the background bands behind the controls from the line positions alone. Code that changes
// one of them has to call update or resize the window for it to be seen.
void CXTaskDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    if (m_bandButton < 0) {  // no band, or animating
        p.fillRect(0, 0, w, h, kContentBackground);
        return;
    }
    p.fillRect(0, 0, w, m_bandButton, kContentBackground);
    p.fillRect(0, m_bandButton, w, 1, kSeparator);
    // The row above a footer line belongs to its separator. With the button line at 105 and the
    // footer line at 150, grey fills rows 106 to 148 and the separator is row 149.
    int bottom = m_bandFooter >= 0 ? m_bandFooter - 1 : h;
    p.fillRect(0, m_bandButton + 1, w, bottom - m_bandButton - 1, kBandBackground);
    // Draws a grey and a white row as an engraved line, then grey down to the next band or the
    // bottom of the window.
    auto footerBand = [&](int line, int next) {
        p.fillRect(0, line - 1, w, 1, kSeparator);
        p.fillRect(0, line, w, 1, Qt::white);
        int end = next >= 0 ? next - 1 : h;
        p.fillRect(0, line + 1, w, end - line - 1, kBandBackground);
    };
    if (m_bandFooter >= 0) footerBand(m_bandFooter, m_bandFooter2);
    if (m_bandFooter2 >= 0) footerBand(m_bandFooter2, -1);
}

// Escape and Enter are taken over from QDialog, which would otherwise end the dialog without
// OnCommand, and so without the callback.
void CXTaskDialog::keyPressEvent(QKeyEvent* event) {
    // Only Ctrl and Alt are tested, so Enter on the number pad, which carries a modifier of its
    // own, still counts.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        QDialog::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Escape:
            OnCommand(IDCANCEL);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // A focused push button or link answers with its own id.
            QAbstractButton* b = FocusedButton();
            int id = b ? GetControlId(b) : -1;
            // The cast includes command links, which derive from QPushButton. Radio buttons and
            // check boxes do not match, so Enter on them falls through to the OK handling.
            if (b && (qobject_cast<QPushButton*>(b) != nullptr) && id > 0) {
                // click does nothing on a disabled button, so Enter cannot reach past
                // TDM_ENABLE_BUTTON this way.
                b->click();
                return;
            }
            OnCommand(IDOK);
            return;
        }
        default:
            QDialog::keyPressEvent(event);
    }
}

// A closing window is accepted only once a result exists. Otherwise the close box becomes a cancel
// command, which the callback or the missing cancel flag can refuse.
void CXTaskDialog::closeEvent(QCloseEvent* event) {
    if (m_pressed != -1 || result() != 0) {
        event->accept();
        return;
    }
    event->ignore();
    OnCommand(IDCANCEL);
}

void CXTaskDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Show events also come when a hidden window reappears; the hook is to run once per dialog.
    if (!m_shownHookRun) {
        m_shownHookRun = true;
        if (CTaskDialog::GetShownHook()) {
            QPointer<CXTaskDialog> self(this);
            // Deferred until the event loop runs, so the hook meets a dialog that is already
            // shown. It is looked up again then, as it may have been removed in between.
            QTimer::singleShot(0, this, [self] {
                if (self && CTaskDialog::GetShownHook()) CTaskDialog::GetShownHook()(self);
            });
        }
    }
}

// Lets the callback and other code change the running dialog with the classic messages. wParam
// mostly names the element and lParam carries the value; messages without a case do nothing and
// return 0.
intptr_t CXTaskDialog::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
        case TDM_CLICK_BUTTON: {
            int id = static_cast<int>(wParam);
            // The focus goes to the button first, because OnCommand looks at the focus to decide
            // what IDOK means.
            if (QWidget* w = Control(id)) w->setFocus();
            QPointer<CXTaskDialog> self(this);
            // The click is queued and SendMessage returns at once. The callback can therefore send
            // it during a notification, even in TDN_CREATED, and it takes effect once the event
            // loop runs.
            QTimer::singleShot(0, this, [self, id] {
                if (self) self->OnCommand(id);
            });
            return 0;
        }
        case TDM_SET_MARQUEE_PROGRESS_BAR:
            if (auto* bar = qobject_cast<QProgressBar*>(Control(m_progressId))) {
                // Leaving the busy state sets 0 to 100; a different range used before has to be
                // set again by the sender.
                if (wParam)
                    bar->setRange(0, 0);
                else
                    bar->setRange(0, 100);
            }
            return static_cast<intptr_t>(wParam);
        case TDM_SET_PROGRESS_BAR_STATE:
            if (auto* bar = qobject_cast<QProgressBar*>(Control(m_progressId))) {
                static const char* const kStates[] = {"", "normal", "error", "paused"};
                // Kept as a dynamic property on the bar. Values above 3 count as normal, which
                // also keeps the index inside the table.
                bar->setProperty("progressState", QString::fromLatin1(kStates[wParam <= 3 ? wParam : 1]));
                return 1;
            }
            return 0;
        case TDM_SET_PROGRESS_BAR_RANGE:
            if (auto* bar = qobject_cast<QProgressBar*>(Control(m_progressId))) {
                // Minimum in the low and maximum in the high 16 bits, as in lParam: 0x00C80000
                // means 0 to 200. The previous range is returned in the same form.
                intptr_t old = (bar->minimum() & 0xFFFF) | ((bar->maximum() & 0xFFFF) << 16);
                bar->setRange(static_cast<int>(lParam & 0xFFFF), static_cast<int>((lParam >> 16) & 0xFFFF));
                return old;
            }
            return 0;
        case TDM_SET_PROGRESS_BAR_POS:
            if (auto* bar = qobject_cast<QProgressBar*>(Control(m_progressId))) {
                // A reset QProgressBar reports a value below its minimum, -1 for 0 to 100; the
                // sender gets 0 instead.
                intptr_t old = bar->value() < 0 ? 0 : bar->value();
                bar->setValue(static_cast<int>(wParam));
                return old;
            }
            return 0;
        case TDM_SET_ELEMENT_TEXT:
        // Changes the text only: the label keeps the rectangle from Layout, so a longer text is
        // not given more room.
        case TDM_UPDATE_ELEMENT_TEXT: {
            int id = -1;
            switch (wParam) {
                case TDE_CONTENT: id = m_contentId; break;
                case TDE_EXPANDED_INFORMATION: id = m_expandedId; break;
                case TDE_FOOTER: id = m_footerId; break;
                case TDE_MAIN_INSTRUCTION: id = m_mainInstructionId; break;
                default: break;
            }
            auto* label = qobject_cast<QLabel*>(Control(id));
            if (label && lParam) {
                TString text(reinterpret_cast<const char16_t*>(lParam));
                // The format chosen by AddText is kept, so links go on working and plain labels do
                // not start to interpret markup.
                if (label->textFormat() == Qt::RichText)
                    label->setText(LinkMarkupToHtml(text));
                else
                    label->setText(Q(text));
            }
            // The update form reports 1 in any case; the set form tells whether the element
            // exists.
            return msg == TDM_UPDATE_ELEMENT_TEXT ? 1 : (label ? 1 : 0);
        }
        case TDM_CLICK_RADIO_BUTTON:
            for (int r : m_radioIds) {
                if (auto* rb = qobject_cast<QRadioButton*>(Control(r))) {
                    if (r == static_cast<int>(wParam)) {
                        // Checked by code, so clicked is not emitted and the callback gets no
                        // TDN_RADIO_BUTTON_CLICKED.
                        rb->setChecked(true);
                        rb->setFocus();
                    }
                }
            }
            return 0;
        case TDM_ENABLE_BUTTON:
            if (QWidget* w = Control(static_cast<int>(wParam))) w->setEnabled(lParam != 0);
            return 0;
        case TDM_ENABLE_RADIO_BUTTON:
            // Only ids of radio buttons are accepted, so this message cannot disable another
            // control.
            if (std::find(m_radioIds.begin(), m_radioIds.end(), static_cast<int>(wParam)) != m_radioIds.end())
                if (QWidget* w = Control(static_cast<int>(wParam))) w->setEnabled(lParam != 0);
            return 0;
        case TDM_CLICK_VERIFICATION:
            if (auto* cb = qobject_cast<QCheckBox*>(Control(m_verificationId))) {
                // As with the radio buttons, no TDN_VERIFICATION_CLICKED follows from this.
                cb->setChecked(wParam != 0);
                if (lParam) cb->setFocus();
            }
            return 0;
        case TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE:
            if (auto* b = qobject_cast<QAbstractButton*>(Control(static_cast<int>(wParam)))) {
                if (lParam)
                    b->setIcon(StockIcon(IDI_TD_SHIELD));
                else if (m_config->dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON || !qobject_cast<QCommandLinkButton*>(b))
                    b->setIcon(QIcon());
                else
                    b->setIcon(StockIcon(IDI_TD_COMMAND_LINK));
            }
            return 0;
        case TDM_UPDATE_ICON: {
            bool footer = wParam == TDIE_ICON_FOOTER;
            bool useHandle = m_config->dwFlags & (footer ? TDF_USE_HICON_FOOTER : TDF_USE_HICON_MAIN);
            // lParam is read as a QIcon or as an id, depending on the flag in the config. A null
            // lParam is always treated as an id and gives an empty icon.
            QIcon icon = LoadIcon(reinterpret_cast<const char16_t*>(lParam), useHandle && lParam,
                                  reinterpret_cast<const QIcon*>(lParam), !footer, nullptr);
            QLabel* label = footer ? m_footerIconLabel.data() : m_mainIconLabel.data();
            if (footer) m_footerIcon = icon; else m_mainIcon = icon;
            // A label exists only if Layout found an icon; otherwise the new one is stored, but no
            // label is created for it. An empty icon clears the picture.
            if (label) label->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(footer ? 16 : 32, footer ? 16 : 32));
            if (!footer && (m_config->dwFlags & TDF_CAN_BE_MINIMIZED)) setWindowIcon(icon);
            update();
            return 0;
        }
        default:
            return 0;  // TDM_NAVIGATE_PAGE, TDM_SET_PROGRESS_BAR_MARQUEE
    }
}

}  // namespace plib
