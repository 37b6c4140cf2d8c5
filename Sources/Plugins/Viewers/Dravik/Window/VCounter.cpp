// The counter dialog; see VCounter.h.
#include "VCounter.h"
#include "ScreenFit.h"

#include "ScriptShell.h"
#include "VLibrary.h"
#include "qcounteritem.h"
#include "qcountersmodel.h"
#include "ui_VCounter.h"

#include <QColorDialog>
#include <QListWidgetItem>
#include <QPointer>
#include <QStringList>

#include <cfloat>
#include <cmath>
#include <vector>

namespace
{
// NaN equals NaN here: a box that showed NaN and still does was left alone.
bool Same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// A getter and setter pair as member pointers, so one loop in the constructor and one in Apply
// cover all four limits; g_aLimits must follow the same order as the eLimit values and the boxes
// arrays.
struct sLimit
{
    double (CCounterItem::*get)();
    void (CCounterItem::*set)(double);
};

// In the order Apply passes them on: graph maximum, graph minimum, alarm maximum, alarm minimum.
const sLimit g_aLimits[] = {
    {&CCounterItem::GetMax, &CCounterItem::SetMax},
    {&CCounterItem::GetMin, &CCounterItem::SetMin},
    {&CCounterItem::GetMaxAlert, &CCounterItem::SetMaxAlert},
    {&CCounterItem::GetMinAlert, &CCounterItem::SetMinAlert},
};
} // namespace

// Without an item the colour starts as 0xFFFFFFFF and every field keeps the form's values. One
// reference is taken on the trace here and released in the destructor.
CCounterDlg::CCounterDlg(CCountersModel* model, CCounterItem* item, IScriptsManager* scripts,
                         CScriptLibraryDlg* library, IK3_Trace* trace, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_pUi(new Ui::VCounterDlg)
    , m_pItem(item)
    , m_uColor(item ? item->GetColor() : 0xFFFFFFFFu)
    , m_pModel(model)
    , m_pLibrary(library)
    , m_pTrace(trace)
    , m_pScripts(scripts)
{
    m_pUi->setupUi(this);
    CScreenFit::Install(this);
    setAttribute(Qt::WA_NativeWindow);
    if (m_pTrace)
    {
        m_pTrace->Add_Ref();
        m_pTrace->Register_Module("Tel/Vwr/Cnt", &m_pModule);
    }

    QDoubleSpinBox* boxes[eLimits] = {m_pUi->m_pDsbYMax, m_pUi->m_pDsbYMin, m_pUi->m_pDsbAlarmMax,
                                      m_pUi->m_pDsbAlarmMin};
    for (QDoubleSpinBox* box : boxes)
    {
        // The range is widened before any value is set: QDoubleSpinBox defaults to 0..99.99 and
        // would otherwise clamp a negative or large limit.
        box->setRange(-DBL_MAX, DBL_MAX);
    }
    m_pUi->m_pCbxDrawingAlgo->clear();
    // One entry per algorithm from eSimple up to eCyclogram, so a combo index equals the algorithm
    // value; both the constructor and SLT_Apply rely on this.
    for (uint32_t algo = CCounterItemBase::eSimple; algo <= CCounterItemBase::eCyclogram; algo++)
    {
        m_pUi->m_pCbxDrawingAlgo->addItem(CCounterItem::GetAlgoName(static_cast<CCounterItemBase::eAlgo>(algo)));
    }
    if (m_pItem)
    {
        m_pUi->m_pLedName->setText(m_pItem->GetFullUserName());
        for (int limit = 0; limit < eLimits; limit++)
        {
            boxes[limit]->setValue((m_pItem->*g_aLimits[limit].get)());
            // The box's own value is stored, after its rounding. For example, with two decimals a
            // limit of 1.234 shows as 1.23, and Apply passes nothing on while the box still reads
            // 1.23.
            m_aShown[limit] = boxes[limit]->value();
        }
        m_pUi->m_pCbxDrawingAlgo->setCurrentIndex(static_cast<int>(m_pItem->GetAlgo()));
        if (QIcon* icon = m_pItem->GetIcon())
        {
            m_pUi->m_pBtnColor->setIcon(*icon);
        }
    }

    connect(m_pUi->m_pBtnApply, &QPushButton::released, this, &CCounterDlg::SLT_Apply);
    connect(m_pUi->m_pBtnCancel, &QPushButton::released, this, &CCounterDlg::SLT_Cancel);
    connect(m_pUi->m_pBtnColor, &QPushButton::released, this, &CCounterDlg::SLT_Color);
    connect(m_pUi->m_pBtnLuaLibrary, &QPushButton::released, this, &CCounterDlg::SLT_ScriptLibrary);
    UpdateScripts();
}

CCounterDlg::~CCounterDlg()
{
    // Only the trace is released; the other pointers are lent and are just cleared.
    m_pItem = nullptr;
    m_pModel = nullptr;
    m_pLibrary = nullptr;
    if (m_pTrace)
    {
        m_pTrace->Release();
        m_pTrace = nullptr;
    }
}

// A row is ticked when any child of the item is a CScriptShell with that file name. Children that
// are not scripts never tick a row.
void CCounterDlg::UpdateScripts()
{
    QStringList files;
    if (m_pLibrary)
    {
        m_pLibrary->GetItems(files);
    }
    QListWidget* list = m_pUi->m_pLiwScripts;
    list->clear();
    for (const QString& file : files)
    {
        auto* row = new QListWidgetItem(file, list);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        bool attached = false;
        const int children = m_pItem ? m_pItem->GetChildCount() : 0;
        for (int i = 0; i < children && !attached; i++)
        {
            auto* shell = dynamic_cast<CScriptShell*>(m_pItem->GetChild(i));
            attached = shell && shell->GetFileName() == file;
        }
        row->setCheckState(attached ? Qt::Checked : Qt::Unchecked);
    }
}

void CCounterDlg::SLT_Apply()
{
    // With no item there is nothing to change, so the dialog ends with 0.
    if (!m_pItem)
    {
        done(0);
        return;
    }
    bool changed = false;
    const QString name = m_pUi->m_pLedName->text();
    if (name != m_pItem->GetFullUserName())
    {
        m_pItem->SetFullUserName(name);
        changed = true;
    }
    if (m_pItem->GetColor() != m_uColor)
    {
        m_pItem->SetColor(m_uColor);
        changed = true;
    }
    const QDoubleSpinBox* boxes[eLimits] = {m_pUi->m_pDsbYMax, m_pUi->m_pDsbYMin, m_pUi->m_pDsbAlarmMax,
                                            m_pUi->m_pDsbAlarmMin};
    for (int limit = 0; limit < eLimits; limit++)
    {
        const double value = boxes[limit]->value();
        // A limit is written only when its box differs from what it showed at opening and the item
        // does not already hold that value.
        if (!Same(value, m_aShown[limit]) && !((m_pItem->*g_aLimits[limit].get)() == value))
        {
            (m_pItem->*g_aLimits[limit].set)(value);
            changed = true;
        }
    }
    const int algo = m_pUi->m_pCbxDrawingAlgo->currentIndex();
    // An index of -1 (empty combo) leaves the algorithm unchanged.
    if (algo >= 0 && static_cast<uint32_t>(algo) != static_cast<uint32_t>(m_pItem->GetAlgo()))
    {
        m_pItem->SetAlgo(static_cast<CCounterItemBase::eAlgo>(algo));
        changed = true;
    }
    // Script changes do not count toward the result: it is 1 only when the name, colour, a limit
    // or the algorithm changed.
    Apply_Scripts();
    done(changed ? 1 : 0);
}

void CCounterDlg::Apply_Scripts()
{
    if (!m_pModel)
    {
        return;
    }
    std::vector<CScriptShell*> detached;
    // Every child is pulled off through the model. The loop stops at the first child that is not a
    // script, which stays on the item together with the children after it.
    while (m_pItem->GetChildCount() > 0)
    {
        const int count = m_pItem->GetChildCount();
        auto*     shell = dynamic_cast<CScriptShell*>(m_pItem->GetChild(0));
        if (!shell)
        {
            if (m_pTrace)
            {
                // Logged as the step of Apply it belongs to.
                m_pTrace->Trace(0, EK3TRACE_LEVEL_ERROR, m_pModule, static_cast<uint16_t>(__LINE__), __FILE__,
                                "SLT_Apply", "Counter item child isn't ScripShell!");
            }
            break;
        }
        m_pModel->Pull(shell);
        detached.push_back(shell);
        if (m_pItem->GetChildCount() >= count)
        {
            break; // not taken off: stop rather than loop
        }
    }

    // The ticked rows in the library's order, reusing a detached script of the same file.
    QStringList rows;
    QListWidget* list = m_pUi->m_pLiwScripts;
    for (int i = 0; i < list->count(); i++)
    {
        const QListWidgetItem* row = list->item(i);
        rows << row->text();
        if (row->checkState() != Qt::Checked)
        {
            continue;
        }
        CScriptShell* shell = nullptr;
        // Each row takes at most one detached shell. Erasing and then breaking at once keeps the
        // iterator from being used after the erase.
        for (auto it = detached.begin(); it != detached.end(); ++it)
        {
            if ((*it)->GetFileName() == row->text())
            {
                shell = *it;
                detached.erase(it);
                break;
            }
        }
        m_pModel->Push(m_pItem, shell ? shell : new CScriptShell(m_pScripts, row->text()));
    }

    // A script whose file the library does not list has no row to untick: it stays, after the ticked ones.
    for (CScriptShell* shell : detached)
    {
        // Example: the item has a.lua and x.lua, the library lists a.lua and b.lua, and only b.lua
        // is ticked. a.lua has an unticked row and is deleted; x.lua has no row and is pushed back
        // after b.lua.
        if (rows.contains(shell->GetFileName()))
        {
            delete shell;
        }
        else
        {
            m_pModel->Push(m_pItem, shell);
        }
    }
}

void CCounterDlg::SLT_Cancel()
{
    done(0);
}

void CCounterDlg::SLT_Color()
{
    // The dialog starts opaque at the chosen colour's RGB.
    QPointer<QColorDialog> dialog = new QColorDialog(QColor::fromRgb(qRed(m_uColor), qGreen(m_uColor),
                                                                     qBlue(m_uColor)), this);
    // With the alpha channel shown, rgba() keeps whatever alpha the user picks, even though the
    // dialog opens opaque.
    dialog->setOption(QColorDialog::ShowAlphaChannel);
    int result = QDialog::Rejected;
    // The QPointer turns null if the dialog is destroyed while the nested loop runs, so each use
    // after this point checks it first.
    if (!Run_Nested_Loop(m_fnRunner, this, [&dialog, &result]() {
            if (dialog)
            {
                result = dialog->exec();
            }
        }))
    {
        return;
    }
    if (!dialog)
    {
        return;
    }
    if (result == QDialog::Accepted)
    {
        m_uColor = dialog->selectedColor().rgba();
        if (m_pModel)
        {
            // When the model has no icon for the new colour, the button keeps its old icon, but
            // the new colour is still applied.
            if (QIcon* icon = m_pModel->GetIcons()->GetIcon(m_uColor))
            {
                m_pUi->m_pBtnColor->setIcon(*icon);
            }
        }
    }
    delete dialog;
}

void CCounterDlg::SLT_ScriptLibrary()
{
    // The library dialog is lent, so a QPointer is used to see whether it was destroyed during the
    // nested loop.
    QPointer<CScriptLibraryDlg> library = m_pLibrary;
    if (!library)
    {
        return;
    }
    int result = QDialog::Rejected;
    if (!Run_Nested_Loop(m_fnRunner, this, [&library, &result]() {
            if (library)
            {
                result = library->exec();
            }
        }))
    {
        return;
    }
    if (result == QDialog::Accepted)
    {
        // The list is rebuilt from the item's children, so any ticks changed in the list before
        // opening the library are replaced.
        UpdateScripts();
    }
}
