#include "support/crt_command_line.h"

namespace brenix::testing {

std::vector<std::string> crt_split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    std::string program;
    if (i < n && line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"')
            program.push_back(line[i++]);
        if (i < n) ++i;
    } else {
        while (i < n && line[i] != ' ' && line[i] != '\t')
            program.push_back(line[i++]);
    }
    out.push_back(program);
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t b = 0;
                while (i < n && line[i] == '\\') {
                    ++b;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(b / 2, '\\');
                    if (b % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(b, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        out.push_back(arg);
    }
    return out;
}

}  // namespace brenix::testing
