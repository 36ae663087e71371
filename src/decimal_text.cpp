/*
 * Formats a signed integer by filling a stack buffer from its end backwards, then copying the used
 * tail into the caller's string.
 */
#include "decimal_text.h"

namespace zo {
namespace vorda {

void assignDecimal(long long value, std::string& text) {
    char digits[24];
    char* const end = digits + sizeof digits;
    char* first = end;
    // Negating as unsigned keeps LLONG_MIN defined, as its magnitude does not fit a long long.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Two digits per division: integer cells are on every row of a read.
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // 1234 stores "34" and leaves 12 for the step below.
    while (magnitude >= 100) {
        const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        *--first = kPairs[pair + 1];
        *--first = kPairs[pair];
    }
    // 0 to 99 is left; a single digit, 0 included, takes the else branch and gets no leading zero.
    if (magnitude >= 10) {
        const unsigned pair = static_cast<unsigned>(magnitude) * 2;
        *--first = kPairs[pair + 1];
        *--first = kPairs[pair];
    } else {
        *--first = static_cast<char>('0' + magnitude);
    }
    if (value < 0) {
        *--first = '-';
    }
    text.assign(first, static_cast<size_t>(end - first));
}

}  // namespace vorda
}  // namespace zo
