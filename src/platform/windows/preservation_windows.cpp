// Windows has no file-system hook this program could hold accesses with, so
// nothing is preserved there; the health report says so.
#include "platform/preservation.h"

namespace brenix::platform {

std::string_view preservation_mode_name(PreservationMode mode) {
    switch (mode) {
        case PreservationMode::PreContent:
            return "pre-content";
        case PreservationMode::OpenPerm:
            return "open-perm";
        case PreservationMode::Unavailable:
            break;
    }
    return "";
}

Result<std::unique_ptr<Preserver>> create_preserver(const PreservationSettings&) {
    return Failure{"no disponible en Windows"};
}

}  // namespace brenix::platform
