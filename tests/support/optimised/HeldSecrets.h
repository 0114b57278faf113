#pragma once

#include <string>
#include <vector>

// The secrets that bytes hold, in their order. One pass: at each offset a
// rolling hash of as many bytes as the shortest secret has is looked up among
// the secrets' own first bytes, and only a match is compared whole. A search
// per secret read a full-size capture (over a gigabyte) once for each of its
// thousands of secrets, which took most of half an hour.
std::vector<std::string> HeldSecrets(const std::string& bytes,
                                     const std::vector<std::string>& secrets);
