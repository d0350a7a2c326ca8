#include "capture-agent/update/update_signature.h"

#include <cctype>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"
#include "vornutility/text_format.h"

namespace vorn {

PublisherPin ParsePublisherPin(const std::string& setting) {
    std::size_t first = setting.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    std::size_t last = setting.find_last_not_of(" \t");
    const std::string text = setting.substr(first, last - first + 1);
    // A certificate's hash as tools print it: 64 hexadecimal digits, in pairs separated by colons or blanks or not.
    std::string digits;
    bool hexOnly = true;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            hexOnly = false;
            break;
        }
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hexOnly && digits.size() == 64) return {PublisherPin::kCertificateSha256, digits};
    return {PublisherPin::kSubject, text};
}

PublisherRule PublisherRuleAtStart(const std::string& pinSetting, VornLogger& logger) {
    PublisherRule rule;
    rule.pin = ParsePublisherPin(pinSetting);
    auto running = RunningBuildSigner();
    if (!running) {
        // A build that looks signed but whose signature cannot be read takes no update rather than any update.
        rule.broken = running.error();
        logger.Errorf("Updates will be refused: the signature of this build cannot be read: %v", running.error());
        return rule;
    }
    rule.running = *running;
    switch (rule.pin.kind) {
        case PublisherPin::kCertificateSha256:
            logger.Infof("Updates are taken only when signed with the certificate SHA-256 %s (update-publisher)",
                         rule.pin.value);
            break;
        case PublisherPin::kSubject:
            logger.Infof("Updates are taken only from the publisher \"%s\" (update-publisher)", rule.pin.value);
            break;
        case PublisherPin::kNone:
            if (rule.running) {
                logger.Infof("Updates are taken only from this build's publisher \"%s\" (its certificate SHA-256 %s)",
                             rule.running->subject, rule.running->certificateSha256);
            } else {
                logger.Warningf("Updates are not checked for a publisher: %s", UncheckedBuildReason());
            }
            break;
    }
    return rule;
}

Status MatchPublisher(const Signer& offered, const PublisherRule& rule) {
    switch (rule.pin.kind) {
        case PublisherPin::kCertificateSha256:
            if (offered.certificateSha256 == rule.pin.value) return {};
            return Failf(
                "the offered build is signed by \"%s\" with the certificate SHA-256 %s, expected the certificate "
                "SHA-256 %s (update-publisher)",
                offered.subject, offered.certificateSha256, rule.pin.value);
        case PublisherPin::kSubject:
            if (offered.subject == rule.pin.value) return {};
            return Failf("the offered build is signed by \"%s\", expected \"%s\" (update-publisher)", offered.subject,
                         rule.pin.value);
        case PublisherPin::kNone: break;
    }
    if (!rule.running) return Fail("this build has no publisher to compare the offered build's with");
    if (offered.subject == rule.running->subject) return {};
    return Failf("the offered build is signed by \"%s\", expected \"%s\"", offered.subject, rule.running->subject);
}

Status CheckOfferedPublisher(const std::string& path, const PublisherRule& rule, VornLogger& logger) {
    if (!rule.Checks()) return {};
    if (rule.broken) {
        return Fail("the signature of this build cannot be read, so the offered build's publisher cannot be checked: " +
                    rule.broken->message);
    }
    const auto started = std::chrono::steady_clock::now();
    auto signer = OfferedBuildSigner(path);
    if (!signer) return std::unexpected(signer.error());
    if (auto matched = MatchPublisher(*signer, rule); !matched) return matched;
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    logger.Infof("The offered build is signed by its publisher \"%s\" (certificate SHA-256 %s), checked in %.1f ms",
                 signer->subject, signer->certificateSha256, static_cast<double>(took) / 1000.0);
    return {};
}

}  // namespace vorn
