// Name lists as the engine builds them for the rates: "x" followed by P1 to Pn.
#pragma once

#include <string>
#include <vector>

namespace qm::formula {

using Names = std::vector<std::string>;

inline Names xAndP(int n) {
    Names names{"x"};
    for (int i = 1; i <= n; ++i) names.push_back("P" + std::to_string(i));
    return names;
}

}  // namespace qm::formula
