// The window's scripting side and its CSV export: the started script shells with the analysis report page and its
// timer, the analysis window handed to running scripts, the script editors, library and help it owns, and the
// export slots that start, end and cancel the export worker on the export thread.
#include "dravik.h"

#include "VHelp.h"
#include "VLibrary.h"
#include "VScriptIde.h"
#include "DialogFolder.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QScrollBar>
#include <QTabBar>

namespace
{
constexpr uint64_t NONE = ~0ull;
constexpr int      REPORT_PERIOD_MS = 500;
} // namespace

// ------------------------------------------------------------------------------------------------------------
// IScriptsIdeOwner

int CDravik::AddScriptIde(const QString& file)
{
    return m_cEditors.Add(file);
}

int CDravik::ShowModalScriptIde(const QString& file)
{
    return m_cEditors.Show_Modal(file);
}

int CDravik::DelScriptIde(const QString& file)
{
    return m_cEditors.Del(file);
}

int CDravik::CloseAllScriptIde()
{
    return m_cEditors.Close_All();
}

void CDravik::Scripts_Teardown()
{
    // The script tools go while the window is still whole: editors save their changes, the library lets go of
    // the configuration node. Editors forgotten at closing are children of the window and are found as such.
    delete m_pHelp;
    m_pHelp = nullptr;
    delete m_pLibrary;
    m_pLibrary = nullptr;
    m_cEditors.Forget_All();
    qDeleteAll(findChildren<CScriptIde*>(QString(), Qt::FindDirectChildrenOnly));
}

// ------------------------------------------------------------------------------------------------------------
// IScriptsManager and the analysis report

int CDravik::AddScript(CScriptShell* shell)
{
    if (!m_cShells.Add(shell, m_iReader, m_pTrace, this))
    {
        return 0;
    }
    if (m_cShells.Count() == 1)
    {
        Report_Page_Show();
    }
    return 1;
}

int CDravik::DelScript(CScriptShell* shell)
{
    // Shells leave while the counters model is destroyed, before the window's widgets and this list go.
    const bool listed = m_cShells.Del(shell);
    if (m_cShells.Count() == 0)
    {
        Report_Page_Hide();
    }
    return listed ? 1 : 0;
}

void CDravik::Report_Page_Show()
{
    m_cUi.m_pReport->clear();
    m_cUi.m_pTabView->tabBar()->show();
    if (!m_pTimerReport)
    {
        m_pTimerReport = new QTimer(this);
        connect(m_pTimerReport, &QTimer::timeout, this, &CDravik::SLT_Timer_Report);
    }
    m_pTimerReport->start(REPORT_PERIOD_MS);
}

void CDravik::Report_Page_Hide()
{
    if (m_pTimerReport)
    {
        m_pTimerReport->stop();
        delete m_pTimerReport;
        m_pTimerReport = nullptr;
    }
    SLT_Lua_Stop_Controls();
}

void CDravik::SLT_Lua_Stop_Controls()
{
    m_cUi.m_pTabView->setCurrentIndex(0);
    m_cUi.m_pTabView->tabBar()->hide();
}

void CDravik::SLT_Timer_Report()
{
    // A script that failed to start on its worker shows as stopped from now on.
    for (CScriptShell* shell : m_cShells.Settle())
    {
        if (m_pModel)
        {
            m_pModel->EmitData(shell, QVector<int>{Qt::CheckStateRole});
        }
    }
    if (m_cUi.m_pCbx_Report_Freeze->isChecked())
    {
        return;
    }
    // The reader keeps reading where it was: a refresh must not throw the view back to the top.
    QTextEdit*  report = m_cUi.m_pReport;
    const int   vertical = report->verticalScrollBar()->value();
    const int   horizontal = report->horizontalScrollBar()->value();
    report->setHtml(m_cShells.Report());
    report->verticalScrollBar()->setValue(vertical);
    report->horizontalScrollBar()->setValue(horizontal);
}

void CDravik::Set_Lua_Window(uint64_t firstIndex, uint64_t start, uint64_t end)
{
    m_cShells.Set_Window(firstIndex, start, end);
}

void CDravik::SLT_Lua_Window(bool on)
{
    if (!on)
    {
        return;
    }
    const uint64_t span = Span();
    const uint64_t end = span > NONE - m_qwWindowStart ? NONE : m_qwWindowStart + span;
    Set_Lua_Window(m_qwWindowIndex, m_qwWindowStart, end);
}

void CDravik::SLT_Lua_Full(bool on)
{
    if (on)
    {
        Set_Lua_Window(0, 0, NONE);
    }
}

void CDravik::SLT_Lua_Help()
{
    m_pHelp = CHelpDlg::Replace(m_pHelp, QString::fromLatin1(CHelpDlg::SCRIPTING), this);
}

void CDravik::SLT_Lua_Library()
{
    if (!m_pLibrary)
    {
        return;
    }
    m_pLibrary->setModal(false);
    m_pLibrary->Show();
}

// ------------------------------------------------------------------------------------------------------------
// CSV export

bool CDravik::Export_Box(int icon, const QString& title, const QString& text)
{
    return Run_Nested_Loop([&]() {
        QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
        box.exec();
    });
}

void CDravik::SLT_Export()
{
    // One export at a time; the end of the last one may still be on its way.
    if (!m_pTelemetryReader || !m_pModel || m_uClosed || m_cExportThread.isRunning())
    {
        return;
    }
    const uint64_t from = Text_To_TelemetryTime(m_cUi.m_pLed_Export_Time1->text().toUtf8().constData());
    const uint64_t to = Text_To_TelemetryTime(m_cUi.m_pLed_Export_Time2->text().toUtf8().constData());
    CVector<unsigned int> flags(128, 128, 0);

    if (Is_Stream_Active())
    {
        Tz::stStreamState state{2, 0};
        if (m_pStream->Get_Connection_State(&state) == 0 && state.dwState == 0 &&
            !Export_Box(QMessageBox::Warning, QStringLiteral("Export status"),
                        QStringLiteral("Current stream is active, exporting may take significant time or newest data "
                                       "may not appear in result file!")))
        {
            return;
        }
    }
    if (from == NONE || to == NONE)
    {
        Export_Box(QMessageBox::Critical, QStringLiteral("Oops !"), QStringLiteral("Date/time format is wrong !"));
        return;
    }

    // Without a live stream there is no "Enable" column to switch counters on with: every bound counter counts.
    const bool everyEnabled = !m_pStream;
    if (m_cUi.m_Rbx_Export_All->isChecked())
    {
        const uint16_t bound = m_pModel->GetMaxId();
        for (uint32_t id = 0; id < bound; id++)
        {
            CCounterItem* item = m_pModel->GetItemById(static_cast<unsigned short>(id));
            if (item && (everyEnabled || item->GetEnable()))
            {
                *flags.Slot(id) = 1;
            }
        }
    }
    else if (m_cUi.m_Rbx_Export_Visible->isChecked())
    {
        const uint32_t count = m_pModel->GetVisibleItemsCount();
        for (uint32_t i = 0; i < count; i++)
        {
            CCounterItem* item = m_pModel->GetVisibleItem(i);
            if (item && item->GetVisible() && item->GetId() != CCounterItem::UNBOUND)
            {
                *flags.Slot(item->GetId()) = 1;
            }
        }
    }
    else
    {
        const QModelIndex current = m_pSelection->currentIndex();
        auto* node = current.isValid() ? static_cast<CCounterItemBase*>(current.internalPointer()) : nullptr;
        auto* item = node && node->GetType() == CCounterItemBase::eCounter ? static_cast<CCounterItem*>(node)
                                                                           : nullptr;
        if (!item || !(everyEnabled || item->GetEnable()) || item->GetId() == CCounterItem::UNBOUND)
        {
            Export_Box(QMessageBox::Critical, QStringLiteral("Oops !"), QStringLiteral("Counter isn't selected!"));
            return;
        }
        *flags.Slot(item->GetId()) = 1;
    }

    uint64_t first = NONE;
    if (m_pTelemetryReader->Get_Nearest_Index(from, &first) != 0 || first == NONE)
    {
        Export_Box(QMessageBox::Critical, QStringLiteral("Oops !"),
                   QStringLiteral("Date&time value is out of range !"));
        return;
    }
    uint64_t last = NONE;
    if (m_pTelemetryReader->Get_Nearest_Index(to, &last) != 0)
    {
        last = NONE;
    }

    QPointer<QFileDialog> dialog(new QFileDialog(this, tr("Export to file"), DialogFolder::Start()));
    dialog->setNameFilter(QStringLiteral("CSV file (*.csv)"));
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    int accepted = QDialog::Rejected;
    // The dialog is a child of the window: it goes with the window when that is released meanwhile.
    if (!Run_Nested_Loop([&]() { accepted = dialog->exec(); }))
    {
        return;
    }
    const QStringList files = dialog ? dialog->selectedFiles() : QStringList();
    delete dialog.data();
    if (accepted != QDialog::Accepted || files.isEmpty() || files.first().isEmpty() || m_uClosed ||
        m_cExportThread.isRunning())
    {
        return;
    }
    DialogFolder::Used(files.first());

    Create_Progress_Dialog(tr("Export trace events"), eProgressExport);
    if (!m_pProgress)
    {
        DRAVIK_TRACE("SLT_Export", EK3TRACE_LEVEL_ERROR, "[%p] m_pProgress is NULL", static_cast<void*>(this));
        return;
    }
    const QByteArray path = files.first().toUtf8();
    m_pProgress->setValue(0);
    m_pProgress->show();
    if (!m_cExport.Initialize(m_pTelemetryReader, path.constData(), first, last, &flags))
    {
        Delete_Progress_Dialog();
        DRAVIK_TRACE("SLT_Export", EK3TRACE_LEVEL_ERROR, "[%p] m_cExport.Initialize failed",
                     static_cast<void*>(this));
        return;
    }
    m_cExportThread.start(QThread::InheritPriority);
    emit SIG_Export_Start();
}

void CDravik::SLT_Export_Close(bool failed, quint8 code)
{
    static const char* const reasons[] = {
        "",
        ": source file is empty",
        ": can't create file",
        ": can't write",
        ": internal error",
        ": can't read source",
    };
    m_cExportThread.quit();
    m_cExportThread.wait();
    Delete_Progress_Dialog();
    if (failed)
    {
        const char* reason = code < sizeof(reasons) / sizeof(reasons[0]) ? reasons[code] : "";
        Export_Box(QMessageBox::Critical, QStringLiteral("Oops !"),
                   QStringLiteral("Export is failed") + QString::fromLatin1(reason));
    }
}

void CDravik::SLT_Export_Cancel()
{
    if (!m_cExportThread.isRunning())
    {
        return;
    }
    m_cExport.Cancel();
    m_cExportThread.quit();
    m_cExportThread.wait();
    if (!m_cExport.Ended())
    {
        // The thread stopped before the job began: the job is dropped, so no end will be reported for it.
        QCoreApplication::removePostedEvents(&m_cExport, QEvent::MetaCall);
        Export_Progress_Drop();
    }
}

void CDravik::Export_Progress_Drop()
{
    if (!m_pProgress)
    {
        return;
    }
    // The dialog may be emitting the cancel request right now: it is hidden at once and deleted afterwards.
    disconnect(m_pProgress, &QProgressDialog::canceled, this, nullptr);
    m_pProgress->hide();
    m_pProgress->deleteLater();
    m_pProgress = nullptr;
}
