// The properties dialog: filling the tree, recording each kept edit, Ctrl+Z undo and Cancel.
#include "properties.h"
#include "ScreenFit.h"

#include "Shared/Clock.h"
#include "qprop.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QProgressDialog>
#include <QTreeWidgetItem>

namespace
{
// Busy_Check measures both intervals from ticks set in the constructor: the busy dialog appears
// only once filling has run longer than BUSY_AFTER_MS, and after that events are pumped at most
// once every PUMP_EVERY_MS.
const uint32_t BUSY_AFTER_MS = 500;
const uint32_t PUMP_EVERY_MS = 50;
// Selectable, editable and enabled, whatever the node: read-only rows simply get no editor.
const Qt::ItemFlags ROW_FLAGS = Qt::ItemFlags(35);

// Reads back the node pointer that Insert stores on column 1 under PROPERTY_ROLE; it returns
// nullptr for a row that carries no such value.
CProperty* Node_Of(const QTreeWidgetItem* row)
{
    const QVariant value = row->data(1, PROPERTY_ROLE);
    return value.canConvert<CProperty*>() ? value.value<CProperty*>() : nullptr;
}
} // namespace

// Both ticks start here, so the wait before the busy dialog counts from construction, not from the
// call to Exec; m_pBusy stays null until Busy_Check creates it.
CProperties::CProperties(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_uStartTick(GetTickCount())
    , m_uPumpTick(m_uStartTick)
    , m_pBusy(nullptr)
    , m_pParent(parent)
{
    // Registers the CProperty* metatype before rows store that pointer in QVariants and signals
    // carry it.
    QProp_Register_Meta_Type();
    m_cUi.setupUi(this);
    CScreenFit::Install(this);
    connect(m_cUi.m_pBtnClose, &QPushButton::released, this, &CProperties::SLT_Close);
    connect(m_cUi.m_pBtnCancel, &QPushButton::released, this, &CProperties::SLT_Cancel);
}

CProperties::~CProperties()
{
    delete m_pBusy;
    m_pBusy = nullptr;

    // Changes still in the list were kept by the user.
    for (auto* cell = m_cUndo.Get_Head(); cell; cell = m_cUndo.Next_Cell(cell))
    {
        // SLT_Cancel empties the list, so a record left here belongs to an edit the dialog was
        // closed on; each such node is marked as changed by the user.
        m_cUndo.Cell_Element(cell)->pProperty->Add_Flags(CProperty::eUserModified);
    }
    // The records only borrow node pointers, so they are dropped before the held references are
    // released below.
    m_cUndo.Clear(1);

    // Rows go before the nodes they show.
    m_cUi.m_pTwgParameters->clear();
    for (CProperty* node : m_cHeld)
    {
        // Gives back the one reference Insert took for each row it made.
        node->Release();
    }
    m_cHeld.clear();
}

// A hidden root must be a group, because only a group has children to show. With showRoot the root
// becomes the single top row over its subtree; otherwise its visible children become the top rows.
bool CProperties::Exec(const QString& title, CProperty* root, bool showRoot)
{
    if (!root || (!showRoot && root->Get_Type() != CProperty::eGroup))
    {
        return false;
    }
    m_cUi.m_pTwgParameters->clear();

    bool result = true;
    if (showRoot)
    {
        result = Insert(root, nullptr);
    }
    else
    {
        const uint32_t count = root->Get_SubItems_Count();
        for (uint32_t i = 0; i < count; i++)
        {
            CProperty* child = nullptr;
            // A child that was fetched is released after Insert, which has taken its own
            // reference; a failed fetch is skipped and does not change the result.
            if (!root->Get_SubItem_By_Index(i, child))
            {
                continue;
            }
            if (!(child->Get_Flags() & CProperty::eInvisible) && !Insert(child, nullptr))
            {
                // One failed child sets the result to false, but the remaining siblings are still
                // inserted.
                result = false;
            }
            child->Release();
        }
    }

    // The busy dialog is removed before the modal run, whether or not filling succeeded.
    if (m_pBusy)
    {
        m_pBusy->hide();
        m_pBusy->close();
        delete m_pBusy;
        m_pBusy = nullptr;
    }
    if (!result)
    {
        // On failure the dialog is never shown; the rows and held nodes already added are freed by
        // the destructor.
        return false;
    }

    // The delegate is parented to the tree, so it lives and dies with it. SIG_Close adds an undo
    // record and SIG_Note shows the note label.
    auto* delegate = new CDelegate(m_cUi.m_pTwgParameters);
    connect(delegate, &CDelegate::SIG_Close, this, &CProperties::SLT_Editor_Close);
    connect(delegate, &CDelegate::SIG_Note, this, &CProperties::SLT_Note);
    m_cUi.m_pTwgParameters->setItemDelegate(delegate);
    m_cUi.m_pLblUndo->hide();
    m_cUi.m_pLblNote->hide();
    setWindowTitle(title);
    return exec() != 0;
}

// Returns false only for a null node or a failed descendant. Each call adds one entry to m_cHeld,
// so every row has its own reference on its node.
bool CProperties::Insert(CProperty* property, QTreeWidgetItem* parentRow)
{
    if (!property)
    {
        return false;
    }
    property->Add_Ref();
    m_cHeld.push_back(property);

    // A child row is attached to its parent as soon as it is constructed; a top row stays free
    // until it is filled, and is then added to the tree.
    auto* row = parentRow ? new QTreeWidgetItem(parentRow) : new QTreeWidgetItem();
    row->setData(1, PROPERTY_ROLE, QVariant::fromValue<CProperty*>(property));
    std::string desc;
    if (property->Get_Desc_Copy(desc))
    {
        row->setToolTip(0, QString::fromStdString(desc));
    }
    row->setFlags(ROW_FLAGS);
    QFont nameFont = m_cUi.m_pTwgParameters->font();
    // The value column keeps the tree's normal font; only the name column turns italic for
    // read-only nodes.
    row->setFont(1, nameFont);
    if (property->Get_Flags() & CProperty::eReadOnly)
    {
        nameFont.setItalic(true);
    }
    row->setFont(0, nameFont);
    // With valueOnly false, both the name and value columns are filled.
    Update(row, false);
    if (!parentRow)
    {
        m_cUi.m_pTwgParameters->addTopLevelItem(row);
    }

    bool result = true;
    if (property->Get_Type() == CProperty::eGroup)
    {
        const uint32_t count = property->Get_SubItems_Count();
        for (uint32_t i = 0; i < count; i++)
        {
            CProperty* child = nullptr;
            if (!property->Get_SubItem_By_Index(i, child))
            {
                continue;
            }
            if (!(child->Get_Flags() & CProperty::eInvisible) && !Insert(child, row))
            {
                result = false;
            }
            child->Release();
            // Called after each child, so a large group can bring up the busy dialog and keep the
            // application responding while it fills.
            Busy_Check();
        }
    }
    return result;
}

void CProperties::Busy_Check()
{
    const uint32_t now = GetTickCount();
    // Example: at 520 ms after construction the dialog is created. The pump tick still holds the
    // start tick, so the first pump happens at once, and the next one comes when more than 50 ms
    // have passed since then.
    if (!m_pBusy && GetTickInterval(m_uStartTick, now) > BUSY_AFTER_MS)
    {
        m_pBusy = new QProgressDialog(m_pParent);
        m_pBusy->setWindowModality(Qt::WindowModal);
        m_pBusy->setWindowTitle(tr("Load settings ..."));
        m_pBusy->setLabelText(QString());
        // A 0..0 range makes QProgressDialog show a busy indicator with no percentage.
        m_pBusy->setRange(0, 0);
        m_pBusy->setValue(0);
        m_pBusy->show();
    }
    if (m_pBusy && GetTickInterval(m_uPumpTick, now) > PUMP_EVERY_MS)
    {
        m_uPumpTick = now;
        QApplication::processEvents();
    }
}

// Rewrites the value column from the node. valueOnly true leaves the name as it is, which is how
// undo uses it. Returns false for a null row or a row without a node.
bool CProperties::Update(QTreeWidgetItem* row, bool valueOnly)
{
    CProperty* property = row ? Node_Of(row) : nullptr;
    if (!property)
    {
        return false;
    }
    if (!valueOnly)
    {
        row->setText(0, QString::fromUtf8(property->Get_Name()));
    }

    QString value;
    switch (property->Get_Type())
    {
    case CProperty::eText:
    {
        std::string text;
        bool        isNull = true;
        property->Get_Value_Copy(text, &isNull);
        // A null text shows as "NULL" so it can be told apart from an empty text, which shows as
        // an empty cell.
        value = isNull ? QStringLiteral("NULL") : QString::fromStdString(text);
        break;
    }
    case CProperty::eInt:
    {
        long long number = 0;
        long long min    = 0;
        long long max    = 0;
        // The lock is held while both value and range are read, so they come from the same state.
        CLock     guard(property->Get_Lock());
        property->Get_Value(number);
        property->Get_Range(min, max);
        // Only an exact 0..1 range is shown as a boolean; for example, 1 shows as "True". The
        // delegate's False/True combo reads this same text back.
        if (min == 0 && max == 1)
        {
            value = number ? QStringLiteral("True") : QStringLiteral("False");
        }
        else
        {
            value = QString::number(number);
        }
        break;
    }
    case CProperty::eEnum:
    {
        CLock   guard(property->Get_Lock());
        int32_t index = -1;
        property->Get_Current_Index(index);
        // A node with no current item (-1) leaves the value column empty.
        if (index != -1)
        {
            const char* text   = nullptr;
            long long   number = 0;
            value = property->Get_Item(static_cast<uint32_t>(index), text, number) && text ? QString::fromUtf8(text)
                                                                                            : QStringLiteral("NULL");
        }
        break;
    }
    // Groups and any other types show an empty value column.
    default:
        break;
    }
    row->setText(1, value);
    return true;
}

// Searches depth-first below row, not row itself, and returns the first match in pre-order; a null
// row gives nullptr.
QTreeWidgetItem* CProperties::Find(CProperty* property, QTreeWidgetItem* row)
{
    for (int i = 0; row && i < row->childCount(); i++)
    {
        QTreeWidgetItem* child = row->child(i);
        if (Node_Of(child) == property)
        {
            return child;
        }
        if (QTreeWidgetItem* found = Find(property, child))
        {
            return found;
        }
    }
    return nullptr;
}

void CProperties::SLT_Note(const QString& note)
{
    m_cUi.m_pLblNote->setText(note);
    m_cUi.m_pLblNote->show();
}

void CProperties::SLT_Editor_Close(CProperty* property, QString& oldValue)
{
    m_cUi.m_pLblNote->hide();
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; !row && i < m_cUi.m_pTwgParameters->topLevelItemCount(); i++)
    {
        QTreeWidgetItem* top = m_cUi.m_pTwgParameters->topLevelItem(i);
        // Each top row is checked itself and then its subtree; if a node is shown twice, the first
        // row found gets the record.
        row                  = Node_Of(top) == property ? top : Find(property, top);
    }
    if (!row)
    {
        return;
    }
    // The record borrows the node pointer; the reference held in m_cHeld keeps the node alive for
    // as long as the record exists.
    auto* record = new sUndo{property, oldValue, row};
    if (!m_cUndo.Add_After(nullptr, record))
    {
        // If the record cannot be added, it is freed and the edit gets no undo step.
        delete record;
        return;
    }
    if (m_cUndo.Get_Count() == 1)
    {
        m_cUi.m_pLblUndo->show();
    }
    Show_Undo_Count();
}

void CProperties::Show_Undo_Count()
{
    if (!m_cUndo.Get_Count())
    {
        m_cUi.m_pLblUndo->hide();
        return;
    }
    // For example, three records show "press Ctrl+Z to undo (3)".
    m_cUi.m_pLblUndo->setText(tr("press Ctrl+Z to undo (%1)").arg(m_cUndo.Get_Count()));
}

// Restores the record at the head of the list by node type. Text comes back as text or null; an
// int is parsed as a decimal number; an enum is parsed as a decimal item index. On success the
// value column is refreshed and the row is selected.
void CProperties::SLT_Undo()
{
    m_cUi.m_pLblNote->hide();
    auto* head = m_cUndo.Get_Head();
    if (!head)
    {
        m_cUi.m_pLblUndo->hide();
        return;
    }
    sUndo*     record   = m_cUndo.Cell_Element(head);
    CProperty* property = record->pProperty;

    bool restored = false;
    switch (property->Get_Type())
    {
    case CProperty::eText:
        // A null QString is how Text_Of records a null text, so it is restored as null rather than
        // as an empty string.
        if (record->sOld.isNull())
        {
            restored = property->Set_Value(static_cast<const char*>(nullptr)) != 0;
        }
        else
        {
            restored = property->Set_Value(record->sOld.toUtf8().constData()) != 0;
        }
        break;
    case CProperty::eInt:
    {
        bool            ok    = false;
        const long long value = record->sOld.toLongLong(&ok, 10);
        restored              = ok && property->Set_Value(value) != 0;
        break;
    }
    case CProperty::eEnum:
    {
        bool      ok    = false;
        const int index = record->sOld.toInt(&ok, 10);
        restored        = ok && property->Set_Current_Index(index) != 0;
        break;
    }
    default:
        break;
    }
    if (restored)
    {
        Update(record->pRow, true);
        m_cUi.m_pTwgParameters->setCurrentItem(record->pRow);
    }

    // A restoration the applyer refused is dropped all the same, so the count always goes down.
    m_cUndo.Cell_Release(head, 1, 1);
    Show_Undo_Count();
}

void CProperties::SLT_Cancel()
{
    // SLT_Undo always releases the head record, so this loop ends even when a restoration is
    // refused.
    while (m_cUndo.Get_Count())
    {
        SLT_Undo();
    }
    setResult(0);
    close();
}

void CProperties::SLT_Close()
{
    close();
}

void CProperties::keyPressEvent(QKeyEvent* event)
{
    // Edits are stored as they are committed, so the base dialog's Escape (a plain close) would keep them: Escape
    // is Cancel here. An open value editor takes the first Escape itself and ends without committing; only the
    // next one, from the tree, reaches this.
    if (event->matches(QKeySequence::Cancel))
    {
        SLT_Cancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CProperties::keyReleaseEvent(QKeyEvent* event)
{
    // This fires on key release and only with Control alone held; for example, Ctrl+Shift+Z is
    // passed on to the base class.
    if (event->key() == Qt::Key_Z && event->modifiers() == Qt::ControlModifier)
    {
        SLT_Undo();
        return;
    }
    QDialog::keyReleaseEvent(event);
}
