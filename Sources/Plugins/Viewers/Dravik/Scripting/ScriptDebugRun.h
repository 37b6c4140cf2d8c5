// The script editor's debug run: the text being edited, run once over samples typed by hand, on a thread of its
// own under the engine's limits. The report reaches the editor through a queued signal; an editor that goes (or
// starts another run) stops the run without waiting for it.
#pragma once

#include "ScriptReaper.h"
#include "VScriptIde.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CScript;
class ITimeFormatter;

// Made on the run's thread for the moment of handing over the report: the signal is queued to the editor.
class CScriptDebugRelay : public QObject
{
    Q_OBJECT

signals:
    void SIG_Done(quint64 run, const QString& report);
};

class CScriptDebugRun : public CScriptJob
{
public:
    struct sRun
    {
        QString                      text;    // the script
        QString                      name;    // counter name for "K3_Telemetry_Init"
        double                       min;
        double                       max;
        QString                      path;    // the editor's file, shown in the report
        QVector<CScriptIde::sSample> samples; // the parts that read
        int                          parts;   // every part typed
    };

    // Starts the run; its report goes to receiver's SLT_Debug_Done with the id given.
    CScriptDebugRun(const sRun& run, ITimeFormatter* formatter, CScriptIde* receiver, quint64 id);
    ~CScriptDebugRun() override;

    void Request_Stop() override;
    void Let_Go() override;

    // The HTML report of a run (the part after the script's own calls is the same for any thread).
    static QString Report(const sRun& run, const QString& description, int processed, const QString& scriptReport);

protected:
    void Run() override;

private:
    const sRun               m_sRun;
    const quint64            m_qwId;
    // Guards what the editor lends (formatter, receiver) and the script's publication.
    std::mutex               m_cLock;
    ITimeFormatter*          m_pFormatter;
    CScriptIde*              m_pReceiver;
    std::unique_ptr<CScript> m_pScript;
    std::atomic<bool>        m_bStop;
};
