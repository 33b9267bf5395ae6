/*
 * Checks that SecretText keeps its text out of plain sight. At compile time it must be neither
 * streamable nor implicitly convertible to std::string. At run time a copy must compare equal to
 * its source, and a move, whether by construction or assignment, must carry the text over and
 * leave the source empty.
 */
#include "OrvoCollectorKit/Client/SecretText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvo {
namespace {

// True exactly when `out << value` compiles for a const T, so the static_assert below fails the
// build if any stream operator for SecretText becomes visible here.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

static_assert(!Streamable<SecretText>, "a secret must not be printable");
static_assert(!std::is_convertible_v<SecretText, std::string>, "a secret must not turn into text silently");

TEST(SecretText, KeepsItsTextThroughCopiesAndMovesAndEmptiesTheSource) {
    SecretText a("bearer-credential");
    SecretText copy = a;
    // Equality works without revealing, so comparing secrets needs no call to reveal().
    EXPECT_EQ(copy, a);
    SecretText moved = std::move(a);
    EXPECT_EQ(moved.reveal(), "bearer-credential");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the source is wiped on purpose
    SecretText assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.reveal(), "bearer-credential");
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_NE(assigned, SecretText("other"));
}

}  // namespace
}  // namespace orvo
