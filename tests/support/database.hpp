#pragma once
// Reads what the program stored in its database, as another process may while the program writes.
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testing {

// The first column of every row the query gives, as text; empty when the database cannot be read (yet).
std::vector<std::string> query_texts(const std::filesystem::path& database, const std::string& sql);

}  // namespace ostrel::testing
