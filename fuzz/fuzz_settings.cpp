// Fuzz target: the settings reader, alone and through the whole load path of a
// settings file in a private home, and the reader of the user's folder names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json_text.h"
#include "fuzz_support.h"
#include "model/config.h"
#include "platform/files.h"
#include "platform/linux/xdg_dirs.h"

namespace {

namespace fs = std::filesystem;
using brenix::AppConfig;

fs::path g_config_file;
AppConfig g_defaults;

bool same_except_token(AppConfig a, AppConfig b) {
    a.telegram_token.reset();
    b.telegram_token.reset();
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brenix::fuzz::make_private_home();
    g_config_file = brenix::config_path();
    fs::create_directories(g_config_file.parent_path());
    g_defaults = brenix::default_config();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = brenix::parse_config_text(text);
    if (parsed) {
        // Only standard JSON in UTF-8 without a byte-order mark is accepted ...
        FUZZ_CHECK(brenix::json_text::is_valid_utf8(text), text);
        FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"), text);
        FUZZ_CHECK(brenix::Json::accept(text), text);
        // ... and both written forms of what was read read back the same.
        const auto compact = brenix::parse_config_text(brenix::config_to_json(*parsed));
        FUZZ_CHECK(compact && *compact == *parsed, brenix::config_to_json(*parsed));
        const std::string file_text = brenix::config_to_file_text(*parsed, parsed->telegram_token);
        const auto indented = brenix::parse_config_text(file_text);
        FUZZ_CHECK(indented && *indented == *parsed, file_text);
    }

    // The whole load path: a usable file gives its record, anything else the
    // defaults, and loading leaves the file as it was.
    const auto written = brenix::platform::write_file_in_place(g_config_file, text);
    FUZZ_CHECK(written.ok(), written.error());
    const AppConfig loaded = brenix::load_config();
    if (!parsed) {
        FUZZ_CHECK(loaded == g_defaults, brenix::config_to_json(loaded));
    } else {
        FUZZ_CHECK(same_except_token(loaded, *parsed), brenix::config_to_json(loaded));
        // A token that is not a sealed one is kept as written.
        if (loaded.telegram_token != parsed->telegram_token) {
            FUZZ_CHECK(parsed->telegram_token && !parsed->telegram_token->empty() &&
                           brenix::base64::decode(*parsed->telegram_token),
                       *parsed->telegram_token);
        }
    }
    FUZZ_CHECK(brenix::platform::read_whole_file(g_config_file) == std::string(text), text);

    // user-dirs.dirs: only absolute folders come out, without a trailing slash.
    for (const auto& [key, folder] : brenix::platform::xdg::parse_user_dirs(text, "/home/u")) {
        FUZZ_CHECK(!key.empty(), folder);
        FUZZ_CHECK(folder.starts_with('/'), folder);
        FUZZ_CHECK(folder == "/" || !folder.ends_with('/'), folder);
    }
    return 0;
}
