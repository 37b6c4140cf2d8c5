// Journal calls of the network transport: skipped when the client has no journal.
#pragma once

#include "Shared/Journal.h"

namespace K3Net
{
// These numbers are cast straight to IJournal::eLevel in K3_NET_LOG, so they must match that
// enum's values.
constexpr int LOG_TRACE = 0;
constexpr int LOG_DEBUG = 1;
constexpr int LOG_INFO = 2;
constexpr int LOG_WARNING = 3;
constexpr int LOG_ERROR = 4;
constexpr int LOG_CRITICAL = 5;
} // namespace K3Net

// The do/while(0) makes the macro a single statement inside if/else. With a null journal, the log
// arguments are never evaluated. `journal` is evaluated twice, so pass a plain pointer, not an
// expression with side effects.
#define K3_NET_LOG(journal, level, ...)                                                                           \
    do                                                                                                            \
    {                                                                                                             \
        if (journal)                                                                                              \
        {                                                                                                         \
            (journal)->Log(static_cast<IJournal::eLevel>(level), nullptr, __FILE__, __func__, __LINE__,           \
                           __VA_ARGS__);                                                                          \
        }                                                                                                         \
    } while (0)
