// Windows has no file-system hook this program could hold accesses with, so
// nothing is preserved there; the health report says so.
#include "platform/preservation.h"

namespace brenix::platform {

Result<std::unique_ptr<Preserver>> create_preserver(const PreservationSettings&) {
    return Failure{"no disponible en Windows"};
}

}  // namespace brenix::platform
