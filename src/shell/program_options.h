// The options every program answers alike, before it starts anything:
// --help (or -h) prints the program's help, --version its name and version,
// both on standard output.
#pragma once

#include <ostream>
#include <string_view>

namespace brenix {

// The version the build was made from ("1.0.0").
std::string_view program_version();

// Answers --help and -h (the usage lines, then the rest of the help) and
// --version on `out`, and returns true; any other argument is left to the
// program and gives false.
bool answer_standard_option(std::string_view arg, std::string_view program, std::string_view usage,
                            std::string_view help, std::ostream& out);

}  // namespace brenix
