// The pure judgements of Store_Parameters: which identifiers a formula field admits, which
// numbers a grid or probability field accepts, and how an accepted grid number is stored. No
// window, dialog or evaluator is touched here; the command (store_parameters.cpp) does that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "params/entry_texts.h"
#include "runtime/value.h"

namespace qm::params {

// Pvar: the weighted populations P1, P2, ... up to the count typed in the number-of-populations
// field. The count is never materialised as a list: a typed count such as 1e9 must not exhaust
// memory just to check one growth rate.
class PopulationNames {
public:
    // `count` is str2num of the field's text. The names run over the whole numbers from 1 up to
    // its first element; there are none, and the list is unset, when it is empty, below 1 or no
    // number.
    PopulationNames(const Value& count, std::string prefix);

    bool isSet() const { return last_.has_value(); }
    // True when `name` is the prefix followed by the decimal text of one of the numbers.
    bool contains(std::string_view name) const;
    // The names of the list that stand somewhere in `text`, in list order. A name that does not
    // stand in the text can never be found in it, so handing only these to Find_Var gives the
    // same occurrences as handing the whole list.
    std::vector<std::string> occurringIn(std::string_view text) const;

private:
    std::optional<double> last_;
    std::string prefix_;
};

// One read of Pvar. The command's reader gives the uninitialised-variable warning on every read
// while Pvar is unset, so the rule reads it exactly where a comparison needs it.
using PopulationRead = std::function<const PopulationNames&()>;

// The rule of the rate fields for one identifier: "x" and the entries of Pvar are admissible
// whatever their length; any other name of three or more characters is read as a chain of the
// pieces "x" and two-character population names, and must end exactly at its last character.
// Pvar is read once for a name of one or two characters other than "x", and once for each
// piece that does not begin with "x"; never for a name made of x alone.
bool rateNameAdmissible(std::string_view name, const PopulationRead& readPvar);

// Applies a field's rule to the identifiers of its text, in order, up to the first violation.
bool rateNamesAdmissible(const std::vector<std::string>& names, const PopulationRead& readPvar);
bool plainNamesAdmissible(const std::vector<std::string>& names,
                          const std::vector<std::string>& admissible);

// The judgements of values below read the elements where the value holds them, and each pass
// over them is work of the evaluation budget open on the thread (the check's): FormulaTooLarge
// before a pass that would take it beyond its bound.

// True when the converted text of a number field is to be rejected (an empty conversion
// included). A comparison holds, as a condition, only when every element satisfies it.
bool numberRejected(NumberRule rule, const Value& number);

// True when `v` < 0 holds as a condition: not empty and every element negative. A value that
// cannot be compared with a number is a RuntimeError.
bool allNegative(const Value& v);

// True when every element of a non-empty numeric value equals `n` (the tests for one and for
// two populations).
bool allEqual(const Value& v, double n);

// The count as num2str writes it into the composed rate messages: nothing for an empty value,
// and of a count of more than 20 numbers the first 20 and "  ...".
std::string countText(const Value& count);

// Puts one number at `position` (1-based) of the grid settings, growing an empty or short
// row with zeros. Several numbers for one position are a RuntimeError naming the field (by its
// Tag `field`), and so is a grid settings value that is neither numeric nor empty.
void storeGridPosition(Value& grid, std::size_t position, const Value& number,
                       std::string_view field);

}  // namespace qm::params
