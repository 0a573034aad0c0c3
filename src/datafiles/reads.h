// Reads that the data-file functions and the dialog commands share, each failing with the
// run-time's error for the read it stands for.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "runtime/value.h"

namespace qm::datafiles {

// c{index}: element `index` (1-based) of a cell array. RuntimeError when `c` is no cell, or
// `index` is no single whole number within it.
const Value& cellElement(const Value& c, const Value& index);
const Value& cellElement(const Value& c, std::size_t index);

// The path a file-name text names, for the MAT-file operations. RuntimeError in their form
// ("Unable to read file ..." or "Unable to write file ...") when `file` is no text or holds a
// NUL character, which would reach the system cut short and name another file.
enum class Access { Read, Write };
std::filesystem::path dataFilePath(const Value& file, Access access);

// True when `v` is a character row equal to `text`, letter case included (switch and strcmp).
bool isText(const Value& v, std::string_view text);

}  // namespace qm::datafiles
