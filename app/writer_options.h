#pragma once
// The settings record and the option parser shared by the configuration file
// and the command line.

#include <cstdint>
#include <string>

struct WriterOptions {
    // The S-record file; points into the argument array that named it, null for none.
    const char *dataFile = nullptr;
    std::string port = "COM1";
    int32_t baudrate = 115200;
    // The rate as the user wrote it after "--baudrate=", for messages; points
    // into the argument array like dataFile, null while the default holds.
    const char *baudrateText = nullptr;
};

// Applies elements 1 to argc - 1 of argv to options; the last non-option
// element becomes the data file. Help and version print on standard output and
// end the process with status 0.
void parseOptions(int argc, const char *const *argv, WriterOptions &options);
