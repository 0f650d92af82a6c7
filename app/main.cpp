// zolvane: checks an S-record file, then writes it into the on-chip flash of
// an SH7044F/SH7045F in boot mode over a serial line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "config_file.h"
#include "flash_writer.h"
#include "serial_ctrl.h"
#include "srecord_file.h"
#include "writer_options.h"

namespace {

// Standard input, output or error closed at the start would be the next
// descriptor open() hands out: the port's, and the messages would go down
// the line to the chip. /dev/null takes their place first.
void holdStandardDescriptors() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) return;
        // The lowest free descriptor is fd, as the lower ones are open.
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
#endif
}

const char kNoChipAnswered[] = "in adjusting baudrate. (first step)";
const char kInterrupted[] = "\nzolvane: interrupted.\n";

}  // namespace

int main(int argc, char **argv) {
    holdStandardDescriptors();
    const char *programName = argc > 0 && argv[0] ? argv[0] : "";

    // Settings: defaults, then the configuration file, then the command line.
    std::vector<std::string> searchDirs = {"./", "~/.quorb/"};
    WriterOptions options;
    std::string configPath;
    ConfigArgs config;
    std::vector<DataFileName> names;
    if (findConfigFile(searchDirs, configPath)) {
        config.load(configPath);
        // A line that cannot be used stops the run before anything is applied or opened.
        if (const char *fault = config.fault()) {
            std::printf("%s\n", fault);
            return 1;
        }
        parseOptions(config.argc, config.argv, options);
        for (int i : options.dataFileArguments) names.push_back({config.argv[i], config.lineOf(i)});
    }
    options.dataFileArguments.clear();
    parseOptions(argc, argv, options);
    for (int i : options.dataFileArguments) names.push_back({argv[i], 0});
    if (!options.dataFile) {
        std::printf("no data file.\nTrye '%s --help' for more information.\n", programName);
        return 1;
    }
    for (const std::string &warning : dataFileWarnings(names)) std::fprintf(stderr, "%s\n", warning.c_str());

    // The check pass: the whole file is read once before the chip is touched.
    std::fprintf(stderr, "check %s format ... ", options.dataFile);
    SRecordFile file(options.dataFile);
    file.setDataWindow(kFlashWindow);
    if (!file.read(nullptr, nullptr)) {
        std::printf("fail!\n%s: %s\n", options.dataFile, file.lastError());
        return 1;
    }
    std::fprintf(stderr, "O.K.\n");
    if (!file.hasDataBytes())
        std::fputs("warning: no data records; the chip will only be erased.\n", stderr);
    else if (!file.hasEndRecord())
        std::fputs("warning: no end record; the file may be cut short.\n", stderr);

    // Ctrl+C from here on ends the run with a word once the port is put back;
    // the writer says more once the chip starts erasing. Each completes the
    // progress line that it cuts short.
    quorb::setInterruptNotice(kInterrupted);
    FlashWriter writer;
    if (!writer.connect(options.port.c_str(), static_cast<uint32_t>(options.baudrate),
                        options.baudrateText)) {
        // The system's reason goes first, on its own line; the fixed text stays as it is.
        const char *reason = quorb::lastOpenFailureReason();
        if (*reason) std::fprintf(stderr, "zolvane: %s\n", reason);
        std::printf("%s : device is %s.\n", writer.lastError(), options.port.c_str());
        return 1;
    }
    if (!writer.write(file)) {
        // Nothing answered: the board is not in boot mode, or this is not its
        // port (the default COM1 is a built-in port that few boards hang on).
        if (std::strcmp(writer.lastError(), kNoChipAnswered) == 0) {
            const std::string device = quorb::lastOpenedDevice();
            const std::string named = device == options.port ? device : device + " (" + options.port + ")";
            std::fprintf(
                stderr,
                "\nzolvane: no answer on %s: is the board reset into boot mode, and is this its port?\n",
                named.c_str());
        }
        std::printf("fail: %s\n", writer.lastError());
        return 1;
    }
    // The flash holds the file: an interruption now leaves nothing to mend.
    quorb::setInterruptNotice(kInterrupted);
    std::fprintf(stderr, "\nexit normaly.\n");
    return 0;
}
