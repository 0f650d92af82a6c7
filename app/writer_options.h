#pragma once
// The settings record and the option parser shared by the configuration file
// and the command line.

#include <cstdint>
#include <string>
#include <vector>

struct WriterOptions {
    // The S-record file; points into the argument array that named it, null for none.
    const char *dataFile = nullptr;
    std::string port = "COM1";
    int32_t baudrate = 115200;
    // The rate as the user wrote it after "--baudrate=", for messages; points
    // into the argument array like dataFile, null while the default holds.
    const char *baudrateText = nullptr;
    // The index in argv of every non-option argument, in the order given;
    // the last is dataFile. Added to by each parse.
    std::vector<int> dataFileArguments;
};

// Applies elements 1 to argc - 1 of argv to options; the last non-option
// element becomes the data file. Help and version print on standard output and
// end the process with status 0.
void parseOptions(int argc, const char *const *argv, WriterOptions &options);

// A name that became the data file, and where it was given.
struct DataFileName {
    const char *text;
    int configLine;  // its line in the configuration file; 0: the command line
};

// The warnings for the names that became the data file (in the order given,
// the configuration file's first; the last one wins), one text a line:
// - each name that looks like an option (it starts with "-" or holds "=")
//   but is none: it is taken as a file name;
// - several names of one source: they all name the data file, with advice
//   when an option was likely given its value after a space. A configuration
//   file's names are left out once the command line names a file, as the
//   command line overrides them, unless one of them looks like an option.
std::vector<std::string> dataFileWarnings(const std::vector<DataFileName> &names);
