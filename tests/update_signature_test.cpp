// Whom an offered build must come from: the "update-publisher" setting as read, and a verified signer held
// against the running build's publisher or the pin. (The signatures themselves are checked under wine by
// scripts/test-wine-update-publisher.)
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture-agent/update/update_signature.h"

namespace vorn {
namespace {

const std::string kHashA1(64, 'a'), kHashA2(64, 'b'), kHashB(64, 'c');
const Signer kA1{"CN=Publisher A, O=Tests", kHashA1};
const Signer kA2{"CN=Publisher A, O=Tests", kHashA2};  // a renewed certificate of the same publisher
const Signer kB{"CN=Publisher B, O=Tests", kHashB};

TEST(PublisherPin, IsACertificateHashWhenItIs64HexDigitsAndASubjectOtherwise) {
    std::string tooShort(63, 'a');
    std::string spaced;
    for (int i = 0; i < 32; ++i) spaced += (i == 0 ? "" : (i % 2 == 0 ? ":" : " ")) + std::string("AB");
    struct Case {
        std::string setting;
        PublisherPin::Kind kind;
        std::string value;
    } cases[] = {
        {"", PublisherPin::kNone, ""},
        {"  ", PublisherPin::kNone, ""},
        {kHashA1, PublisherPin::kCertificateSha256, kHashA1},
        {spaced, PublisherPin::kCertificateSha256,
         [] {
             std::string v;
             for (int i = 0; i < 32; ++i) v += "ab";
             return v;
         }()},
        {tooShort, PublisherPin::kSubject, tooShort},
        {" CN=Publisher A, O=Tests ", PublisherPin::kSubject, "CN=Publisher A, O=Tests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        PublisherPin pin = ParsePublisherPin(c.setting);
        EXPECT_EQ(pin.kind, c.kind);
        EXPECT_EQ(pin.value, c.value);
    }
}

TEST(MatchPublisher, TakesTheRunningBuildsSubjectOrElseExactlyThePin) {
    const PublisherRule signedByA{kA1, {}, std::nullopt};
    const PublisherRule hashPinned{kA1, ParsePublisherPin(kHashA2), std::nullopt};
    const PublisherRule subjectPinned{kA1, ParsePublisherPin(kB.subject), std::nullopt};
    const PublisherRule unsignedBuild{std::nullopt, {}, std::nullopt};
    struct Case {
        const char* name;
        const PublisherRule& rule;
        Signer offered;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"same certificate", signedByA, kA1, ""},
        {"renewed certificate", signedByA, kA2, ""},
        {"other publisher", signedByA, kB,
         R"(the offered build is signed by "CN=Publisher B, O=Tests", expected "CN=Publisher A, O=Tests")"},
        {"pinned certificate", hashPinned, kA2, ""},
        {"same subject, other certificate than pinned", hashPinned, kA1,
         "the offered build is signed by \"CN=Publisher A, O=Tests\" with the certificate SHA-256 " + kHashA1 +
             ", expected the certificate SHA-256 " + kHashA2 + " (update-publisher)"},
        {"pinned subject", subjectPinned, kB, ""},
        {"the running build's subject when another is pinned", subjectPinned, kA2,
         R"(the offered build is signed by "CN=Publisher A, O=Tests", expected "CN=Publisher B, O=Tests" (update-publisher))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto matched = MatchPublisher(c.offered, c.rule);
        EXPECT_EQ(matched ? std::string() : matched.error().message, c.refusal);
    }
    // An unsigned build checks offers only when a publisher is pinned.
    EXPECT_FALSE(unsignedBuild.Checks());
    EXPECT_TRUE((PublisherRule{std::nullopt, ParsePublisherPin(kHashA2), std::nullopt}.Checks()));
}

}  // namespace
}  // namespace vorn
