// The trace viewer's export worker: writes the records a viewer shows, optionally narrowed by a match expression,
// to a CSV file of its own making or, through the reader's filter, to a stream file. It lives on a thread of its
// own; the viewer starts an export with a queued signal and hears of progress and of the end through queued signals.
// A long CSV export is formatted by helper threads with readers of their own when the storage offers them, and
// written in order by the worker, byte for byte as one thread would write it.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

#include "Interfaces/TzPlugin.h"

class CPr_Trace;
class QFileDialog;
class QWidget;

class CExport : public QObject
{
    Q_OBJECT

public:
    enum eFormat
    {
        eFormatCsv = 0,
        eFormatK3 = 1,
    };

    enum eCode : quint8
    {
        eCodeDone = 0,      // also after a cancel
        eCodeEmpty = 1,     // the reader has no records
        eCodeCreate = 2,    // the file cannot be created
        eCodeWrite = 3,     // data cannot be written, or the reader refused or failed
        eCodeInternal = 4,  // formatting failed
    };

    // Table columns, indexed as the flags passed to Initialize.
    enum eColumn
    {
        eColSequence = 0,
        eColID,
        eColLevel,
        eColModule,
        eColProc,
        eColThread,
        eColFile,
        eColLine,
        eColFunction,
        eColTime,
        eColText,
        COLUMNS
    };

    static constexpr uint32_t TEXT_CAPACITY = 16384;
    static constexpr uint32_t BUFFER_SIZE = 512 * 1024;
    static constexpr uint32_t FLUSH_LEVEL = 256 * 1024 - 1;     // buffered bytes above this are written out
    static constexpr uint64_t CHECK_EVERY = 1000;               // records between looks at the cancel flag
    static constexpr int      REPORT_MS = 332;
    static constexpr int      POLL_MS = 249;
    static constexpr int      WAIT_CHECKS = 599;                // of 50 ms each: about 30 seconds
    // A CSV export of at least this many records is formatted by helper threads, this many records a chunk, with
    // this many chunks per helper at most ahead of the writing; the export's thread writes the chunks in order.
    static constexpr uint64_t PARALLEL_MIN = 4096;
    static constexpr uint64_t CHUNK = 1024;
    static constexpr uint64_t CHUNKS_PER_THREAD = 4;
    static constexpr int      POLL_MS_CSV = 50;                 // the cancel flag is looked at this often meanwhile

    explicit CExport(QObject* parent = nullptr);
    ~CExport() override;

    // Stores what the next export needs; 0 without a reader or a path. Only between exports. `readers` (may be
    // null, lent like the reader) opens readers of their own for helper threads; without it one thread formats.
    int Initialize(uint64_t timeOffset, CPr_Trace* predicate, const uint32_t* columns, Tz::ITraceReader* reader,
                   const char* path, eFormat format, Tz::ITraceReaders* readers = nullptr);

    // The column flags of an export: every column for "All"; for "Visible" the first nine as the table shows them
    // (shown[0..8]), Time and Text always.
    static void Select_Columns(bool all, const bool* shown, uint32_t* columns);

    // Asks a running export to stop and waits for it: 1 when it stopped (or none ran), 0 after about 30 s.
    int Cancel();
    // Only asks: the export stops at its next look at the flag.
    void Request_Cancel();
    bool Is_Running();

    // The text "Export is failed" is followed by for a code ("" for codes without one).
    static const char* Code_Text(quint8 code);

    // The export file dialog ("Export to file", CSV and K3 filters, save mode); false when it is not accepted.
    // The path gets the chosen format's extension unless it already ends with it (ignoring case).
    static bool Ask_Path(QWidget* parent, QString& path, eFormat& format);
    static QString Complete_Path(const QString& path, eFormat format);
    // How Ask_Path runs its dialog; tests replace it to choose a file without a person.
    using tDialogExec = std::function<int(QFileDialog&)>;
    static void Set_Dialog_Exec(tDialogExec exec);

signals:
    void SIG_Progress(quint8 percent);
    void SIG_Close(bool failed, quint8 code);

public slots:
    void SLT_Export_Csv();
    void SLT_Export_K3();

private:
    bool Take_Cancel();
    void Finish(quint8 code);
    quint8 Write_Csv(int fd);
    // The records on helper threads into output (the CSV output, header written): false when they cannot start
    // (the caller then formats on its own), else true with the export's code.
    struct sCsvOutput;
    bool Write_Csv_Parallel(sCsvOutput& output, uint64_t count, quint8& code);

    Tz::ITraceReader*  m_pReader = nullptr;
    Tz::ITraceReaders* m_pReaders = nullptr;
    uint32_t           m_dwCancel = 0;
    uint32_t           m_dwRunning = 0;
    QByteArray         m_cPath;
    QMutex             m_cLock;
    CPr_Trace*         m_pPredicate = nullptr;
    uint32_t           m_pColumns[COLUMNS] = {};
    uint64_t           m_qwTimeOffset = 0;
    eFormat            m_eFormat = eFormatCsv;
};
