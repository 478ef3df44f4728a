// Linked into the test programs that are not about preservation: as root they
// would otherwise keep copies of their files in a vault at the filesystem's
// mount point. Their child processes (the programs under test) inherit it.
#include <cstdlib>

namespace {

const bool kPreservationOff = [] {
    ::setenv("BRENIX_PRESERVE_MODE", "off", 0);
    return true;
}();

}  // namespace
