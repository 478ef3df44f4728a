// Two users' folders, each owned by its user, under one real preserver (run
// as root), for the local-attacker tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/preservation.h"
#include "security/user_program.h"
#include "service/guard_fixture.h"
#include "support/temp_dir.h"

namespace brenix::testing {

struct TwoHomes {
    TempDir dir;
    std::filesystem::path plain = dir / "plain";
    std::filesystem::path admin = dir / "admin";
    // The plain user's, beside the watched ones and not watched.
    std::filesystem::path outside = dir / "fuera";
    std::filesystem::path vault = dir / "boveda";
    std::unique_ptr<platform::Preserver> preserver;

    // Makes the folders and starts the preserver on both homes, its vault
    // in `vault`.
    bool start(platform::PreservationSettings settings) {
        ::chmod(dir.path().c_str(), 0755);
        if (!make_users_folder(plain, kPlainUser) || !make_users_folder(admin, kAdminUser) ||
            !make_users_folder(outside, kPlainUser))
            return false;
        settings.vault_folders = {vault};
        auto created = platform::create_preserver(settings);
        if (!created) return false;
        preserver = std::move(created.value());
        return preserver->watch(plain) && preserver->watch(admin);
    }
};

}  // namespace brenix::testing
