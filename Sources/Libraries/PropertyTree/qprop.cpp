// Value editors of the properties dialog, the colour list, and the function that runs the dialog.
#include "qprop.h"

#include "properties.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace
{
// Shared look of the value editors: the plain and path line edits, the path's browse button, and
// the boolean combo.
const char* const LINE_EDIT_STYLE =
    "QLineEdit {border: 1px solid gray; border-radius: 3px; background-color: rgb(250, 250, 250);}";
const char* const BUTTON_STYLE =
    "QPushButton {border: 1px solid rgb(194, 194, 194); border-radius: 3px;}"
    "QPushButton:hover {border: 1px solid rgb(194, 194, 194); border-radius: 3px; "
    "background-color: rgb(194, 194, 194);}"
    "QPushButton:pressed {border: 1px solid rgb(144, 144, 144); border-radius: 3px; "
    "background-color: rgb(144, 144, 144);}";
const char* const COMBO_STYLE =
    "QComboBox {border: 1px solid gray;border-radius: 1px;padding: 1px 18px 1px 3px;"
    "background-color: rgb(250, 250, 250);}";

// Editor property holding the entry a combo box was loaded with, so an untouched commit can be recognised.
const char* const OPENED_INDEX = "OpenedIndex";

// The dialog stores the node only on column 1, so an index in the name column yields nullptr here
// and gets no editor.
CProperty* Node_Of(const QModelIndex& index)
{
    const QVariant value = index.data(PROPERTY_ROLE);
    if (!value.isValid() || !value.canConvert<CProperty*>())
    {
        return nullptr;
    }
    return value.value<CProperty*>();
}

// True only when the node reports a range and that range is exactly 0..1.
bool Is_Boolean(CProperty* node)
{
    long long min = 0;
    long long max = 0;
    return node->Get_Range(min, max) && min == 0 && max == 1;
}

QLineEdit* Path_Line(QWidget* editor)
{
    // Finds the path editor's line edit by the object name createEditor gives it.
    return editor->findChild<QLineEdit*>(QStringLiteral("m_pLedText"));
}

// The node's text as the undo list must restore it: null stays null, empty stays empty.
QString Text_Of(CProperty* node)
{
    std::string text;
    bool        isNull = true;
    node->Get_Value_Copy(text, &isNull);
    if (isNull)
    {
        return QString();
    }
    QString value = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    if (value.isNull())
    {
        // An empty text may convert to a null QString, which undo would take as null; turning it
        // into an empty string keeps the two cases apart.
        value = QLatin1String("");
    }
    return value;
}
} // namespace

void QProp_Register_Meta_Type()
{
    // The static local registers the type on the first call only; later calls do nothing.
    static const int id = qRegisterMetaType<CProperty*>("CProperty*");
    (void)id;
}

// Holds a reference on root for the whole run. The dialog sits in an inner scope, so its
// destructor flags kept edits and releases its nodes before root is released. A null root returns
// false without building a dialog.
bool QProp_Exec(const QString& title, CProperty* root, bool showRoot, QWidget* parent, Qt::WindowFlags flags)
{
    if (!root)
    {
        return false;
    }
    root->Add_Ref();
    bool result = false;
    {
        CProperties dialog(parent, flags);
        result = dialog.Exec(title, root, showRoot);
    }
    root->Release();
    return result;
}

// Adds one entry per Qt named colour, with the name as its text and the QColor under
// DecorationRole; that data draws the swatch and is what color() and Find_Color read.
CColorListEditor::CColorListEditor(QWidget* parent)
    : QComboBox(parent)
{
    const QStringList names = QColor::colorNames();
    for (int i = 0; i < names.size(); i++)
    {
        insertItem(i, names.at(i));
        setItemData(i, QColor(names.at(i)), Qt::DecorationRole);
    }
}

QColor CColorListEditor::color() const
{
    const QVariant value = itemData(currentIndex(), Qt::DecorationRole);
    // With no entry selected, the result is an invalid QColor.
    return value.canConvert<QColor>() ? value.value<QColor>() : QColor();
}

void CColorListEditor::setColor(const QColor& color)
{
    setCurrentIndex(Find_Color(color));
}

// Returns the first entry whose colour is equal, so names that share one RGB value resolve to the
// earliest. It returns -1 for a colour that no name matches, which leaves the list unselected.
int CColorListEditor::Find_Color(const QColor& color) const
{
    for (int i = 0; i < count(); i++)
    {
        const QVariant value = itemData(i, Qt::DecorationRole);
        if (value.canConvert<QColor>() && value.value<QColor>() == color)
        {
            return i;
        }
    }
    return -1;
}

CDelegate::CDelegate(QObject* parent)
    : QItemDelegate(parent)
{
    QProp_Register_Meta_Type();
}

// There is no editor for a missing node, a group, a read-only node, an enum without items, or any
// other type. The path flag takes precedence over the colour flag.
QWidget* CDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    CProperty* node = Node_Of(index);
    if (!node || node->Get_Type() == CProperty::eGroup || (node->Get_Flags() & CProperty::eReadOnly))
    {
        return nullptr;
    }

    switch (node->Get_Type())
    {
    case CProperty::eText:
    {
        const uint32_t flags = node->Get_Flags();
        if (flags & CProperty::ePath)
        {
            auto* container = new QWidget(parent);
            container->setObjectName(QStringLiteral("m_pWgtText"));
            auto* layout = new QHBoxLayout(container);
            layout->setObjectName(QStringLiteral("m_lLotHorizontal"));
            layout->setSpacing(2);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* line = new QLineEdit(container);
            line->setObjectName(QStringLiteral("m_pLedText"));
            line->setStyleSheet(QLatin1String(LINE_EDIT_STYLE));
            layout->addWidget(line);
            auto* browse = new QPushButton(QStringLiteral("..."), container);
            browse->setObjectName(QStringLiteral("m_pBtnBrowse"));
            browse->setMinimumSize(23, 0);
            browse->setStyleSheet(QLatin1String(BUTTON_STYLE));
            // The button carries its line edit and node as dynamic properties, because SLT_Browse
            // only gets the button as sender.
            browse->setProperty("PathText", QVariant::fromValue<QWidget*>(line));
            browse->setProperty("PathProp", QVariant::fromValue<CProperty*>(node));
            layout->addWidget(browse);
            connect(browse, &QPushButton::released, this, &CDelegate::SLT_Browse);
            // The focus proxy sends focus given to the cell editor straight into the text field.
            container->setFocusProxy(line);
            return container;
        }
        if (flags & CProperty::eColor)
        {
            return new CColorListEditor(parent);
        }
        auto* line = new QLineEdit(parent);
        line->setStyleSheet(QLatin1String(LINE_EDIT_STYLE));
        return line;
    }
    case CProperty::eInt:
    {
        if (Is_Boolean(node))
        {
            // Entry index equals the stored value, False at 0 and True at 1; setModelData stores
            // the index directly.
            auto* combo = new QComboBox(parent);
            combo->setStyleSheet(QLatin1String(COMBO_STYLE));
            combo->addItem(tr("False"));
            combo->addItem(tr("True"));
            return combo;
        }
        auto* line = new QLineEdit(parent);
        line->setStyleSheet(QLatin1String(LINE_EDIT_STYLE));
        return line;
    }
    case CProperty::eEnum:
    {
        const uint32_t count = node->Get_Items_Count();
        if (!count)
        {
            return nullptr;
        }
        auto* combo = new QComboBox(parent);
        for (uint32_t i = 0; i < count; i++)
        {
            const char* text  = nullptr;
            long long   value = 0;
            // An item that cannot be read still gets an empty entry, so combo indexes stay aligned
            // with the node's item indexes.
            combo->addItem(node->Get_Item(i, text, value) && text ? QString::fromUtf8(text) : QString());
        }
        return combo;
    }
    default:
        return nullptr;
    }
}

// Loads each editor from the cell's shown text. Combos also record their opening entry in
// OPENED_INDEX, which setModelData compares against to detect an untouched commit.
void CDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    const QString shown = index.data(Qt::EditRole).toString();
    CProperty*    node  = Node_Of(index);
    if (!node)
    {
        return;
    }

    switch (node->Get_Type())
    {
    case CProperty::eText:
    {
        const uint32_t flags = node->Get_Flags();
        if (flags & CProperty::ePath)
        {
            if (QLineEdit* line = Path_Line(editor))
            {
                line->setText(shown);
            }
        }
        else if (auto* colors = qobject_cast<CColorListEditor*>(editor))
        {
            // A shown text that names no listed colour, such as a custom value, gives -1 and
            // leaves the list unselected.
            colors->setCurrentIndex(colors->Find_Color(QColor(shown)));
            colors->setProperty(OPENED_INDEX, colors->currentIndex());
        }
        else if (auto* line = qobject_cast<QLineEdit*>(editor))
        {
            line->setText(shown);
        }
        break;
    }
    case CProperty::eInt:
        if (auto* combo = qobject_cast<QComboBox*>(editor))
        {
            // Any text other than "False" opens on True.
            combo->setCurrentIndex(shown == QLatin1String("False") ? 0 : 1);
            combo->setProperty(OPENED_INDEX, combo->currentIndex());
        }
        else if (auto* line = qobject_cast<QLineEdit*>(editor))
        {
            line->setText(shown);
        }
        break;
    case CProperty::eEnum:
        if (auto* combo = qobject_cast<QComboBox*>(editor))
        {
            // The node's own current item wins over an earlier item whose text differs only in letter case.
            int32_t        current = -1;
            const uint32_t count   = node->Get_Items_Count();
            node->Get_Current_Index(current);
            int chosen = -1;
            // Example: items "Low" and "low", shown "low", and a current index of 1: this check
            // picks 1, whereas the case-insensitive loop below would have stopped at 0.
            if (current >= 0 && current < combo->count() && combo->itemText(current) == shown)
            {
                chosen = current;
            }
            for (uint32_t i = 0; chosen < 0 && i < count; i++)
            {
                const char* text  = nullptr;
                long long   value = 0;
                if (node->Get_Item(i, text, value) && text &&
                    QString::fromUtf8(text).compare(shown, Qt::CaseInsensitive) == 0)
                {
                    chosen = static_cast<int>(i);
                }
            }
            // Without a matching item the list opens on the node's own index, which for a node without a current
            // item selects nothing: an entry shown there would look chosen and could never be stored.
            combo->setCurrentIndex(chosen >= 0 ? chosen : (current < combo->count() ? current : -1));
            combo->setProperty(OPENED_INDEX, combo->currentIndex());
        }
        break;
    default:
        break;
    }
}

// Works out the new value and the old one under the node's lock, then stores it. Only a successful
// store updates the cell and emits SIG_Close with the old value for undo. A note is emitted even
// when nothing was stored.
void CDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    CProperty* node = Node_Of(index);
    if (!node)
    {
        return;
    }
    const QString shown = index.data(Qt::EditRole).toString();
    QString       newText;
    QString       oldValue;
    QString       note;

    // The node's lock is held from reading the old value to storing the new one, so the undo step records
    // exactly the value this edit replaced; it is let go before the model and the dialog hear of the change.
    const bool stored = [&]() -> bool {
        CLock guard(node->Get_Lock());
        switch (node->Get_Type())
        {
        case CProperty::eText:
        {
            const uint32_t flags = node->Get_Flags();
            if (flags & CProperty::ePath)
            {
                const QLineEdit* line = Path_Line(editor);
                if (!line)
                {
                    return false;
                }
                newText = line->text();
            }
            else if (auto* colors = qobject_cast<CColorListEditor*>(editor))
            {
                // An untouched list, or one still on the shown colour, must not rewrite a custom colour or the
                // spelling of a named one.
                const QColor chosen = colors->color();
                if (colors->currentIndex() < 0 || colors->currentIndex() == colors->property(OPENED_INDEX).toInt() ||
                    chosen == QColor(shown))
                {
                    return false;
                }
                newText = chosen.name(QColor::HexRgb);
            }
            else if (const auto* line = qobject_cast<QLineEdit*>(editor))
            {
                newText = line->text();
            }
            else
            {
                return false;
            }
            // Unchanged text stores nothing, so no undo record is made.
            if (newText == shown)
            {
                return false;
            }
            oldValue              = Text_Of(node);
            const QByteArray utf8 = newText.toUtf8();
            return node->Set_Value(utf8.constData()) != 0;
        }
        case CProperty::eInt:
        {
            long long old = 0;
            long long min = 0;
            long long max = 0;
            node->Get_Value(old);
            node->Get_Range(min, max);
            long long value = old;
            if (const auto* combo = qobject_cast<QComboBox*>(editor))
            {
                // An untouched boolean combo is not stored.
                if (combo->currentIndex() < 0 || combo->currentIndex() == combo->property(OPENED_INDEX).toInt())
                {
                    return false;
                }
                newText = combo->currentText();
                value   = combo->currentIndex();
            }
            else if (const auto* line = qobject_cast<QLineEdit*>(editor))
            {
                // A number out of the node's range is brought into it, as the loader brings one read from a file;
                // the entry the node could not take as typed is told, never dropped without a word.
                newText              = line->text();
                bool            ok   = false;
                const long long read = newText.toLongLong(&ok, 10);
                const QString   name = QString::fromUtf8(node->Get_Name());
                const QString   range = QString::number(min) + tr(" to ") + QString::number(max);
                // Text that is not a number keeps value equal to old, so nothing is stored, but
                // the note is still sent.
                if (!ok)
                {
                    note = tr("\"%1\" takes a number from %2: \"%3\" is not one, it stays %4")
                               .arg(name, range, newText, QString::number(old));
                }
                else if (read < min || read > max)
                {
                    // Example: with range 0..100, typing 250 gives a value of 100 and a cell text
                    // of "100", and the note reads "250 became 100".
                    value   = std::min(std::max(read, min), max);
                    newText = QString::number(value);
                    note    = tr("\"%1\" takes %2: %3 became %4")
                               .arg(name, range, QString::number(read), newText);
                }
                else
                {
                    value = read;
                }
            }
            // No change means no undo step; for example, typing 250 when the value is already 100
            // only produces the note.
            if (value == old)
            {
                return false;
            }
            oldValue = QString::number(old);
            return node->Set_Value(value) != 0;
        }
        case CProperty::eEnum:
        {
            const auto* combo = qobject_cast<QComboBox*>(editor);
            // Returns without storing when the editor is not a combo or the chosen entry is still
            // the one it opened on.
            if (!combo || combo->currentIndex() == combo->property(OPENED_INDEX).toInt())
            {
                return false;
            }
            int32_t old = -1;
            node->Get_Current_Index(old);
            const int32_t chosen = combo->currentIndex();
            if (chosen == old)
            {
                return false;
            }
            newText  = combo->currentText();
            // The old index is kept as a decimal string, which SLT_Undo reads back with toInt.
            oldValue = QString::number(old);
            return node->Set_Current_Index(chosen) != 0;
        }
        default:
            return false;
        }
    }();

    if (stored)
    {
        // The cell gets the stored text, so a clamped number shows as its clamped value.
        model->setData(index, newText, Qt::EditRole);
        // setModelData is const, so the signals are emitted through a cast away from const.
        emit const_cast<CDelegate*>(this)->SIG_Close(node, oldValue);
    }
    if (!note.isEmpty())
    {
        emit const_cast<CDelegate*>(this)->SIG_Note(note);
    }
}

void CDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The editor covers exactly the cell's rectangle.
    editor->setGeometry(option.rect);
}

// A directory flag opens a folder chooser, ePathExists opens a chooser for an existing file, and
// otherwise a save dialog is used. Cancelling returns an empty string, which leaves the text
// unchanged; focus then goes back to the line edit.
void CDelegate::SLT_Browse()
{
    auto* button = qobject_cast<QPushButton*>(sender());
    if (!button)
    {
        return;
    }
    auto*      line = qobject_cast<QLineEdit*>(button->property("PathText").value<QWidget*>());
    CProperty* node = button->property("PathProp").value<CProperty*>();
    if (!line || !node)
    {
        return;
    }

    const QString  start = line->text();
    const uint32_t flags = node->Get_Flags();
    QString        chosen;
    if (flags & CProperty::eDir)
    {
        chosen = QFileDialog::getExistingDirectory(button, tr("Path"), start, QFileDialog::ShowDirsOnly);
    }
    else if (flags & CProperty::ePathExists)
    {
        chosen = QFileDialog::getOpenFileName(button, tr("Path"), start);
    }
    else
    {
        chosen = QFileDialog::getSaveFileName(button, tr("Path"), start);
    }
    if (!chosen.isEmpty())
    {
        line->setText(chosen);
    }
    line->setFocus();
}
