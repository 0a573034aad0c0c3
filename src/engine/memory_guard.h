// The check that a run fits in memory, made before the run allocates its grids, weighting
// matrices and result rows: a run that would not fit fails with a clear run-time error instead
// of being killed by the system halfway.
#pragma once

#include <cstddef>

namespace qm::engine {

// What a run will hold at its largest. Counts are doubles: they come from the fields
// unchecked and may be huge or infinite.
struct RunSize {
    double populations = 0;
    double points = 0;          // N
    double rows = 0;            // rows of every u{i} and Ptotal{i} at the end
    double fullWeightings = 0;  // populations whose weighting matrix is N x N
    double storedNumbers = 0;   // numbers of stored results kept beside the run (Continue)
    bool textPath = false;      // value texts for every size point and weighted population
};

double bytesNeeded(const RunSize& size);

// The physical memory of the machine in bytes.
double physicalMemory();

// RuntimeError "The simulation needs ... GB of memory, more than this machine has (... GB)."
// when the run would need more than the machine has.
void ensureMemory(const RunSize& size);
void ensureMemory(double bytes, double available);

}  // namespace qm::engine
