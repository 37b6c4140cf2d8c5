// The CSV export of the telemetry viewer: a worker that writes the samples of chosen counters between two sample
// indexes to a CSV file on the window's export thread, reporting progress and its end through queued signals.
#pragma once

#include "Interfaces/TzPlugin.h"
#include "Vector.h"

#include <QMutex>
#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

class CExport : public QObject
{
    Q_OBJECT

public:
    // Result codes of SIG_Close.
    enum eCode : uint8_t
    {
        eCode_Done = 0,             // finished, cancelled, or nothing more to read
        eCode_Empty = 1,            // the stream has no samples
        eCode_Create = 2,           // the file cannot be created
        eCode_Write = 3,            // a write, the flush or the close failed
        eCode_Format = 4,           // a row cannot be formatted
        eCode_Read = 5,             // the reader failed
    };

    static constexpr uint32_t BATCH = 4096;
    // The text gathered before it is written, and the size of the buffer it is gathered in.
    static constexpr size_t WRITE_THRESHOLD = 0x40000;
    static constexpr size_t BUFFER_SIZE = 0x60000;
    static constexpr uint32_t PROGRESS_PERIOD_MS = 333;

    explicit CExport(QObject* parent = nullptr);
    ~CExport() override;

    CExport(const CExport&) = delete;
    CExport& operator=(const CExport&) = delete;

    // Prepares the next export: samples first..last (indexes; last all ones: to the end) of the counters whose
    // flag is non-zero, to the file at path (UTF-8). The reader is lent. False for a null reader or path, and while
    // an export runs.
    bool Initialize(Tz::ITelemetryReader* reader, const char* path, unsigned long long first, unsigned long long last,
                    CVector<unsigned int>* counters);

    // Asks the export to stop and waits for a running one (up to about 30 s); true once none runs. A job that has
    // not started yet stops after its first batch.
    bool Cancel();
    bool Is_Running();
    // Whether the job prepared by the last Initialize has ended (its SIG_Close is sent).
    bool Ended();

    // A counter name as a CSV field: quoted (inner quotes doubled) when it holds a separator, a quote or a line end.
    static std::string Field(const char* name);

signals:
    void SIG_Progress(quint8 percent);
    void SIG_Close(bool failed, quint8 code);

public slots:
    void SLT_Export();

private:
    bool Stop_Requested();
    bool Wait_Stopped();

    Tz::ITelemetryReader*     m_pReader;
    QMutex                    m_cMutex;
    int32_t                   m_iStop;          // under m_cMutex
    int32_t                   m_iRunning;       // under m_cMutex
    int32_t                   m_iEnded;         // under m_cMutex
    std::string               m_sPath;
    uint64_t                  m_qwFirst;
    uint64_t                  m_qwLast;
    std::vector<unsigned int> m_cCounters;
};
