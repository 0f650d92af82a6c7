// The option parser on argument lists made from the input: the elements are
// the input's NUL-separated pieces, each in its own exactly sized buffer, and
// the array has no terminating null element, so a read past either is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "options_model.h"
#include "writer_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    std::vector<std::unique_ptr<char[]>> storage;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && bytes[i] != 0) continue;
        const size_t length = i - start;
        storage.emplace_back(new char[length + 1]);
        std::memcpy(storage.back().get(), bytes + start, length);
        storage.back()[length] = '\0';
        start = i + 1;
    }
    const int argc = static_cast<int>(storage.size());
    std::unique_ptr<const char *[]> argv(new const char *[argc]);
    for (int i = 0; i < argc; ++i) argv[i] = storage[i].get();

    // Two layers, as the driver applies them: elements 1 and 2 first, as a
    // configuration file's arguments, then the whole list as the command line.
    WriterOptions options;
    const int applied = argumentsBeforeExit(argc, argv.get());
    const int firstLayer = applied < 3 ? applied : 3;
    WriterOptions modelled = modelParseOptions(firstLayer, argv.get(), options);
    parseOptions(firstLayer, argv.get(), options);
    FUZZ_CHECK(sameOptions(options, modelled));
    modelled = modelParseOptions(applied, argv.get(), options);
    parseOptions(applied, argv.get(), options);
    FUZZ_CHECK(sameOptions(options, modelled));
    return 0;
}
