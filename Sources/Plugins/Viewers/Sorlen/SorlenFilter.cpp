// The trace viewer's filter and highlight expressions and what all four expression fields share: the history of
// accepted expressions and its pop-up, the completer menu, the help window and the table's context menu, whose
// filter entries build an expression from the selected record.
#include "Sorlen.h"

#include <QActionGroup>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <utility>

#include "HelpDlg.h"
#include "K3Trace.h"
#include "PredicateDlg.h"

namespace
{

// Indexed by a record's dwLevel, so dwLevel 3 gives "WARNING". The completer's Enums submenu and
// the level filter both use it.
const char* const g_pLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

// Variable names offered by the completer menu, inserted into the field exactly as written.
const char* const g_pCompleterVariables[] = {"$ID$",   "$Time$", "$Level$", "$Module$", "$Thread$",
                                             "$Text$", "$File$", "$Func$",  "$Line$",   "$Index$"};
const char* const g_pCompleterOperators[] = {"<=", ">=", "=",  "!=", ">",  "<",  ">>", "<<",
                                             "!>", "<!", "r=", "w=", "&&", "|",  "(",  ")"};

// A text as a constant of the expression language: every quote written \". A backslash right before a quote, or
// at the end (where it would escape the closing quote), has no spelling in the language: then nothing.
bool Escape_Constant(const QString& text, QString& constant)
{
    constant.clear();
    for (int i = 0; i < text.size(); ++i)
    {
        const QChar c = text[i];
        if (c == QLatin1Char('\\') && (i + 1 == text.size() || text[i + 1] == QLatin1Char('"')))
        {
            return false;
        }
        if (c == QLatin1Char('"'))
        {
            constant += QLatin1Char('\\');
        }
        constant += c;
    }
    return true;
}

// A null string becomes empty, and Escape_Constant accepts that, giving an empty constant such as
// $File$<<"".
QString Of(const CWString& text)
{
    return text.Get() ? QString::fromUtf8(text.Get()) : QString();
}

// The values index g_pMenuFilterNames and select a case in Menu_Filter_Text. eMenuFilterCount is
// 8, the number of names.
enum eMenuFilter
{
    eByID = 0,
    eByLevel,
    eByModule,
    eByCPU,
    eByThread,
    eByFile,
    eByFunction,
    eByText,
    eMenuFilterCount,
};

const char* const g_pMenuFilterNames[] = {"By ID",     "By level",  "By module",   "By CPU",
                                          "By thread", "By file",   "By function", "By Text"};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Filter

void CSorlen::Set_Current_Reader(Tz::ITraceReader* reader)
{
    // The time search is stopped on the old reader before the pointer moves. When the same reader
    // is set again, it keeps running.
    if (m_pFindTime && m_iTraces_Current != reader)
    {
        // The time search may still read through the reader being left.
        m_pFindTime->Stop_Reading(m_iTraces_Current);
    }
    m_iTraces_Current = reader;
    // Record 0 differs between the whole stream and a filtered view.
    m_bFirstSequenceKnown = false;
    m_dwFirstSequence = 0;
}

void CSorlen::SLT_Traces_Filter()
{
    Filter(1);
}

// Toggles the filter: it is applied while inactive and removed while active. A nonzero remember
// adds a newly compiled expression to the history. The context menu passes 0.
void CSorlen::Filter(unsigned int remember)
{
    QPushButton* button = m_cUi.m_pBtn_Filter;
    // The button is made non-checkable first, so every failure path leaves it unchecked. Only a
    // successful apply checks it again.
    button->setCheckable(false);
    button->setChecked(false);
    if (m_bSearching)
    {
        SLT_Find_Cancel();      // the search reads through the reader about to change
    }

    // Compiling only happens when turning on. While the filter is active, this call turns it off
    // and ignores the text.
    if (!m_pPr_Filter->Is_Compiled() && !m_pPr_Filter->Is_Active())
    {
        const QByteArray text = m_cUi.m_pLed_Filtering_Predicate->text().toUtf8();
        if (!Set_Predicate_Or_Report(m_pPr_Filter, text))
        {
            return;
        }
        m_pPr_Filter->Set_Compiled(1);
        if (remember)
        {
            Update_Predicates_History(text.constData());
        }
    }

    if (!m_pPr_Filter->Is_Active())
    {
        Tz::ITraceReader* filtered = nullptr;
        // Fails if there is no base reader, if Set_Filter fails, or if it hands back no reader. A
        // reader handed back alongside an error is released at once.
        if (!m_iTraces_Base || m_iTraces_Base->Set_Filter(m_pPr_Filter, nullptr, &filtered) != Tz::eOk || !filtered)
        {
            if (filtered)
            {
                filtered->Release();
            }
            Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_iTraces_Base->Set_Filter failed",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
            return;
        }
        m_pPr_Filter->Set_Active(1);
        // m_iTraces_Filtered keeps the reference from Set_Filter until turning off releases it.
        m_iTraces_Filtered = filtered;
        Set_Current_Reader(filtered);
        m_qwWindowStart = 0;
        m_cUi.m_pCbx_AutoScroll->setEnabled(true);
        m_cUi.m_pCbx_AutoScroll->setChecked(true);
        m_cUi.m_pTraces_Slider->setValue(0);
        m_cUi.m_pTraces->setCurrentCell(-1, -1);
        m_iCursorColumn = -1;
        m_qwCursorIndex = UINT64_MAX;
        Update_Counters();
        Update_Traces(1);
        Update_Status();
        // The timer shows the filtering progress and, auto-scroll being checked, follows the filtered records.
        Timer_Start();
        button->setCheckable(true);
        button->setChecked(true);
        // The field and its history button are locked while the filter is active, so the text
        // keeps matching the expression in force.
        m_cUi.m_pBtn_Filtering_History->setEnabled(false);
        m_cUi.m_pLed_Filtering_Predicate->setEnabled(false);
        return;
    }

    // Turning off.
    m_cUi.m_pBtn_Filtering_History->setEnabled(true);
    m_cUi.m_pLed_Filtering_Predicate->setEnabled(true);
    // With no filtered reader, only the active flag is cleared below.
    if (m_iTraces_Filtered)
    {
        // The selection is saved before the reset so the same record can be selected again in the
        // whole stream.
        const bool selected = m_qwCursorIndex != UINT64_MAX;
        const uint32_t sequence = m_sCursor.dwSequence;
        const int column = m_iCursorColumn;
        // The reader is switched before the release, so a running time search is stopped while the
        // filtered reader is still alive.
        Set_Current_Reader(m_iTraces_Base);
        m_iTraces_Filtered->Release();
        m_iTraces_Filtered = nullptr;
        m_iTraces_Base->Clr_Filter(1);
        m_qwWindowStart = 0;
        m_cUi.m_pCbx_AutoScroll->setChecked(false);
        m_cUi.m_pTraces_Slider->setValue(0);
        m_cUi.m_pTraces->setCurrentCell(-1, -1);
        m_iCursorColumn = -1;
        m_qwCursorIndex = UINT64_MAX;
        Update_Counters();
        Update_Traces(1);
        Update_Status();
        if (selected)
        {
            m_iCursorColumn = column;
            // The record is found again by sequence, because its index differs between the
            // filtered view and the whole stream.
            Set_Cursor_Position(sequence, column);
        }
    }
    m_pPr_Filter->Set_Active(0);
}

// ---------------------------------------------------------------------------------------------------------------
// Highlight

void CSorlen::SLT_Hightlight_Apply()
{
    // Compiles and stores in the history only after an edit has cleared the compiled flag.
    // Applying again without an edit just redraws.
    if (!m_pPr_Highlight->Is_Compiled())
    {
        const QByteArray text = m_cUi.m_pLed_Highlight_Predicate->text().toUtf8();
        if (!Set_Predicate_Or_Report(m_pPr_Highlight, text))
        {
            return;
        }
        m_pPr_Highlight->Set_Compiled(1);
        Update_Predicates_History(text.constData());
    }
    Update_Traces(1);
}

// Any edit marks that field's expression for compiling again. The sender tells which of the four
// fields changed.
void CSorlen::SLT_Predicate_Text_Changed(const QString&)
{
    QObject* field = sender();
    if (field == m_cUi.m_pLed_Search_Predicate)
    {
        m_pPr_Search->Set_Compiled(0);
    }
    else if (field == m_cUi.m_pLed_Filtering_Predicate)
    {
        m_pPr_Filter->Set_Compiled(0);
    }
    else if (field == m_cUi.m_pLed_Export_Predicate)
    {
        m_pPr_Export->Set_Compiled(0);
    }
    else if (field == m_cUi.m_pLed_Highlight_Predicate)
    {
        const bool wasCompiled = m_pPr_Highlight->Is_Compiled() != 0;
        m_pPr_Highlight->Set_Compiled(0);
        if (wasCompiled)
        {
            Update_Traces(1);   // the old expression's underline goes at once
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// History, completer and help

void CSorlen::Update_Predicates_History(const char* text)
{
    Predicates_History_Add(m_pNode, text);
}

// Opens the history pop-up under the field that belongs to the clicked button, with a height of
// 250. The button is passed on so that SLT_Predicates_History_Close can route the chosen text
// back.
void CSorlen::SLT_Predicates_History()
{
    QObject* from = sender();
    const std::pair<QPushButton*, QLineEdit*> fields[] = {
        {m_cUi.m_pBtn_Search_History, m_cUi.m_pLed_Search_Predicate},
        {m_cUi.m_pBtn_Filtering_History, m_cUi.m_pLed_Filtering_Predicate},
        {m_cUi.m_pBtn_Export_History, m_cUi.m_pLed_Export_Predicate},
        {m_cUi.m_pBtn_Highlight_History, m_cUi.m_pLed_Highlight_Predicate},
    };
    for (const auto& field : fields)
    {
        if (from == field.first)
        {
            QLineEdit* edit = field.second;
            const QPoint topLeft = edit->parentWidget()->mapToGlobal(edit->pos());
            // The y value is the field's bottom, one pixel up, plus a 4-pixel gap.
            m_pPredicateDlg->Show(topLeft.x(), topLeft.y() + edit->height() - 1 + 4, edit->width(), 250, field.first,
                                  m_pNode);
            return;
        }
    }
    // A sender that matches no button gets the pop-up at 0,0 with zero width.
    m_pPredicateDlg->Show(0, 0, 0, 250, from, m_pNode);
}

void CSorlen::SLT_Predicates_History_Close(QObject* receiver, QString& text)
{
    const std::pair<QPushButton*, QLineEdit*> fields[] = {
        {m_cUi.m_pBtn_Search_History, m_cUi.m_pLed_Search_Predicate},
        {m_cUi.m_pBtn_Filtering_History, m_cUi.m_pLed_Filtering_Predicate},
        {m_cUi.m_pBtn_Export_History, m_cUi.m_pLed_Export_Predicate},
        {m_cUi.m_pBtn_Highlight_History, m_cUi.m_pLed_Highlight_Predicate},
    };
    for (const auto& field : fields)
    {
        if (receiver == field.first)
        {
            // Setting the text emits textChanged, which marks the expression for compiling again.
            field.second->setText(text);
            field.second->setFocus();
            return;
        }
    }
}

// Returns the first of the four expression fields that has focus, or null when none has.
QLineEdit* CSorlen::Focused_Predicate_Field() const
{
    for (QLineEdit* field : {m_cUi.m_pLed_Search_Predicate, m_cUi.m_pLed_Filtering_Predicate,
                             m_cUi.m_pLed_Export_Predicate, m_cUi.m_pLed_Highlight_Predicate})
    {
        if (field->hasFocus())
        {
            return field;
        }
    }
    return nullptr;
}

void CSorlen::SLT_SC_Show_Predicates_History()
{
    QLineEdit* field = Focused_Predicate_Field();
    // The key opens the same pop-up as clicking the field's history button. Without a focused
    // field it does nothing.
    QPushButton* button = field == m_cUi.m_pLed_Search_Predicate      ? m_cUi.m_pBtn_Search_History
                          : field == m_cUi.m_pLed_Filtering_Predicate ? m_cUi.m_pBtn_Filtering_History
                          : field == m_cUi.m_pLed_Export_Predicate    ? m_cUi.m_pBtn_Export_History
                          : field == m_cUi.m_pLed_Highlight_Predicate ? m_cUi.m_pBtn_Highlight_History
                                                                      : nullptr;
    if (button)
    {
        button->click();
    }
}

// The menu is parented to the window. The caller deletes it after exec.
QMenu* CSorlen::Build_Completer_Menu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QString::fromLatin1("VCompleter"));
    for (const char* entry : g_pCompleterVariables)
    {
        menu->addAction(QString::fromLatin1(entry));
    }
    QMenu* operators = menu->addMenu(QString::fromLatin1("Operators"));
    for (const char* entry : g_pCompleterOperators)
    {
        operators->addAction(QString::fromLatin1(entry));
    }
    QMenu* enums = menu->addMenu(QString::fromLatin1("Enums"));
    for (const char* entry : g_pLevelNames)
    {
        // Level names go in quotes, so ERROR is inserted as "ERROR".
        enums->addAction(QString::fromLatin1("\"%1\"").arg(QString::fromLatin1(entry)));
    }
    return menu;
}

void CSorlen::Completer_Insert(QLineEdit* field, const QString& entry)
{
    // A menu shows "&&" as one ampersand, and one is what the language wants.
    field->insert(entry == QString::fromLatin1("&&") ? QString::fromLatin1("&") : entry);
}

// exec runs a nested event loop, and either the field or the menu may be destroyed during it.
// QPointer turns null in that case.
void CSorlen::SLT_SC_Compleater()
{
    QPointer<QLineEdit> field = Focused_Predicate_Field();
    if (!field)
    {
        return;
    }
    QPointer<QMenu> menu = Build_Completer_Menu();
    const QString before = field->text().left(field->cursorPosition());
    // Places the menu under the text cursor. x is the pixel width of the text before the cursor,
    // and y is the field's bottom edge.
    const QPoint at = field->mapToGlobal(QPoint(QFontMetrics(field->font()).horizontalAdvance(before),
                                                field->height()));
    QAction* chosen = menu->exec(at);
    const QString entry = chosen ? chosen->text() : QString();
    // delete on a null pointer does nothing, so this covers a menu destroyed during exec.
    delete menu.data();
    if (field && !entry.isEmpty())
    {
        Completer_Insert(field, entry);
    }
}

void CSorlen::SLT_Predicates_Help()
{
    if (!m_pHelpDlg)
    {
        // Created on first use and reused afterwards.
        m_pHelpDlg = new CHelpDlg(this, Qt::Window);
    }
    m_pHelpDlg->Show(QString::fromLatin1("qrc:/Sorlen/Resources/Predicate.html"));
}

// ---------------------------------------------------------------------------------------------------------------
// Context menu

QString CSorlen::Menu_Filter_Text(int entry, const stCursorItem& record)
{
    QString constant;
    // Builds a filter expression matching one field of the record. An empty result disables the
    // menu entry. For example, wID 17 gives $ID$="17".
    switch (entry)
    {
    case eByID:
        return QString::fromLatin1("$ID$=\"%1\"").arg(record.wID);
    case eByLevel:
        // A level past the end of g_pLevelNames has no name, so no expression is built.
        if (record.dwLevel >= sizeof(g_pLevelNames) / sizeof(g_pLevelNames[0]))
        {
            return QString();
        }
        return QString::fromLatin1("$Level$=\"%1\"").arg(QString::fromLatin1(g_pLevelNames[record.dwLevel]));
    case eByModule:
        return QString::fromLatin1("$Module$=\"%1\"").arg(record.dwModuleID);
    case eByCPU:
        return QString::fromLatin1("$Proc$=\"%1\"").arg(record.bCPU);
    case eByThread:
        return QString::fromLatin1("$Thread$=\"%1\"").arg(record.dwThreadID);
    case eByFile:
        // The text fields use the << operator with an escaped constant. A text that cannot be
        // escaped leaves its entry disabled.
        return Escape_Constant(Of(record.sFileName), constant) ? QString::fromLatin1("$File$<<\"%1\"").arg(constant)
                                                                : QString();
    case eByFunction:
        return Escape_Constant(Of(record.sFunction), constant) ? QString::fromLatin1("$Func$<<\"%1\"").arg(constant)
                                                                : QString();
    case eByText:
        return Escape_Constant(Of(record.sText), constant) ? QString::fromLatin1("$Text$<<\"%1\"").arg(constant)
                                                            : QString();
    default:
        return QString();
    }
}

// Builds the table's context menu from the window's own actions, the seven auto-highlight kinds
// and, when a record is selected, the filter entries.
QMenu* CSorlen::Build_Traces_Menu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QString::fromLatin1("VTracesMenu"));
    // The window's own actions, so that the menu shows their keys.
    menu->addAction(Get_Action(eToggleBookmark));
    QAction* next = Get_Action(eNextBookmark);
    // Next bookmark is shown disabled when there are no bookmarks.
    next->setEnabled(!m_cBookmarks.isEmpty());
    // Disabled, the action's key would stay dead after the menu: it is enabled again when the menu goes.
    connect(menu, &QObject::destroyed, next, [next]() { next->setEnabled(true); });
    menu->addAction(next);
    menu->addSeparator();
    menu->addAction(Get_Action(eOpenInIde));
    menu->addSeparator();

    QMenu* highlight = menu->addMenu(QIcon(QString::fromLatin1(":/Sorlen/Resources/marker.png")),
                                     QString::fromLatin1("Auto-highlighting"));
    // Mirrors the first seven items of the highlight box, with the current kind checked. Choosing
    // an entry sets the box's index, so the box's own handler applies it.
    for (int kind = 0; kind < 7; ++kind)
    {
        QAction* entry = highlight->addAction(m_cUi.m_pCbx_Highlight->itemText(kind));
        entry->setCheckable(true);
        entry->setChecked(kind == m_iHighlightKind);
        connect(entry, &QAction::triggered, this, [this, kind]() { m_cUi.m_pCbx_Highlight->setCurrentIndex(kind); });
    }

    // Filter entries need a selected record, because their expressions are built from it.
    if (m_cUi.m_pTraces->currentRow() >= 0 && m_qwCursorIndex != UINT64_MAX)
    {
        QMenu* filter = menu->addMenu(QIcon(QString::fromLatin1(":/Tabs/Resources/filter.png")),
                                      QString::fromLatin1("Filter"));
        // While a filter is active, the only entry is Disable, which turns it off through
        // Filter(0).
        if (m_pPr_Filter->Is_Active())
        {
            QAction* disable = filter->addAction(QString::fromLatin1("Disable"));
            connect(disable, &QAction::triggered, this, [this]() { Filter(0); });
        }
        else
        {
            for (int entry = 0; entry < eMenuFilterCount; ++entry)
            {
                QAction* action = filter->addAction(QString::fromLatin1(g_pMenuFilterNames[entry]));
                const QString text = Menu_Filter_Text(entry, m_sCursor);
                action->setEnabled(!text.isEmpty());
                // The text is fixed when the menu is built. Setting it marks the expression for
                // compiling again, then Filter(0) compiles and applies it without adding it to the
                // history.
                connect(action, &QAction::triggered, this, [this, text]() {
                    m_cUi.m_pLed_Filtering_Predicate->setText(text);
                    Filter(0);
                });
            }
        }
    }
    return menu;
}

void CSorlen::SLT_Traces_Menu(const QPoint& position)
{
    QPointer<QMenu> menu = Build_Traces_Menu();
    // The position arrives in viewport coordinates and is mapped to the screen for exec.
    menu->exec(m_cUi.m_pTraces->viewport()->mapToGlobal(position));
    delete menu.data();
}
