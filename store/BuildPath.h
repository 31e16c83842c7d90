// Joins path components with "/" between each two. Adds no other separators and removes none:
// BuildPath("a/", "b") is "a//b". The bounded C form is aDirectory_BuildPath.
#pragma once

#include <string>
#include <string_view>

template <typename... Rest>
std::string BuildPath(std::string_view first, const Rest&... rest) {
  std::string path(first);
  ((path += '/', path += std::string_view(rest)), ...);
  return path;
}
