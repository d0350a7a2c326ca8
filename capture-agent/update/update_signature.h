#pragma once
// Who built an offered update: a signed running build takes a new build only from its own publisher (the
// subject of its signing certificate) or from the publisher the settings pin. The check runs on the offered
// file before it is ever started. Signatures are read and verified by the platform (Authenticode on
// Windows); elsewhere builds carry none.
#include <optional>
#include <string>

#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"

namespace vorn {

// The signer of a program: the subject of its signing certificate as text (the same text for the same
// name however it is encoded) and the SHA-256 of that certificate, in 64 lower-case hexadecimal digits.
struct Signer {
    std::string subject;
    std::string certificateSha256;
};

// The publisher pinned by the "update-publisher" setting: the SHA-256 of one signing certificate (64
// hexadecimal digits, colons and blanks between them allowed), or else a subject text as the agent logs it.
struct PublisherPin {
    enum Kind { kNone, kSubject, kCertificateSha256 } kind = kNone;
    std::string value;  // the subject text, or the hash in lower case without separators
};
[[nodiscard]] PublisherPin ParsePublisherPin(const std::string& setting);

// What an offered build must be signed by, decided once at start from the running build and the settings.
struct PublisherRule {
    std::optional<Signer> running;  // the running build's signer; none for an unsigned build
    PublisherPin pin;
    std::optional<Error> broken;  // the running build's signature could not be read: every offer is refused

    // Whether offers are checked for a publisher at all (an unsigned build without a pin keeps the other checks).
    [[nodiscard]] bool Checks() const { return running.has_value() || pin.kind != PublisherPin::kNone || broken; }
};

// The rule for this run, with its one line at start: whom offers must come from, or that they are not
// checked for a publisher (and why).
[[nodiscard]] PublisherRule PublisherRuleAtStart(const std::string& pinSetting, VornLogger& logger);

// Whether a verified signer satisfies the rule: with a pin, the pin; otherwise the running build's subject.
// The error says why not ("signed by ..., expected ...").
[[nodiscard]] Status MatchPublisher(const Signer& offered, const PublisherRule& rule);

// Verifies the signature of the offered file at `path` and matches its signer against the rule; nothing when
// the rule checks nothing. Logs the signer and how long the check took when the file passes; the error is the
// reason of a refusal.
[[nodiscard]] Status CheckOfferedPublisher(const std::string& path, const PublisherRule& rule, VornLogger& logger);

// ---- the platform's part (update_signature_win.cpp, update_signature_posix.cpp)

// The signer the running program's own file names in its embedded signature. That signature is not verified
// again (the program runs already; an expired certificate must not turn the check off): none when the file
// carries no signature, an error when it carries one that cannot be read.
[[nodiscard]] Result<std::optional<Signer>> RunningBuildSigner();

// Verifies the signature of the offered build at `path` (its digest, and on Windows the chain to a trusted
// root, without looking up revocation over the network) and gives its signer. The error is the reason, about
// "the offered build": not signed, a digest that does not match, an untrusted or expired certificate, ...
[[nodiscard]] Result<Signer> OfferedBuildSigner(const std::string& path);

// Why a running build of this platform without a signature is not checked, for the line at start.
[[nodiscard]] std::string UncheckedBuildReason();

}  // namespace vorn
