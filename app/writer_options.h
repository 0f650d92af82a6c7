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
    // Every non-option argument in the order given; the last is dataFile.
    std::vector<const char *> dataFileNames;
};

// Applies elements 1 to argc - 1 of argv to options; the last non-option
// element becomes the data file. Help and version print on standard output and
// end the process with status 0.
void parseOptions(int argc, const char *const *argv, WriterOptions &options);

// The one warning for a command line that names several data files (names
// holds them in order, the last one wins), or an empty text for one or none.
std::string severalDataFilesWarning(const std::vector<const char *> &names);
