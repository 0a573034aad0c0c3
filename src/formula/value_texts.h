// Reading the texts and cells of texts that the toolkit's callers hand over as Values.
#pragma once

#include <string>
#include <vector>

#include "runtime/value.h"

namespace qm::formula {

// A character row, or any empty array as the empty text; RuntimeError naming `function` and
// `what` for anything else.
std::string textOf(const Value& v, const char* function, const char* what);

// A cell of texts, or any empty array as no texts; RuntimeError for anything else.
std::vector<std::string> textList(const Value& v, const char* function, const char* what);

}  // namespace qm::formula
