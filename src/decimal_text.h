#ifndef VORDA_SRC_DECIMAL_TEXT_H
#define VORDA_SRC_DECIMAL_TEXT_H

#include <string>

namespace zo {
namespace vorda {

// Sets text to the decimal form of value, byte for byte what the engine renders for an INTEGER
// cell, without making the engine convert the cell to text.
void assignDecimal(long long value, std::string& text);

}  // namespace vorda
}  // namespace zo

#endif
