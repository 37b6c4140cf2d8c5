/*
 * Searches a telemetry reader on a worker thread for the first triple of samples of one counter
 * that satisfies a predicate. Initialize stores the reader, predicate, start and direction under
 * the mutex. SLT_Find then marks the search as running, calls Walk, and emits either SIG_Finded or
 * SIG_NotFinded. Walk reads samples in batches; Feed slides each sample of the counter through the
 * predicate's Value and Time variables and evaluates the predicate, while progress goes out
 * through SIG_Progress. Cancel and the destructor set the stop flag and poll the running flag,
 * both guarded by m_cMutex.
 */
#include "VSearch.h"

#include "Predicate.h"
#include "Shared/Clock.h"

#include <QMutexLocker>
#include <QThread>

#include <climits>
#include <strings.h>
#include <cmath>
#include <memory>
#include <new>

namespace {

// How often, and how many times, Cancel looks whether the walk has ended: about 30 s in all.
constexpr unsigned long CANCEL_POLL_MS = 50;
constexpr int CANCEL_POLLS = 599;

// A failed Get_Info counts as an empty stream, which makes Walk end with not found.
uint64_t Sample_Count(Tz::ITelemetryReader* reader)
{
    Tz::stTelemetryInfo info{};
    if (reader->Get_Info(&info) != 0) {
        return 0;
    }
    return info.qwSamples;
}

} // namespace

CFind::CFind(QObject* parent)
    : QObject(parent)
    , m_pReader(nullptr)
    , m_pPredicate(nullptr)
    , m_wCounter(0)
    , m_dwStop(0)
    , m_dwRunning(0)
    , m_qwStart(0)
    , m_dwForward(1)
{
}

// Asks any walk to stop, then waits up to the same bound as Cancel before the members are
// destroyed.
CFind::~CFind()
{
    {
        QMutexLocker lock(&m_cMutex);
        m_dwStop = 1;
    }
    Wait_Stopped();
}

// Refused while a walk runs, so the parameters never change under it; clearing the stop flag here
// undoes an earlier Cancel.
bool CFind::Initialize(Tz::ITelemetryReader* reader, CPredicate* predicate, uint64_t startIndex,
                       uint16_t counterId, unsigned int forward)
{
    if (!reader || !predicate) {
        return false;
    }
    QMutexLocker lock(&m_cMutex);
    if (m_dwRunning) {
        return false;
    }
    m_dwStop = 0;
    m_pReader = reader;
    m_pPredicate = predicate;
    m_qwStart = startIndex;
    m_wCounter = counterId;
    m_dwForward = forward;
    return true;
}

bool CFind::Is_Running()
{
    QMutexLocker lock(&m_cMutex);
    return m_dwRunning != 0;
}

bool CFind::Cancel()
{
    {
        QMutexLocker lock(&m_cMutex);
        // Also when nothing runs yet: a walk still queued to the search thread then ends at once.
        m_dwStop = 1;
    }
    return Wait_Stopped();
}

// Returns true as soon as no walk is running; if the walk is still running after 599 sleeps, it
// gives up and returns false.
bool CFind::Wait_Stopped()
{
    for (int poll = 0; Is_Running(); ++poll) {
        if (poll == CANCEL_POLLS) {
            return false;
        }
        QThread::msleep(CANCEL_POLL_MS);
    }
    return true;
}

bool CFind::Stop_Requested()
{
    QMutexLocker lock(&m_cMutex);
    return m_dwStop != 0;
}

// Gives the percentage of the way through the stream; the 128-bit product keeps index * 100 from
// overflowing. Backward searches count down: index 50 of 200 gives 25, which is reported as 75. A
// zero total, or an index at or past the end, gives 100 forward and 0 backward.
uint8_t CFind::Get_Progress(uint64_t index, uint64_t total, bool forward)
{
    unsigned percent = 100;
    if (total != 0 && index < total) {
        percent = static_cast<unsigned>(static_cast<unsigned __int128>(index) * 100u / total);
    }
    return static_cast<uint8_t>(forward ? percent : 100u - percent);
}

// Converts with saturation: NaN gives 0, 1e19 gives INT64_MAX, and -3.7 truncates to -3.
int64_t CFind::To_Integer(double value)
{
    // 2^63 is exact as a double; every double below it and above -2^63 truncates into range.
    constexpr double LIMIT = 9223372036854775808.0;
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= LIMIT) {
        return INT64_MAX;
    }
    if (value <= -LIMIT) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

// Fails on a reader error, or when the reader reports more samples than were asked for. A zero
// count ends the batch early with what has been read, which still counts as success.
bool CFind::Read_Batch(uint64_t first, Tz::stTelemetrySample* buffer, uint32_t count, uint32_t& read)
{
    // A reader may hand out fewer samples than asked; the batch is filled up to its end or the stream's.
    read = 0;
    while (read < count) {
        uint32_t got = 0;
        if (m_pReader->Get_Samples(first + read, buffer + read, count - read, &got) != 0 || got > count - read) {
            return false;
        }
        if (got == 0) {
            break;
        }
        read += got;
    }
    return true;
}

// The running flag is set before anything else, so a Cancel arriving now waits for this call. A
// failed buffer allocation, or a missing reader or predicate, ends as not found.
void CFind::SLT_Find()
{
    {
        QMutexLocker lock(&m_cMutex);
        m_dwRunning = 1;
    }
    eEnd end = eEnd_NotFound;
    uint64_t hitIndex = 0;
    uint64_t hitTime = 0;
    std::unique_ptr<Tz::stTelemetrySample[]> buffer(new (std::nothrow) Tz::stTelemetrySample[BATCH]);
    if (Stop_Requested()) {
        end = eEnd_Cancelled;
    } else if (buffer && m_pReader && m_pPredicate) {
        end = Walk(buffer.get(), hitIndex, hitTime);
    }
    buffer.reset();
    {
        QMutexLocker lock(&m_cMutex);
        // A hit found after a cancel request is not reported as a hit: the window has stopped waiting for one.
        if (end == eEnd_Found && m_dwStop) {
            end = eEnd_Cancelled;
        }
        m_dwRunning = 0;
    }
    if (end == eEnd_Found) {
        emit SIG_Finded(hitIndex, hitTime);
    } else {
        emit SIG_NotFinded(end == eEnd_Cancelled);
    }
}

// Skips samples of other counters. Forward, the first three samples fill slots 0 to 2 and each
// later one shifts the triple left. Backward, samples are taken from the batch's end and each goes
// into slot 0, shifting the others right; in that direction only where[0] is updated, which is the
// index Walk reports. The predicate is evaluated at every sample from the third one on.
template <bool FORWARD>
bool CFind::Feed(sTriple& triple, const Tz::stTelemetrySample* buffer, uint32_t read, uint64_t index) const
{
    int64_t* const* value = triple.value;
    int64_t* const* time = triple.time;
    uint64_t* where = triple.where;
    for (uint32_t i = 0; i < read; ++i) {
        const uint32_t at = FORWARD ? i : read - 1 - i;
        const Tz::stTelemetrySample& sample = buffer[at];
        if (sample.wID != m_wCounter) {
            continue;
        }
        // The variables themselves hold the triple, earliest first, so nothing is copied before an evaluation.
        const int64_t sampleValue = To_Integer(sample.dbValue);
        const int64_t sampleTime = static_cast<int64_t>(sample.qwTime);
        if (FORWARD) {
            if (triple.fed < 3) {
                *value[triple.fed] = sampleValue;
                *time[triple.fed] = sampleTime;
                where[triple.fed] = index + at;
            } else {
                *value[0] = *value[1];
                *value[1] = *value[2];
                *value[2] = sampleValue;
                *time[0] = *time[1];
                *time[1] = *time[2];
                *time[2] = sampleTime;
                where[0] = where[1];
                where[1] = where[2];
                where[2] = index + at;
            }
        } else {
            *value[2] = *value[1];
            *value[1] = *value[0];
            *value[0] = sampleValue;
            *time[2] = *time[1];
            *time[1] = *time[0];
            *time[0] = sampleTime;
            where[0] = index + at;
        }
        if (++triple.fed >= 3 && triple.predicate->Compute() != 0) {
            return true;
        }
    }
    return false;
}

// Forward, the search starts at the sample after the start index. Backward, it reads batches that
// end right before the start index, reaching at most BATCH samples back and never below 0; for a
// start of 5 below BATCH, the first backward batch covers samples 0 to 4. There is nothing to
// search for a start of 0 backward, or for a forward start at or past the end.
CFind::eEnd CFind::Walk(Tz::stTelemetrySample* buffer, uint64_t& hitIndex, uint64_t& hitTime)
{
    const bool forward = m_dwForward != 0;
    uint32_t lastProgress = GetTickCount();
    uint64_t total = Sample_Count(m_pReader);

    uint64_t index = 0;
    uint32_t batch = BATCH;
    if (forward) {
        index = m_qwStart + 1;
    } else {
        if (m_qwStart == 0) {
            return eEnd_NotFound;
        }
        index = m_qwStart > BATCH ? m_qwStart - BATCH : 0;
        batch = static_cast<uint32_t>(m_qwStart - index);
    }
    if (total == 0 || (forward && index >= total)) {
        return eEnd_NotFound;
    }

    // Reset clears every variable and the fed count; the triple holds the six variable pointers,
    // so Feed writes into the variables directly.
    m_pPredicate->Reset();
    sTriple triple{};
    triple.predicate = m_pPredicate;
    for (int k = 0; k < 3; ++k) {
        triple.value[k] = m_pPredicate->Get_Variable(static_cast<CPredicate::eVariable>(CPredicate::eValue1 + k));
        triple.time[k] = m_pPredicate->Get_Variable(static_cast<CPredicate::eVariable>(CPredicate::eTime1 + k));
    }

    emit SIG_Progress(Get_Progress(index, total, forward));

    for (;;) {
        uint32_t read = 0;
        if (!Read_Batch(index, buffer, batch, read) || read == 0) {
            // A failed read, or nothing more to read right now.
            return eEnd_NotFound;
        }
        if (!forward && read < batch) {
            // A backward batch must end right before the previous one, or samples would be skipped.
            return eEnd_NotFound;
        }
        const bool hit = forward ? Feed<true>(triple, buffer, read, index) : Feed<false>(triple, buffer, read, index);
        // The fed count is published to the predicate after each batch, clamped to the uint32
        // range.
        m_pPredicate->m_uFed_Count = triple.fed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(triple.fed);
        if (hit) {
            // The earliest sample of the triple in both directions: the next forward search starts right after it
            // and finds the next, overlapping triple; the next backward one takes only earlier samples.
            hitIndex = triple.where[0];
            hitTime = static_cast<uint64_t>(*triple.time[0]);
            return eEnd_Found;
        }

        if (forward) {
            index += read;
            if (index >= total) {
                // A live stream may have grown meanwhile.
                total = Sample_Count(m_pReader);
                if (index >= total) {
                    return eEnd_NotFound;
                }
            }
        } else {
            if (index == 0) {
                return eEnd_NotFound;
            }
            const uint64_t first = index > BATCH ? index - BATCH : 0;
            batch = static_cast<uint32_t>(index - first);
            index = first;
        }

        // The stop flag is checked once per batch, so a cancel takes effect between batches;
        // progress is emitted at most once per PROGRESS_PERIOD_MS, even on the batch that stops.
        const bool stop = Stop_Requested();
        const uint32_t now = GetTickCount();
        if (GetTickInterval(lastProgress, now) >= PROGRESS_PERIOD_MS) {
            emit SIG_Progress(Get_Progress(index, total, forward));
            lastProgress = now;
        }
        if (stop) {
            return eEnd_Cancelled;
        }
    }
}

// Maintains the list of predicate texts under the node's "Predicates" child, creating that child
// if it is absent. Items equal to the text without regard to case, and items without readable
// text, are deleted, and the text is added as a new item. The first items are then removed as the
// oldest until at most TELEMETRY_PREDICATES_MAX remain, and every node obtained is released once
// done.
void Update_Predicates_History(Tz::IBNode* node, const char* text)
{
    if (!node || !text) {
        return;
    }
    Tz::IBNode* predicates = nullptr;
    if (node->GetChildFirst("Predicates", &predicates) != 0 || !predicates) {
        predicates = nullptr;
        if (node->AddChildEmpty("Predicates", &predicates) != 0 || !predicates) {
            return;
        }
    }
    uint32_t count = 0;
    Tz::IBNode* item = nullptr;
    if (predicates->GetChildFirst("Item", &item) != 0) {
        item = nullptr;
    }
    while (item) {
        // The next sibling is taken before this one may be deleted.
        Tz::IBNode* next = nullptr;
        if (item->GetNext("Item", &next) != 0) {
            next = nullptr;
        }
        char* itemText = nullptr;
        if (item->GetAttrText("Text", &itemText) != 0 || !itemText || strcasecmp(itemText, text) == 0) {
            predicates->DelChild(item);
        } else {
            ++count;
        }
        // This also runs after DelChild: the reference obtained from GetChildFirst or GetNext is
        // dropped in both branches.
        item->Release();
        item = next;
    }
    Tz::IBNode* added = nullptr;
    if (predicates->AddChildEmpty("Item", &added) == 0 && added) {
        added->SetAttrText("Text", text);
        added->Release();
        ++count;
    }
    // If adding the new item failed, count covers only the kept items, and trimming still applies.
    while (count > TELEMETRY_PREDICATES_MAX) {
        Tz::IBNode* oldest = nullptr;
        if (predicates->GetChildFirst("Item", &oldest) != 0 || !oldest) {
            break;
        }
        predicates->DelChild(oldest);
        oldest->Release();
        --count;
    }
    predicates->Release();
}
