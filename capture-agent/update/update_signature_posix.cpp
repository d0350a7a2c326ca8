// Builds for Linux and other POSIX systems carry no signature: they are development and test builds, and the
// ELF format has no signature that a host would check.
#include <optional>
#include <string>

#include "capture-agent/update/update_signature.h"
#include "vornutility/error.h"

namespace vorn {

Result<std::optional<Signer>> RunningBuildSigner() { return std::optional<Signer>{}; }

Result<Signer> OfferedBuildSigner(const std::string& /*path*/) {
    return Fail("builds for this platform carry no signature, so the offered build's publisher cannot be checked");
}

std::string UncheckedBuildReason() { return "builds for this platform carry no signature"; }

}  // namespace vorn
