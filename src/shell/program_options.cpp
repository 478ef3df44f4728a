#include "shell/program_options.h"

#ifndef BRENIX_VERSION
#error "the build defines BRENIX_VERSION for this file"
#endif

namespace brenix {

std::string_view program_version() {
    return BRENIX_VERSION;
}

bool answer_standard_option(std::string_view arg, std::string_view program, std::string_view usage,
                            std::string_view help, std::ostream& out) {
    if (arg == "--help" || arg == "-h") {
        out << usage << help;
    } else if (arg == "--version") {
        out << program << ' ' << program_version() << '\n';
    } else {
        return false;
    }
    out.flush();
    return true;
}

}  // namespace brenix
