/*
 * Tests that errno values are named by their symbol, and that values without one become "E"
 * followed by the signed decimal number. It also checks that a file-system error built from an
 * errno carries that name as its code, compares by it and mentions it in its message.
 */
#include "OrvoCollectorKit/Walk/ErrnoName.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "OrvoCollectorKit/Walk/FileSystemError.h"

using namespace orvo;

namespace {

TEST(ErrnoNameTest, NamesHostErrnoValuesBySymbol) {
    struct Case {
        std::int32_t value;
        const char* name;
    };
    // Linux numbers: ELOOP is 40 here and must read "ELOOP", never "E40".
    const Case cases[] = {
        {EPERM, "EPERM"},         {ENOENT, "ENOENT"},   {EIO, "EIO"},         {EACCES, "EACCES"},
        {EBUSY, "EBUSY"},         {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},   {EINVAL, "EINVAL"},
        {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},   {ETIMEDOUT, "ETIMEDOUT"}, {ELOOP, "ELOOP"},
        {ENAMETOOLONG, "ENAMETOOLONG"}, {EDEADLK, "EDEADLK"}, {EAGAIN, "EAGAIN"}, {EFBIG, "EFBIG"},
        {ENOSPC, "ENOSPC"},       {EEXIST, "EEXIST"},   {EBADF, "EBADF"},     {EXDEV, "EXDEV"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrnoName::name(c.value), c.name) << c.value;
}

TEST(ErrnoNameTest, ValuesWithoutASymbolAreENumbers) {
    struct Case {
        std::int32_t value;
        const char* name;
    };
    // Zero, negatives and both 32-bit extremes all take the numeric form, so the sign and the full
    // range must print without overflow.
    const Case cases[] = {
        {0, "E0"}, {-1, "E-1"}, {4095, "E4095"}, {INT32_MAX, "E2147483647"}, {INT32_MIN, "E-2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrnoName::name(c.value), c.name) << c.value;
}

TEST(FileSystemErrorTest, CarriesTheErrnoNameAndComparesByIt) {
    const auto e = FileSystemError::fromErrno(ENOTDIR);
    EXPECT_EQ(e.code(), "ENOTDIR");
    // Equality looks only at the name, so an error made from the string alone equals one made from
    // the errno.
    EXPECT_EQ(e, FileSystemError("ENOTDIR"));
    EXPECT_FALSE(e == FileSystemError("ENOENT"));
    EXPECT_NE(std::string(e.what()).find("ENOTDIR"), std::string::npos);
}

}  // namespace
