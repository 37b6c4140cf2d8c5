// The help window: both pages load with their pictures, links inside a page and Back, one help window at a time.
#include "ScriptsFixture.h"
#include "VHelp.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Every picture of the page as the browser resolved it; empty images count as missing.
QStringList Missing_Pictures(QTextBrowser* browser, int& pictures)
{
    // Collects the names of image fragments whose resource the browser can't load, and counts
    // every image fragment through pictures; the count is reset to zero first, so the caller's
    // starting value doesn't matter.
    QStringList    missing;
    QTextDocument* document = browser->document();
    pictures = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    {
        for (auto it = block.begin(); !it.atEnd(); ++it)
        {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
            {
                continue;
            }
            pictures++;
            const QString name = format.toImageFormat().name();
            // Image names are relative to the page, so each one is resolved against the browser's
            // current source before it is loaded.
            const QUrl    url = browser->source().resolved(QUrl(name));
            const QVariant image = browser->loadResource(QTextDocument::ImageResource, url);
            // A null variant and an empty byte array both count as missing; any other result
            // counts as a loaded picture.
            if (image.isNull() || (image.type() == QVariant::ByteArray && image.toByteArray().isEmpty()))
            {
                missing << name;
            }
        }
    }
    return missing;
}

TEST(Help, PagesLoadWithTheirPictures)
{
    struct Case
    {
        const char* url;
        const char* phrase;
        int         pictures;
        const char* screenshot;
    };
    // Each page is checked for a phrase from its own text and for its exact number of pictures:
    // none on the scripting page, two on the search page.
    const Case cases[] = {
        {CHelpDlg::SCRIPTING, "K3_Telemetry_Push_Sample", 0, "DravikHelpScripting.png"},
        {CHelpDlg::SEARCH, "Value1", 2, "DravikHelpSearch.png"},
    };
    for (const Case& c : cases)
    {
        // The dialog must already be visible after construction, since show is never called here.
        CHelpDlg help(QString::fromLatin1(c.url), nullptr, Qt::Window);
        EXPECT_TRUE(help.isVisible());
        EXPECT_EQ(help.windowTitle(), QStringLiteral("Help"));
        EXPECT_TRUE(help.Browser()->isReadOnly());
        EXPECT_TRUE(help.Browser()->toPlainText().contains(QString::fromLatin1(c.phrase))) << c.url;
        int pictures = 0;
        EXPECT_TRUE(Missing_Pictures(help.Browser(), pictures).isEmpty()) << c.url;
        EXPECT_EQ(pictures, c.pictures) << c.url;
        help.resize(800, 600);
        // A fixed 800 by 600 size keeps the saved screenshots comparable; the file goes to the
        // working directory.
        EXPECT_TRUE(help.grab().save(QString::fromLatin1(c.screenshot)));
    }
}

TEST(Help, OutsideLinksGoOnlyToTheLanguageSite)
{
    for (const char* url : {CHelpDlg::SCRIPTING, CHelpDlg::SEARCH})
    {
        CHelpDlg          help(QString::fromLatin1(url), nullptr, Qt::Window);
        const QString     html = help.Browser()->toHtml();
        QRegExp           link(QStringLiteral("href=\"([^\"#][^\"]*)\""));
        // Each search resumes after the end of the previous match, and indexIn gives -1 when no
        // link is left, which ends the loop.
        for (int at = link.indexIn(html); at >= 0; at = link.indexIn(html, at + link.matchedLength()))
        {
            EXPECT_TRUE(link.cap(1).startsWith(QStringLiteral("https://www.lua.org/"))) << link.cap(1).toStdString();
        }
    }
}

TEST(Help, BackReturnsAfterAnInternalLink)
{
    CHelpDlg      help(QString::fromLatin1(CHelpDlg::SEARCH), nullptr, Qt::Window);
    QTextBrowser* browser = help.Browser();
    const QUrl    start = browser->source();
    // Back with no history does nothing.
    help.findChild<QPushButton*>(QStringLiteral("m_pBtn_Back"))->click();
    EXPECT_EQ(browser->source(), start);

    // The keyboard reaches the first link of the contents ("How to search") and follows it.
    QTest::keyClick(browser, Qt::Key_Tab);
    // The first Tab moves focus to the first link, which the browser shows as selected text.
    EXPECT_EQ(browser->textCursor().selectedText(), QStringLiteral("How to search"));
    QTest::keyClick(browser, Qt::Key_Return);
    // Following an internal link changes only the fragment of the source, here to the anchor
    // "steps".
    EXPECT_EQ(browser->source().fragment(), QStringLiteral("steps"));
    EXPECT_TRUE(browser->isBackwardAvailable());
    help.findChild<QPushButton*>(QStringLiteral("m_pBtn_Back"))->click();
    EXPECT_EQ(browser->source(), start);
}

// Stands in for the system's browser.
class CUrlCatcher : public QObject
{
    Q_OBJECT

public slots:
    // Records each URL instead of opening it; QDesktopServices calls it by the name "Open", so it
    // has to stay a slot with that name.
    void Open(const QUrl& url) { m_cUrls << url; }

public:
    QList<QUrl> m_cUrls;
};

TEST(Help, OutsideLinkOpensTheSystemBrowserAndKeepsThePage)
{
    CUrlCatcher catcher;
    // Every https URL goes to the catcher until the handler is unset right after the click, so
    // later tests see the normal handler again.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
    CHelpDlg      help(QString::fromLatin1(CHelpDlg::SCRIPTING), nullptr, Qt::Window);
    QTextBrowser* browser = help.Browser();
    const QUrl    start = browser->source();
    // Tabs through the links until "Programming in Lua" is selected; the limit of 100 presses ends
    // the loop if it never is, and the ASSERT below then stops the test.
    for (int i = 0; i < 100 && browser->textCursor().selectedText() != QStringLiteral("Programming in Lua"); i++)
    {
        QTest::keyClick(browser, Qt::Key_Tab);
    }
    ASSERT_EQ(browser->textCursor().selectedText(), QStringLiteral("Programming in Lua"));
    QTest::keyClick(browser, Qt::Key_Return);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(catcher.m_cUrls, QList<QUrl>({QUrl(QStringLiteral("https://www.lua.org/pil/contents.html"))}));
    // The outside link reaches only the handler; the page itself stays where it was.
    EXPECT_EQ(browser->source(), start);
}

TEST(Help, ASecondHelpReplacesTheFirst)
{
    QWidget   viewer;
    // With no previous dialog, Replace only creates one as a child of viewer.
    CHelpDlg* help = CHelpDlg::Replace(nullptr, QString::fromLatin1(CHelpDlg::SEARCH), &viewer);
    QPointer<CHelpDlg> first(help);
    // Replacing hands over the old dialog; the null QPointer shows it was deleted, not merely
    // hidden.
    help = CHelpDlg::Replace(help, QString::fromLatin1(CHelpDlg::SCRIPTING), &viewer);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(viewer.findChildren<CHelpDlg*>().size(), 1);
    EXPECT_EQ(help->Browser()->source(), QUrl(QString::fromLatin1(CHelpDlg::SCRIPTING)));
    EXPECT_TRUE(help->isWindow());
    // The replacement must be its own top-level window with a native window handle.
    EXPECT_TRUE(help->testAttribute(Qt::WA_NativeWindow));
}
} // namespace

#include "HelpTest.moc"
