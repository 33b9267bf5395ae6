#pragma once
// Helpers shared by the tests that read, hash and stage real files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace orvo::test {

// Runs `body` in a forked child and returns the text it produced. With
// `dropPrivileges` the child first becomes the unprivileged user "nobody"
// (no supplementary groups) when the tests run as root, since root reads
// everything; when that fails the text is "could not drop privileges".
std::string runInChild(bool dropPrivileges, const std::function<std::string()>& body);
// The same as the user with these ids (a throwaway user made by the test).
std::string runInChildAs(unsigned uid, unsigned gid, const std::function<std::string()>& body);

// The digest that coreutils computes for the file: an implementation independent of ours.
std::string sha256sumOf(const std::filesystem::path& p);

// n pseudo-random bytes, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);
// A file of `size` such bytes (no two seeds alike).
void writeRandomFile(const std::filesystem::path& path, std::int64_t size, unsigned seed);

}  // namespace orvo::test
