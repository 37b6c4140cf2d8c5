// The shortcut editor dialog: row selection, clash resolution and the copy-back on Ok.
#include "ShortCut.h"
#include "ScreenFit.h"

#include <QKeySequence>
#include <QMessageBox>
#include <QTableWidgetItem>
#include <vector>

namespace
{
// The table, the capture field and the clash check all use this portable form, so the texts they
// compare match character for character.
QString Portable(const QKeySequence& keys)
{
    return keys.toString(QKeySequence::PortableText);
}
} // namespace

// The caller's list is kept by reference and written to on Ok, so it must outlive the dialog; row
// i of the table and m_cCopies[i] always stand for actions[i].
CShortCut::CShortCut(QList<QAction*>& actions, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_bAssigned(false)
    , m_bModified(false)
    , m_rActions(actions)
{
    m_cUi.setupUi(this);
    CScreenFit::Install(this);

    m_cUi.m_pTwg_ShortCuts->setRowCount(m_rActions.size());
    for (int i = 0; i < m_rActions.size(); i++)
    {
        const QAction* action = m_rActions.at(i);
        if (!action)
        {
            // A placeholder keeps rows, copies and the caller's entries aligned by position.
            m_cCopies.append(nullptr);
            continue;
        }
        // Only the text and shortcut are copied, so edits never reach the caller's action before
        // Ok.
        auto* copy = new QAction(action->text(), this);
        copy->setShortcut(action->shortcut());
        m_cCopies.append(copy);
        m_cUi.m_pTwg_ShortCuts->setItem(i, 0, new QTableWidgetItem(action->text()));
        m_cUi.m_pTwg_ShortCuts->setItem(i, 1, new QTableWidgetItem(Portable(action->shortcut())));
    }
    // Many action names differ only at their ends ("Show/hide column [ID]", "... [Level]"): show them whole.
    m_cUi.m_pTwg_ShortCuts->resizeColumnToContents(0);

    connect(m_cUi.m_pBtn_Assign, &QPushButton::released, this, &CShortCut::SLT_Assign);
    connect(m_cUi.m_pBtn_Ok, &QPushButton::released, this, &CShortCut::SLT_Ok);
    connect(m_cUi.m_pBtn_Cancel, &QPushButton::released, this, &CShortCut::SLT_Cancel);
    connect(m_cUi.m_pLed_ShortCut, &QShortCutWidget::SIG_Assign, this, &CShortCut::SLT_Assign);
    connect(m_cUi.m_pTwg_ShortCuts, &QTableWidget::currentCellChanged, this, &CShortCut::SLT_Select_Action);

    m_cUi.m_pLed_ShortCut->setEnabled(false);
    m_cUi.m_pBtn_Assign->setEnabled(false);

    // If the table is empty or row 0 is a placeholder, there is no item in column 1, and the field
    // and Assign stay disabled.
    m_cUi.m_pTwg_ShortCuts->setCurrentCell(0, 1);
}

CShortCut::~CShortCut()
{
    // takeFirst also yields the null placeholders, and deleting null does nothing. Each copy is
    // removed from its parent here, before QObject's own cleanup of children.
    while (!m_cCopies.isEmpty())
    {
        delete m_cCopies.takeFirst();
    }
}

void CShortCut::showEvent(QShowEvent* event)
{
    // Each show starts with no assignment. The copies are not reset, though.
    m_bAssigned = false;
    QDialog::showEvent(event);
}

void CShortCut::SLT_Select_Action(int currentRow, int, int, int)
{
    // A placeholder row has no item, so selecting one leaves the field and Assign as the previous
    // row left them; Assign then reports that no action is selected.
    const QTableWidgetItem* item = m_cUi.m_pTwg_ShortCuts->item(currentRow, 1);
    if (!item)
    {
        return;
    }
    m_cUi.m_pLed_ShortCut->setText(item->text());
    m_cUi.m_pLed_ShortCut->setEnabled(true);
    m_cUi.m_pLed_ShortCut->setFocus();
    m_cUi.m_pBtn_Assign->setEnabled(true);
}

void CShortCut::SLT_Assign()
{
    const int     row  = m_cUi.m_pTwg_ShortCuts->currentRow();
    const QString text = m_cUi.m_pLed_ShortCut->text();

    if (text.isEmpty())
    {
        QMessageBox::critical(this, tr("Shortcut editor"), tr("Shortcut isn't specified"), QMessageBox::Ok);
        return;
    }
    if (row < 0 || row >= m_cCopies.size() || !m_cCopies.at(row))
    {
        QMessageBox::critical(this, tr("Shortcut editor"), tr("Action isn't selected"), QMessageBox::Ok);
        return;
    }

    // Every clash is confirmed before anything changes: a refusal of any one of them leaves all shortcuts as
    // they were, so the user never ends up with an action robbed of its keys for nothing.
    std::vector<int> clashes;
    for (int i = 0; i < m_cCopies.size(); i++)
    {
        // The selected row matches itself too. If row 2 already holds "Ctrl+S" and "Ctrl+S" is
        // assigned again, the user is asked about row 2 itself; after a Yes it is cleared and then
        // set again below.
        if (!m_cCopies.at(i) || Portable(m_cCopies.at(i)->shortcut()).compare(text, Qt::CaseInsensitive) != 0)
        {
            continue;
        }
        const QString question =
            tr("Key combination is used by \"") + m_cCopies.at(i)->text() + tr("\", reassign?");
        const auto answer = QMessageBox::warning(this, tr("Shortcut editor"), question,
                                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
        {
            return;
        }
        clashes.push_back(i);
    }
    for (const int i : clashes)
    {
        m_cCopies.at(i)->setShortcut(QKeySequence());
        if (QTableWidgetItem* cell = m_cUi.m_pTwg_ShortCuts->item(i, 1))
        {
            cell->setText(QString());
        }
    }

    m_bAssigned = true;
    m_cCopies.at(row)->setShortcut(QKeySequence::fromString(text, QKeySequence::PortableText));
    if (QTableWidgetItem* cell = m_cUi.m_pTwg_ShortCuts->item(row, 1))
    {
        cell->setText(text);
    }
}

void CShortCut::SLT_Ok()
{
    if (m_bAssigned)
    {
        // Bounded by both sizes, so a list that changed size meanwhile is not overrun. Every
        // non-null pair is copied, changed or not.
        for (int i = 0; i < m_rActions.size() && i < m_cCopies.size(); i++)
        {
            if (m_rActions.at(i) && m_cCopies.at(i))
            {
                m_rActions.at(i)->setShortcut(m_cCopies.at(i)->shortcut());
            }
        }
        // Set after any assignment, even one that left every shortcut as it was.
        m_bModified = true;
    }
    // QShortCut_Exec reads IsModified, not the dialog's result, so closing is enough for Ok as for
    // Cancel.
    close();
}

void CShortCut::SLT_Cancel()
{
    close();
}
