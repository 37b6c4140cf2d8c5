// Feeds arbitrary bytes to the predicate validation and evaluates whatever it accepts over a few extreme
// variable sets, so neither a text nor the arithmetic on its numbers can crash or reach undefined behaviour.
#include "Predicate.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int64_t VALUES[] = {0, -1, INT64_MIN, INT64_MAX};
    // A text ends at its first zero byte, as a typed one would.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CPredicate predicate;
    if (!predicate.Validate(text.c_str())) {
        if (*predicate.Get_Error() == '\0') {
            __builtin_trap();
        }
        return 0;
    }
    for (int64_t value : VALUES) {
        for (int i = 0; i < CPredicate::eVariables_Count; ++i) {
            *predicate.Get_Variable(static_cast<CPredicate::eVariable>(i)) = (i % 2) ? value : ~value;
        }
        // The compiled form and the tree must agree on every input.
        if (predicate.Compute() != predicate.Compute_Tree()) {
            __builtin_trap();
        }
    }
    // A second validation on the same object replaces the tree; a failing one keeps it.
    predicate.Validate(text.c_str() + size / 2);
    predicate.Compute();
    return 0;
}
