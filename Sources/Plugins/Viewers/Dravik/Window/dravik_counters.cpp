// The window's counters panel (new counters from the stream, bulk commands, selection and the context menu), its
// status labels and shared progress dialog, and its cooperation with the other open viewers.
#include "dravik.h"

#include "Property.h"
#include "Shared/Clock.h"
#include "Shared/Text.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

#include <cstdlib>
#include <cstring>
#include <ctime>

// ------------------------------------------------------------------------------------------------------------
// New counters

void CDravik::SLT_Timer_Counters()
{
    // One pass of Update_Counters runs per tick. A pass does nothing without a reader or model, or
    // once the window is closed.
    Update_Counters();
}

// Files counters into the model. It takes the ids that failed to describe last time, plus every id
// the reader hands out now, and skips ids already filed. A described id either re-binds an item
// the model kept for that name or gets a new item, and is then pushed into the model. Every 33 ms
// the pass yields to painting and timers, and later on it shows a progress dialog. At the end, the
// counter rows visible in the view are refreshed.
void CDravik::Update_Counters()
{
    // m_uClosed is set once the window is closed; a pass must then touch neither the model nor the
    // view.
    if (!m_pTelemetryReader || !m_pModel || m_uClosed)
    {
        return;
    }
    // tick restarts after each yield to time the next one. start stays fixed and decides when a
    // progress dialog is shown.
    uint32_t       tick = GetTickCount();
    const uint32_t start = tick;
    const uint32_t pending = m_pTelemetryReader->Get_New_Counters_Count();
    // Above 1024 new ids, the model's signals are muted so the view does not react to each insert;
    // the reset at the end makes it reread the model. This count leaves out ids carried over in
    // m_cUndescribed, and it also sets the progress range.
    const bool     blocked = pending > 1024;
    if (blocked)
    {
        m_pModel->blockSignals(true);
        m_cUi.m_pCountersView->setUpdatesEnabled(false);
    }

    // Counters whose description failed before come first; each id the model already files is skipped.
    QVector<uint16_t> ids;
    // Swapping empties m_cUndescribed, so this pass refills it only with ids that still fail.
    ids.swap(m_cUndescribed);
    uint16_t next = 0;
    // The reader answers 0 while it has another id; any other answer ends the list.
    while (m_pTelemetryReader->Get_Next_Counter(&next) == 0)
    {
        ids.push_back(next);
    }

    QPointer<QProgressDialog> progress;
    uint32_t                  count = 0;
    bool                      alive = true;
    for (uint16_t id : ids)
    {
        // An id the model already files is not filed a second time.
        if (m_pModel->GetItemById(id))
        {
            continue;
        }
        Tz::stTelemetryCounter record;
        // The record is zeroed so that a reader leaving pName unset gives a null pointer, which is
        // read below as an empty name.
        memset(&record, 0, sizeof(record));
        if (m_pTelemetryReader->Get_Counter(id, &record, 1) != 0)
        {
            // The id is kept for the next timer tick instead of being dropped.
            m_cUndescribed.push_back(id);
            continue;
        }
        const QString name = QString::fromUtf8(record.pName ? record.pName : "");
        // A non-null answer is an item the model already holds for this name. That item takes the
        // new id rather than a second item being made.
        CCounterItem* item = m_pModel->PullLoaded(name);
        if (item)
        {
            item->SetId(id);
        }
        else
        {
            item = new CCounterItem(m_pModel, id);
        }
        count++;
        // The yield waits for more than 33 ms since the last one. For example, ids described 10,
        // 25 and 40 ms after tick yield only after the third.
        if (GetTickInterval(tick, GetTickCount()) > 33)
        {
            // User input waits: only painting and timers run while the tree is being built.
            alive = Run_Nested_Loop([]() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
            // A false answer from the nested loop ends the method at once.
            if (!alive)
            {
                return;
            }
            tick = GetTickCount();
            if (progress)
            {
                progress->setValue(static_cast<int>(count));
            }
            else if (GetTickInterval(start, GetTickCount()) > 100)
            {
                progress = new QProgressDialog(this);
                progress->setWindowModality(Qt::WindowModal);
                progress->setWindowTitle(QStringLiteral("Create counters tree ..."));
                progress->setLabelText(QString());
                progress->setRange(0, static_cast<int>(pending));
                progress->setValue(0);
                progress->show();
            }
        }
        m_pModel->Push(item);
        // The nested loop can close the window; the remaining ids are then left unfiled.
        if (m_uClosed)
        {
            break;
        }
    }
    // QPointer turns null if the dialog was destroyed elsewhere, so only a live dialog is deleted
    // here.
    if (progress)
    {
        progress->hide();
        progress->close();
        delete progress;
    }

    // The visible rows are sampled every 5 pixels from the top of the viewport, stopping at the
    // first point below the last row. Samples that fall on the same row give the same item and are
    // skipped, so a 100-pixel viewport makes at most 20 samples. Only counter items are updated;
    // other item types are passed over.
    const int height = m_cUi.m_pCountersView->viewport()->height();
    CCounterItemBase* last = nullptr;
    for (int y = 0; y < height; y += 5)
    {
        const QModelIndex index = m_cUi.m_pCountersView->indexAt(QPoint(0, y));
        if (!index.isValid())
        {
            break;
        }
        auto* item = static_cast<CCounterItemBase*>(index.internalPointer());
        if (!item || item == last)
        {
            continue;
        }
        last = item;
        if (item->GetType() == CCounterItemBase::eCounter)
        {
            static_cast<CCounterItem*>(item)->Update();
        }
    }

    // The view missed every insert while signals were muted. reset() makes it rebuild from the
    // model before painting resumes.
    if (blocked)
    {
        m_pModel->blockSignals(false);
        m_cUi.m_pCountersView->reset();
        m_cUi.m_pCountersView->setUpdatesEnabled(true);
        m_cUi.m_pCountersView->viewport()->update();
    }
}

// ------------------------------------------------------------------------------------------------------------
// Bulk commands

namespace
{
// Sets the check state in one column for each top-level row, the rows model->index gives with no
// parent. Whether children follow is decided by the model's setData.
void Check_Root_Children(CCountersModel* model, int column, Qt::CheckState state)
{
    const int rows = model->rowCount();
    for (int row = 0; row < rows; row++)
    {
        model->setData(model->index(row, column), static_cast<int>(state), Qt::CheckStateRole);
    }
}
} // namespace

void CDravik::SLT_Enable_All()
{
    // Column 1 carries the enable checks and column 2 the show checks. Render(0) redraws the graph
    // with the new states.
    Check_Root_Children(m_pModel, 1, Qt::Checked);
    m_cUi.m_pGraph->Render(0);
}

void CDravik::SLT_Disable_All()
{
    Check_Root_Children(m_pModel, 1, Qt::Unchecked);
    m_cUi.m_pGraph->Render(0);
}

void CDravik::SLT_Show_All()
{
    // The model counts ids: one past the largest filed id.
    if (m_pModel->GetMaxId() > 50)
    {
        // The test uses GetMaxId rather than the number of counters that would be shown. A model
        // whose largest id passes 50 therefore refuses even with fewer counters. The box is shown
        // without exec, so no nested loop runs, and it deletes itself when closed.
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Limit reached"),
                                    QStringLiteral("Can't display more than 50 counters"), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->show();
        return;
    }
    Check_Root_Children(m_pModel, 2, Qt::Checked);
    m_cUi.m_pGraph->Render(0);
}

void CDravik::SLT_Hide_All()
{
    Check_Root_Children(m_pModel, 2, Qt::Unchecked);
    m_cUi.m_pGraph->Render(0);
}

void CDravik::SLT_Expand_All()
{
    m_cUi.m_pCountersView->expandAll();
    // The column-fitting timer is looked up by object name among the view's children. When none is
    // found, only the expansion happens.
    if (auto* fit = m_cUi.m_pCountersView->findChild<QTimer*>(QStringLiteral("m_pFit_Columns")))
    {
        fit->start();
    }
}

void CDravik::SLT_Collapse_All()
{
    m_cUi.m_pCountersView->collapseAll();
}

// Writes the checkbox into the integer property "Use local settings", which is held by the parent
// of the stream's property group. Without a stream, the checkbox is disabled instead. Each
// property obtained here is released, innermost first.
void CDravik::SLT_Save_Enable()
{
    if (!m_pStream)
    {
        m_cUi.m_pCbx_Save_Enable->setEnabled(false);
        return;
    }
    CProperty* group = nullptr;
    // A nonzero answer or a null group leaves nothing to write into.
    if (m_pStream->Get_Prop(group) != 0 || !group)
    {
        return;
    }
    if (CProperty* parent = group->Get_Parent())
    {
        CProperty* local = nullptr;
        if (parent->Get_SubItem("Use local settings", local) && local)
        {
            // Properties of other types are left unchanged. The checkbox state is stored as 1 or
            // 0.
            if (local->Get_Type() == CProperty::eInt)
            {
                local->Set_Value(static_cast<long long>(m_cUi.m_pCbx_Save_Enable->isChecked() ? 1 : 0));
            }
            local->Release();
        }
        parent->Release();
    }
    group->Release();
}

// ------------------------------------------------------------------------------------------------------------
// Selection and menu

uint16_t CDravik::Get_Selected_ID()
{
    // 0xFFFF is returned without a selection model, and also when the selection holds no counter
    // row. With several counters selected, the first in selectedIndexes order wins.
    if (!m_pSelection)
    {
        return 0xFFFF;
    }
    for (const QModelIndex& index : m_pSelection->selectedIndexes())
    {
        auto* item = static_cast<CCounterItemBase*>(index.internalPointer());
        if (item && item->GetType() == CCounterItemBase::eCounter)
        {
            return static_cast<CCounterItem*>(item)->GetId();
        }
    }
    return 0xFFFF;
}

void CDravik::SLT_Counter_Selected(const QModelIndex& current, const QModelIndex&)
{
    // A counter row inspects its id in the graph if the Inspect box is checked, and selects its
    // section. Any other row, or an invalid index, turns inspection off and selects section -1.
    auto* item = current.isValid() ? static_cast<CCounterItemBase*>(current.internalPointer()) : nullptr;
    int   section = -1;
    if (item && item->GetType() == CCounterItemBase::eCounter)
    {
        auto* counter = static_cast<CCounterItem*>(item);
        m_cUi.m_pGraph->Set_Inspect(m_cUi.m_pCbx_Inspect->isChecked(), counter->GetId());
        section = static_cast<int>(counter->GetSection());
    }
    else
    {
        m_cUi.m_pGraph->Set_Inspect(false, 0xFFFF);
    }
    m_cUi.m_pGraph->Select_Section(section);
    m_cUi.m_pGraph->Render(0);
}

void CDravik::SLT_Counters_Menu(const QPoint& point)
{
    const QModelIndex index = m_cUi.m_pCountersView->indexAt(point);
    auto*             item = index.isValid() ? static_cast<CCounterItemBase*>(index.internalPointer()) : nullptr;
    if (!item)
    {
        return;
    }
    // The menu depends on the row type: counters offer properties, scripts offer editing, and
    // other rows offer expand and collapse.
    QMenu menu;
    if (item->GetType() == CCounterItemBase::eCounter)
    {
        menu.addAction(m_cUi.m_pCntProperties);
    }
    else if (item->GetType() == CCounterItemBase::eScript)
    {
        menu.addAction(m_cUi.m_pCntScriptEdit);
    }
    else
    {
        menu.addAction(m_cUi.m_pCntExpand);
        menu.addAction(m_cUi.m_pCntCollapse);
    }
    QAction* chosen = nullptr;
    // The menu runs inside Run_Nested_Loop. If that reports false, or the window closed while the
    // menu was open, the chosen action is ignored.
    if (!Run_Nested_Loop([&]() { chosen = menu.exec(m_cUi.m_pCountersView->viewport()->mapToGlobal(point)); }) ||
        m_uClosed)
    {
        return;
    }
    if (chosen == m_cUi.m_pCntProperties || chosen == m_cUi.m_pCntScriptEdit)
    {
        // Both properties and script editing go through the double-click handler with the clicked
        // index.
        SLT_Counters_DbClick(index);
    }
    else if (chosen == m_cUi.m_pCntExpand)
    {
        m_cUi.m_pCountersView->expand(index);
    }
    else if (chosen == m_cUi.m_pCntCollapse)
    {
        m_cUi.m_pCountersView->collapse(index);
    }
}

// ------------------------------------------------------------------------------------------------------------
// Status and progress

void CDravik::Update_Status()
{
    // Texts and colours for connection states 0, 1 and 2; entry 3 serves any other value.
    static const struct
    {
        const char* text;
        const char* style;
    } states[] = {
        {"OnLine", "color: rgb(0, 170, 0);"},
        {"OffLine", "color: rgb(230, 0, 3);"},
        {"Finished", "color: rgb(0, 0, 0);"},
        {"Unknown", "color: rgb(230, 0, 3);"},
    };
    if (Is_Stream_Active())
    {
        // The state starts at 2, so a call that leaves the struct untouched reads as Finished.
        Tz::stStreamState state{2, 0};
        m_pStream->Get_Connection_State(&state);
        const int known = state.dwState <= 2 ? static_cast<int>(state.dwState) : 3;
        m_cUi.m_pLbl_Status->setText(QString::fromLatin1(states[known].text));
        // The style is set only when the recorded state changes. An unknown state records 4 rather
        // than 3, because 3 marks the inactive-stream branch below. For example, state 7 shows
        // Unknown in red and records 4; a later inactive stream sees 4 != 3 and turns the label
        // black.
        const int32_t applied = state.dwState <= 2 ? static_cast<int32_t>(state.dwState) : 4;
        if (applied != m_iLastState)
        {
            m_iLastState = applied;
            m_cUi.m_pLbl_Status->setStyleSheet(QString::fromLatin1(states[known].style));
        }
    }
    else
    {
        m_cUi.m_pLbl_Status->setText(QStringLiteral("Finished"));
        if (m_iLastState != 3)
        {
            m_iLastState = 3;
            m_cUi.m_pLbl_Status->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
        }
    }
    Tz::stTelemetryInfo info;
    // The info is zeroed so that, without a reader, the labels show 0 counters, 0 samples and a
    // zero duration.
    memset(&info, 0, sizeof(info));
    if (m_pTelemetryReader)
    {
        m_pTelemetryReader->Get_Info(&info);
    }
    m_cUi.m_pLbl_Counters->setText(QString::number(info.wCounters));
    m_cUi.m_pLbl_Samples->setText(QString::number(static_cast<qulonglong>(info.qwSamples)));
    char text[128];
    // Get_Duration writes nothing into buffers of 32 bytes or less.
    Get_Duration(info.qwDuration, text, sizeof(text));
    m_cUi.m_pLbl_Duration->setText(QString::fromUtf8(text));
}

// Replaces any dialog still around. The new one is not shown here; SLT_Progress shows it with the
// first value. Its cancel button reaches the export or the find cancel slot, depending on kind.
void CDravik::Create_Progress_Dialog(const QString& title, eProgress kind)
{
    Delete_Progress_Dialog();
    m_pProgress = new QProgressDialog(this);
    m_pProgress->setWindowModality(Qt::WindowModal);
    m_pProgress->setWindowTitle(title);
    m_pProgress->setLabelText(QStringLiteral("File position"));
    m_pProgress->setMaximum(100);
    m_pProgress->setValue(0);
    m_pProgress->setFixedSize(220, 100);
    if (kind == eProgressExport)
    {
        connect(m_pProgress, &QProgressDialog::canceled, this, &CDravik::SLT_Export_Cancel);
    }
    else
    {
        connect(m_pProgress, &QProgressDialog::canceled, this, &CDravik::SLT_Find_Cancel);
    }
}

void CDravik::Delete_Progress_Dialog()
{
    if (!m_pProgress)
    {
        return;
    }
    // A dialog still inside its own code (taking a value, which pumps events while it is window-modal, or
    // emitting canceled()) would return into freed memory: it goes once that code has returned. Asked before the
    // disconnection, after which the dialog no longer counts as the sender.
    const bool busy = m_uProgressBusy || sender() == m_pProgress;
    // Closing emits canceled(): a finished job must not run its cancel slot.
    disconnect(m_pProgress, &QProgressDialog::canceled, this, nullptr);
    m_pProgress->hide();
    m_pProgress->close();
    if (busy)
    {
        m_pProgress->deleteLater();
    }
    else
    {
        delete m_pProgress;
    }
    // The pointer is cleared so that later SLT_Progress calls return early until a new dialog is
    // created.
    m_pProgress = nullptr;
}

void CDravik::SLT_Progress(quint8 percent)
{
    if (!m_pProgress)
    {
        return;
    }
    if (!m_pProgress->isVisible())
    {
        m_pProgress->show();
    }
    // Counts setValue calls in progress. If a slot run while setValue pumps events deletes the
    // dialog, Delete_Progress_Dialog sees the count and defers the deletion.
    m_uProgressBusy++;
    m_pProgress->setValue(percent);
    m_uProgressBusy--;
}

void CDravik::SLT_Processor_Progress(double) {}

// ------------------------------------------------------------------------------------------------------------
// Synchronisation

int32_t CDravik::Set_Position(Tz::IViewer* sender, unsigned int year, unsigned int month, unsigned int day,
                              unsigned int hour, unsigned int minute, unsigned int second, unsigned int millisecond,
                              unsigned int microsecond, unsigned int hundred_ns)
{
    // Takes a position pushed by another viewer. It answers eNotDone after a failure, without a
    // model, for its own echo, or when not taking part in synchronisation. Otherwise it answers 0,
    // even when the time did not change.
    if (m_uFailed || !m_pModel)
    {
        return Tz::eNotDone;
    }
    // This runs before the sender check, so any incoming position, including this window's own,
    // ends auto-scroll.
    Uncheck_Auto();
    if (sender == static_cast<Tz::IViewer*>(this) || !m_cUi.m_pCbx_Sync_Participate->isChecked())
    {
        return Tz::eNotDone;
    }
    // The calendar time becomes ticks after the stream start, rounded to whole points. A time that
    // can't be converted lands at 0.
    const uint64_t time = Round_Time(
        UserTime_To_TelemetryTime(year, month, day, hour, minute, second, millisecond, microsecond, hundred_ns),
        Ticks_Per_Point());
    if (time != m_qwWindowStart)
    {
        m_qwWindowStart = time;
        m_cProcessor.Set_Position(m_qwWindowStart, ePosSourceWindow);
        // May pull the start back to the last full window, telling the processor again in that
        // case, and moves the slider.
        Update_Window_Position();
        Update_Time(m_qwWindowStart);
    }
    return 0;
}

void CDravik::SLT_Sync_Participate() {}

// Sends the absolute time of the window start to every other viewer as local calendar parts. Ticks
// are 100 ns, so for a time whose last seven digits are 1234567, digit is 7, us is 456 and ms is
// 123. The remaining whole seconds go through localtime_r.
void CDravik::SLT_Sync_Manual()
{
    if (!m_pViewers)
    {
        return;
    }
    const unsigned count = m_pViewers->GetViewersCount();
    const uint64_t a = m_qwWindowStart + m_qwStreamStart;
    const unsigned digit = static_cast<unsigned>(a % 10);
    const unsigned us = static_cast<unsigned>((a % 10000) / 10);
    const uint64_t whole = a - a % 10000;
    const unsigned ms = static_cast<unsigned>((whole % 10000000) / 10000);
    struct tm      local {};
    bool           converted = false;
    // Only times from 1970 on become a time_t here. Earlier times, and a failed conversion, send
    // year 0, month 0 and day 0.
    if (whole >= Tz::TICKS_1601_TO_1970)
    {
        const time_t seconds = static_cast<time_t>((whole - Tz::TICKS_1601_TO_1970) / 10000000);
        converted = localtime_r(&seconds, &local) != nullptr;
    }
    if (!converted)
    {
        memset(&local, 0, sizeof(local));
        local.tm_year = -1900;
        local.tm_mon = -1;
    }
    // Walks the viewers from last to first. Each viewer obtained is released, this window
    // included, whether or not it was called.
    for (unsigned i = count; i-- > 0;)
    {
        Tz::IViewer* viewer = m_pViewers->GetViewer(i);
        if (!viewer)
        {
            continue;
        }
        if (viewer != static_cast<Tz::IViewer*>(this))
        {
            viewer->Set_Position(this, static_cast<unsigned>(local.tm_year + 1900),
                                 static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                                 static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                                 static_cast<unsigned>(local.tm_sec), ms, us, digit);
        }
        viewer->Release();
    }
}

void CDravik::SLT_Open_Folder()
{
    if (!m_iReader)
    {
        return;
    }
    const char* path = nullptr;
    m_iReader->Get_Path(&path);
    if (!path)
    {
        return;
    }
    // A folder only, made from the path as a local file: never a file the desktop would launch, never a URL made
    // of text, so "#", "?" and "%" in a path stay part of it.
    const QString   local = QString::fromUtf8(path);
    const QFileInfo info(local);
    // A folder path opens that folder, and a file path opens the folder that holds it; for
    // example, /data/run/a.tlm opens /data/run.
    const QString   folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    // The reader's string is released with free once it has been copied into the QString.
    free(const_cast<char*>(path));
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
