// The reader and the writer read and write through the checked calls that saving uses
// (runtime/files/checked_io.h).
#pragma once

#include "runtime/files/checked_io.h"

namespace qm::matfile {

using files::Descriptor;
using files::fail;
using files::readAt;
using files::writeAt;

}  // namespace qm::matfile
