// What only the Linux platform layer does: default folders from the XDG user
// folders, the token key file, and special files in watched folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/file_rules.h"
#include "model/config.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::IsolatedHome;
using testing::write_file;

TEST(Config, DefaultsUseTheUsersXdgFolders) {
    IsolatedHome home;
    const std::string h = home.home().string();
    AppConfig c = load_config();
    EXPECT_EQ(c.monitored_paths,
              (std::vector<std::string>{h + "/Documents", h + "/Desktop", h + "/Downloads",
                                        h + "/Pictures", h + "/Videos"}));
    EXPECT_EQ(c.honeypot_paths, (std::vector<std::string>{h + "/Documents", h + "/Desktop"}));
    EXPECT_FALSE(c.telegram_token);
    EXPECT_FALSE(c.protection_active);
    EXPECT_TRUE(c.auto_kill_process);
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));

    // Localised folders from user-dirs.dirs win over the English fallbacks.
    write_file(home.home() / ".config/user-dirs.dirs",
               "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\nXDG_DESKTOP_DIR=\"/mnt/Escritorio\"\n");
    c = load_config();
    EXPECT_EQ(c.monitored_paths[0], h + "/Documentos");
    EXPECT_EQ(c.honeypot_paths[1], "/mnt/Escritorio");
    EXPECT_EQ(c.monitored_paths[2], h + "/Downloads");
    EXPECT_EQ(config_path(), home.config_file().string());
}

TEST(Config, TokenKeyLivesUnderTheDataFolderForTheOwnerOnly) {
    IsolatedHome home;
    AppConfig c = default_config();
    c.telegram_token = "123456:ABC-secret_token";
    ASSERT_TRUE(save_config(c));
    EXPECT_EQ(load_config(), c);
    struct stat st {};
    ASSERT_EQ(
        ::stat((home.home() / ".local/share/com.brenix.davevezorizoro/token.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Entropy, FifoDoesNotBlockTheReader) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(file_entropy(dir / "fifo"));
}

}  // namespace
}  // namespace brenix
