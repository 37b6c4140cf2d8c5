// The viewer's side of exporting and of opening a record's source line in an outside editor: the Export page
// starts the export worker on its thread and shows its progress and end; the "Open in viewer/IDE" action hands the
// selected record to the library's launcher.
#include "Sorlen.h"

#include <QMessageBox>

#include "K3Trace.h"

// Must run before the first export. It moves the export worker onto its own thread and wires both
// directions with queued connections. The start signals run the export on the worker thread, while
// progress and the close report come back to the window's thread.
void CSorlen::Connect_Export()
{
    // From here on, m_cExport's queued slots run in m_cExport_Thread's event loop, once that
    // thread has been started.
    m_cExport.moveToThread(&m_cExport_Thread);
    // Because the connection is queued, emitting the start signal in SLT_Export returns at once
    // while the export runs on the worker thread.
    connect(this, &CSorlen::SIG_Export_Csv_Start, &m_cExport, &CExport::SLT_Export_Csv, Qt::QueuedConnection);
    connect(this, &CSorlen::SIG_Export_K3_Start, &m_cExport, &CExport::SLT_Export_K3, Qt::QueuedConnection);
    connect(&m_cExport, &CExport::SIG_Progress, this, &CSorlen::SLT_Progress, Qt::QueuedConnection);
    connect(&m_cExport, &CExport::SIG_Close, this, &CSorlen::SLT_Export_Close, Qt::QueuedConnection);
    connect(m_cUi.m_pBtn_Export, &QPushButton::released, this, &CSorlen::SLT_Export);
    // An edited expression is compiled again before the next export.
    connect(m_cUi.m_pLed_Export_Predicate, &QLineEdit::textChanged, this, [this]() { m_pPr_Export->Set_Compiled(0); });

    CExternalIde::Bind(m_pProp, this);
}

// Cancel comes first so that a running export loop ends. Otherwise wait() would block until the
// whole export finished.
void CSorlen::Stop_Export()
{
    m_cExport.Cancel();
    m_cExport_Thread.quit();
    m_cExport_Thread.wait();
}

// Checks in order that there is a reader, warns about a live stream, compiles the optional
// expression, asks for the path, then sets up the progress dialog and the worker before starting
// the thread. Any failing step returns without starting anything.
void CSorlen::SLT_Export()
{
    if (!m_iTraces_Current)
    {
        return;
    }
    if (m_iStream)
    {
        uint32_t active = 0;
        m_iStream->Is_Active(&active);
        // Preset to finished, so a failing Get_Connection_State never produces the warning.
        Tz::stStreamState state{};
        state.dwState = Tz::eStreamFinished;
        if (active && m_iStream->Get_Connection_State(&state) == Tz::eOk && state.dwState == Tz::eStreamOnline)
        {
            QMessageBox::warning(this, tr("Export status"),
                                 tr("Current stream is active, exporting may take significant time or newest data "
                                    "may not appear in result file!"),
                                 QMessageBox::Ok);
        }
    }

    CPr_Trace* predicate = nullptr;
    const QString expression = m_cUi.m_pLed_Export_Predicate->text();
    // An empty field leaves predicate null, which means the export has no expression to apply.
    if (!expression.isEmpty())
    {
        // The expression is compiled and stored in the history only after an edit. The textChanged
        // hook in Connect_Export clears the compiled flag on every edit.
        if (!m_pPr_Export->Is_Compiled())
        {
            if (!Set_Predicate_Or_Report(m_pPr_Export, expression.toUtf8()))
            {
                return;
            }
            m_pPr_Export->Set_Compiled(1);
            Update_Predicates_History(expression.toUtf8().constData());
        }
        predicate = m_pPr_Export;
    }

    // Ask_Path opens a dialog and the window may be destroyed meanwhile. The guard turns null in
    // that case, and nothing further is touched.
    QPointer<CSorlen> guard(this);
    QString path;
    CExport::eFormat format = CExport::eFormatCsv;
    if (!CExport::Ask_Path(this, path, format) || !guard)
    {
        return;
    }

    Create_Progress_Dialog(tr("Export"), eProgressExport);
    if (!m_pProgress)
    {
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_pProgress is NULL",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        return;
    }

    // The table's columns stand for the column actions' check states.
    bool shown[CExport::eColTime];
    // Only the columns before eColTime are read from the table's hidden state. Select_Columns then
    // fills all COLUMNS entries, from the all-columns radio button and this array.
    for (int column = 0; column < CExport::eColTime; ++column)
    {
        shown[column] = !m_cUi.m_pTraces->isColumnHidden(column);
    }
    uint32_t columns[CExport::COLUMNS];
    CExport::Select_Columns(m_cUi.m_Rbx_Export_Columns_All->isChecked(), shown, columns);

    m_pProgress->setValue(0);
    m_pProgress->show();

    // The worker gets the current reader, so with a filter active only the filtered records are
    // exported.
    if (!m_cExport.Initialize(m_qwStreamTime, predicate, columns, m_iTraces_Current, path.toUtf8().constData(),
                              format, m_iTraces_Own))
    {
        Delete_Progress_Dialog();
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_cExport.Initialize failed",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        return;
    }
    // The thread is started before the signal is emitted. The queued start event is handled by its
    // event loop either way.
    m_cExport_Thread.start(QThread::InheritPriority);
    if (format == CExport::eFormatK3)
    {
        emit SIG_Export_K3_Start();
    }
    else
    {
        emit SIG_Export_Csv_Start();
    }
}

// Runs on the window's thread when the worker reports its end. Quitting and waiting here leaves
// the thread stopped, so the next export can start it again.
void CSorlen::SLT_Export_Close(bool failed, quint8 code)
{
    m_cExport_Thread.quit();
    m_cExport_Thread.wait();
    Delete_Progress_Dialog();
    if (failed)
    {
        QMessageBox::critical(this, tr("Oops !"),
                              tr("Export is failed") + QString::fromLatin1(CExport::Code_Text(code)), QMessageBox::Ok);
    }
}

void CSorlen::SLT_Traces_View()
{
    CExternalIde::sSource source;
    source.pFilePath = m_sCursor.sFilePath.Get();
    source.pFileName = m_sCursor.sFileName.Get();
    source.wLine = m_sCursor.wLine;
    // With no selected row, the cursor index is UINT64_MAX and the launcher gets null instead of a
    // source.
    CExternalIde::Open_Source(this, m_pProp, m_qwCursorIndex == UINT64_MAX ? nullptr : &source);
}
