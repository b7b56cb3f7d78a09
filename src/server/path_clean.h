// Lexical path cleaning for request paths: one slash between segments, no
// "." segments, ".." resolved (never above the root), a trailing slash kept.
#pragma once

#include <string>
#include <string_view>

namespace zandrel::server {

// Clean form of a rooted path ("" and "a" are taken as "/" and "/a").
std::string cleanRequestPath(std::string_view p);

// Lexical cleaning without the trailing-slash rule: "/a/b/" -> "/a/b".
std::string cleanPath(std::string_view p);

}  // namespace zandrel::server
