// Streams of one program's channel listed side by side: where a later one starts past the last record of the one
// before it (the server restarted, or refused the records meanwhile), the records between are in neither stream.
// Each of the two rows says so, since the storage of either knows only its own records.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace Succession
{

// The sender's numbers of a stream's first and last records (first <= last; both 0: no record yet).
struct sSpan
{
    uint64_t first = 0;
    uint64_t last = 0;
};

// What one stream's row adds to its description.
struct sNote
{
    uint64_t wentOnAt = 0;      // its program went on in the stream that starts at this record; 0: not told
    uint64_t gapFirst = 0;      // the records from gapFirst to gapLast are in neither stream; 0: none
    uint64_t gapLast = 0;

    bool operator==(const sNote& other) const
    {
        return wentOnAt == other.wentOnAt && gapFirst == other.gapFirst && gapLast == other.gapLast;
    }
    bool operator!=(const sNote& other) const { return !(*this == other); }
};

// The notes of the streams of one channel, in the order given. A stream's predecessor ends at the largest last
// number below its first; the numbers between are missing unless another stream of the channel holds some of them
// (then nothing is said: the streams overlap, as a copy and its original do).
std::vector<sNote> Link(const std::vector<sSpan>& spans);

// "; its program went on in the stream that starts at record #945; records #741 to #944 are in neither stream",
// the parts that apply; empty for none.
QString Text(const sNote& note);

} // namespace Succession
