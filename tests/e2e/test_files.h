#pragma once
// The S-record files the end-to-end tests write, made by srec_cat at test time.

#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace e2e {

struct FileCase {
    const char *name;
    SrecLayout layout;
};
inline void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

// Line lengths, address sizes, alignments, gaps, the ends of the flash and
// its halves, CR LF and a header with a file name, a near-full image.
const std::vector<FileCase> &generatedFiles();

// A file of a few KB for runs whose line is paced in real time; `variant`
// changes the address size and placement so that each rate sees another file.
SrecLayout fewKilobytes(int variant);

}  // namespace e2e
