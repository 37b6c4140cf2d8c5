// The predicate search of the telemetry viewer: a worker that walks the stream's samples forward or backward from a
// sample index on the window's search thread, feeds three consecutive samples of one counter to a predicate and
// reports the first place where it holds. It talks to the window only through its queued signals.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <QMutex>
#include <QObject>

#include <cstdint>

class CPredicate;

// Most predicate texts the history keeps.
constexpr uint32_t TELEMETRY_PREDICATES_MAX = 48;

// Adds a text to the predicate history under the configuration node ("Predicates", its "Item" children with their
// "Text", oldest first): an equal text, ignoring case, moves to the end instead of appearing twice, an item without
// a text is dropped, and beyond TELEMETRY_PREDICATES_MAX the oldest go. Without a node nothing happens.
void Update_Predicates_History(Tz::IBNode* node, const char* text);

class CFind : public QObject
{
    Q_OBJECT

public:
    // Samples per read; also the size of the one buffer a walk allocates.
    static constexpr uint32_t BATCH = 4096;
    // Least time between two progress reports of a walk.
    static constexpr uint32_t PROGRESS_PERIOD_MS = 333;

    explicit CFind(QObject* parent = nullptr);
    ~CFind() override;

    CFind(const CFind&) = delete;
    CFind& operator=(const CFind&) = delete;

    // Prepares the next walk. The reader and the predicate are lent and must outlive it. False for a null reader
    // or predicate, and while a walk runs.
    bool Initialize(Tz::ITelemetryReader* reader, CPredicate* predicate, uint64_t startIndex, uint16_t counterId,
                    unsigned int forward);

    // Asks a running walk to stop and waits for it (up to about 30 s); true once no walk runs. A walk that has
    // been queued but not started yet ends cancelled as soon as it starts.
    bool Cancel();

    bool Is_Running();

    // Percent of the way done: index against total forward, the rest of the way backward; 0..100 at any size.
    static uint8_t Get_Progress(uint64_t index, uint64_t total, bool forward);
    // A sample value as a search variable: truncated towards zero, NaN as 0, beyond the range saturated.
    static int64_t To_Integer(double value);

signals:
    void SIG_Progress(quint8 percent);
    // A hit: the stream index of the earliest of the three samples, and its time.
    void SIG_Finded(quint64 index, quint64 time);
    void SIG_NotFinded(bool cancelled);

public slots:
    // The walk; runs on the thread this object lives on.
    void SLT_Find();

private:
    enum eEnd
    {
        eEnd_Found,
        eEnd_NotFound,
        eEnd_Cancelled
    };

    // Three consecutive samples of the counter, kept in the predicate's own variables.
    struct sTriple
    {
        CPredicate* predicate;
        int64_t*    value[3];           // Value1..3
        int64_t*    time[3];            // Time1..3
        uint64_t    where[3];           // stream indexes (only the earliest is kept when walking backward)
        uint64_t    fed;
    };

    eEnd Walk(Tz::stTelemetrySample* buffer, uint64_t& hitIndex, uint64_t& hitTime);
    // Feeds one batch in walk order; true at the first triple for which the predicate holds.
    template <bool FORWARD>
    bool Feed(sTriple& triple, const Tz::stTelemetrySample* buffer, uint32_t read, uint64_t index) const;
    bool Read_Batch(uint64_t first, Tz::stTelemetrySample* buffer, uint32_t count, uint32_t& read);
    bool Stop_Requested();
    bool Wait_Stopped();

    Tz::ITelemetryReader* m_pReader;
    CPredicate*           m_pPredicate;
    uint16_t              m_wCounter;
    QMutex                m_cMutex;
    uint32_t              m_dwStop;         // under m_cMutex
    uint32_t              m_dwRunning;      // under m_cMutex
    uint64_t              m_qwStart;
    uint32_t              m_dwForward;
};
