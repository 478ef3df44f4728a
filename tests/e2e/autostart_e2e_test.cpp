// Start with the session from a program whose path holds spaces: the autostart
// entry must name that very executable as one argument.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::HeadlessProcess;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(HeadlessAutostart, EntryNamesTheRunningExecutableQuoted) {
    TempDir home;
    const fs::path exe = home / "Mis programas/brenix headless";
    fs::create_directories(exe.parent_path());
    fs::copy_file(BRENIX_HEADLESS_PATH, exe);
    const fs::path entry = home / ".config/autostart/BrenixDaveVezorizoro.desktop";

    HeadlessProcess p(exe, {{"HOME", home.path().string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"XDG_DATA_HOME", (home / ".local/share").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", ""}});
    EXPECT_EQ(p.call("cmd_set_autostart", {{"enable", true}})["ok"], nullptr);
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\nType=Application\nName=BrenixDaveVezorizoro\n"
              "Exec=\"" +
                  exe.string() + "\"\n");
    EXPECT_EQ(p.call("cmd_get_config")["ok"]["start_with_windows"], true);

    EXPECT_EQ(p.call("cmd_set_autostart", {{"enable", false}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(entry));
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace brenix
