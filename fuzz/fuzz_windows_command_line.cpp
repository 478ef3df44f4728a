// Fuzz target: Windows command-line quoting. A program name and arguments made
// from the input are quoted into one command line, split again by the C
// runtime's documented rules (an independent splitter), and must come back
// exactly. A command line cannot hold NUL, and a program name no double quote.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/windows_command_line.h"
#include "support/crt_command_line.h"

namespace {

std::string shown(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv)
        out += "<" + a + ">";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::vector<std::string> argv;
    std::string program = fdp.ConsumeRandomLengthString(40);
    std::erase(program, '"');
    std::erase(program, '\0');
    argv.push_back(program);
    while (fdp.remaining_bytes() > 0) {
        std::string arg = fdp.ConsumeRandomLengthString(100);
        std::erase(arg, '\0');
        argv.push_back(std::move(arg));
    }

    const std::string line = brenix::build_windows_command_line(argv);
    const auto split = brenix::testing::crt_split(line);
    FUZZ_CHECK(split == argv,
               "line: " + line + "\nargs: " + shown(argv) + "\nsplit: " + shown(split));

    // Each argument on its own, after a plain program name.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string alone = "p " + brenix::quote_windows_argument(argv[i]);
        const auto back = brenix::testing::crt_split(alone);
        FUZZ_CHECK(back.size() == 2 && back[1] == argv[i], alone);
    }
    return 0;
}
