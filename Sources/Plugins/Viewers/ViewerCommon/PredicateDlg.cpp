// Expression history and its pop-up list.
#include "PredicateDlg.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include <cstring>
#include <strings.h>

#include "Interfaces/TzBNode.h"
#include "ScreenFit.h"

namespace
{

// The "Predicates" child of `node`, created when missing; null when neither works.
Tz::IBNode* Predicates(Tz::IBNode* node)
{
    // The caller releases the element returned; node is not checked here, so both callers test it
    // first.
    Tz::IBNode* predicates = nullptr;
    if (node->GetChildFirst("Predicates", &predicates) == 0 && predicates)
    {
        return predicates;
    }
    predicates = nullptr;
    if (node->AddChildEmpty("Predicates", &predicates) == 0 && predicates)
    {
        return predicates;
    }
    return nullptr;
}

// Calls `visit(item)` for each "Item" child in document order; the visitor may remove the item it is given.
template <typename Visit>
void For_Each_Item(Tz::IBNode* predicates, Visit visit)
{
    Tz::IBNode* item = nullptr;
    if (predicates->GetChildFirst("Item", &item) != 0)
    {
        item = nullptr;
    }
    while (item)
    {
        Tz::IBNode* next = nullptr;
        // The next item is fetched before the visitor runs, so the visitor may delete the current
        // one without breaking the walk.
        if (item->GetNext("Item", &next) != 0)
        {
            next = nullptr;
        }
        visit(item);
        item->Release();
        item = next;
    }
}

const char* Item_Text(Tz::IBNode* item)
{
    char* text = nullptr;
    return item->GetAttrText("Text", &text) == 0 ? text : nullptr;
}

} // namespace

int Predicates_History_Add(Tz::IBNode* node, const char* text)
{
    if (!node || !text)
    {
        return 0;
    }
    Tz::IBNode* predicates = Predicates(node);
    if (!predicates)
    {
        return 0;
    }
    int count = 0;
    // The first pass drops entries equal to text ignoring ASCII case and counts those kept, so a
    // repeated expression moves to the end instead of appearing twice.
    For_Each_Item(predicates, [&](Tz::IBNode* item) {
        const char* itemText = Item_Text(item);
        if (itemText && strcasecmp(itemText, text) == 0)
        {
            predicates->DelChild(item);
        }
        else
        {
            ++count;
        }
    });
    // Appended last, which makes it the newest; if it cannot be added the function still returns
    // 1.
    Tz::IBNode* added = nullptr;
    if (predicates->AddChildEmpty("Item", &added) == 0 && added)
    {
        added->SetAttrText("Text", text);
        added->Release();
        ++count;
    }
    // The second pass deletes from the front, the oldest, while too many remain: with 48 kept plus
    // the new one, count is 49 and only the first item goes.
    For_Each_Item(predicates, [&](Tz::IBNode* item) {
        if (count > PREDICATES_HISTORY_MAX)
        {
            predicates->DelChild(item);
            --count;
        }
    });
    predicates->Release();
    return 1;
}

QStringList Predicates_History_Read(Tz::IBNode* node)
{
    QStringList texts;
    if (!node)
    {
        return texts;
    }
    // Reading also creates an empty "Predicates" when the element has none.
    Tz::IBNode* predicates = Predicates(node);
    if (!predicates)
    {
        return texts;
    }
    For_Each_Item(predicates, [&](Tz::IBNode* item) {
        if (const char* text = Item_Text(item))
        {
            texts.append(QString::fromUtf8(text));
        }
    });
    predicates->Release();
    return texts;
}

// The flags argument is ignored; the widget is always a Qt::Popup.
CPredicateDlg::CPredicateDlg(QWidget* parent, Qt::WindowFlags /*flags*/)
    : QWidget(parent, Qt::Popup)
{
    if (objectName().isEmpty())
    {
        setObjectName(QString::fromLatin1("VPredicateDlg"));
    }
    resize(554, 480);
    setMaximumSize(800, 480);
    setFont(QFont(QString::fromLatin1("Tahoma"), 10));
    setWindowTitle(QString());
    setAttribute(Qt::WA_NativeWindow);
    // Placed under the viewer's search box, it is moved up into the screen when the viewer stands near its foot.
    CScreenFit::Install(this);

    m_pLayout = new QVBoxLayout(this);
    m_pLayout->setSpacing(0);
    m_pLayout->setContentsMargins(0, 0, 0, 0);
    m_pLwt_Predicates = new QListWidget(this);
    m_pLwt_Predicates->setObjectName(QString::fromLatin1("m_pLwt_Predicates"));
    QFont listFont(QString::fromLatin1("Lucida Console"), 11);
    listFont.setStyleHint(QFont::TypeWriter);
    m_pLwt_Predicates->setFont(listFont);
    m_pLwt_Predicates->setFrameShape(QFrame::StyledPanel);
    m_pLwt_Predicates->setFrameShadow(QFrame::Raised);
    m_pLwt_Predicates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pLwt_Predicates->setDropIndicatorShown(false);
    m_pLayout->addWidget(m_pLwt_Predicates);
    connect(m_pLwt_Predicates, &QListWidget::itemClicked, this, &CPredicateDlg::SLT_Select);
}

void CPredicateDlg::Show(int x, int y, int width, int height, QObject* receiver, Tz::IBNode* node)
{
    if (!node)
    {
        return;
    }
    // Cleared while the list is refilled, and set again only after it holds the current history.
    m_pReceiver = nullptr;
    move(x, y);
    setFixedSize(width, height);
    m_pLwt_Predicates->clear();
    for (const QString& text : Predicates_History_Read(node))
    {
        // Inserting each text at row 0 reverses the stored order, so the newest expression is at
        // the top.
        m_pLwt_Predicates->insertItem(0, text);
    }
    m_pReceiver = receiver;
    // A close without a choice then emits nothing.
    m_pChoice = nullptr;
    m_pLwt_Predicates->setFocus();
    show();
    // No row is current after showing, so Return does nothing until the user moves to a row.
    m_pLwt_Predicates->setCurrentItem(nullptr);
}

void CPredicateDlg::SLT_Select(QListWidgetItem* item)
{
    // A click counts only after Show has set a receiver.
    if (item && m_pReceiver)
    {
        m_pChoice = item;
        close();
    }
}

void CPredicateDlg::keyReleaseEvent(QKeyEvent* event)
{
    // Escape closes without a choice, so no OnClose is emitted.
    if (event->key() == Qt::Key_Escape)
    {
        close();
    }
    else if (event->key() == Qt::Key_Return)
    {
        if (QListWidgetItem* item = m_pLwt_Predicates->currentItem())
        {
            m_pChoice = item;
            close();
        }
    }
    QWidget::keyReleaseEvent(event);
}

void CPredicateDlg::closeEvent(QCloseEvent* event)
{
    // The choice is cleared before emitting, so a second close started from the signal does not
    // emit again.
    if (m_pChoice)
    {
        QString text = m_pChoice->text();
        m_pChoice = nullptr;
        emit OnClose(m_pReceiver, text);
    }
    m_pLwt_Predicates->setCurrentItem(nullptr);
    QWidget::closeEvent(event);
}
