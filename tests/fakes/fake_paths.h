// Paths as the fakes take them: "/"-separated, "." dropped, ".." taken lexically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace mailmend::fakes {

inline std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    if (slash > start)
      parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Drops "." and takes ".." lexically (never above the root).
inline std::vector<std::string> Normalise(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    if (part == ".")
      continue;
    if (part == "..") {
      if (!out.empty())
        out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

inline std::string Join(const std::vector<std::string>& parts) {
  if (parts.empty())
    return "/";
  std::string path;
  for (const std::string& part : parts)
    path += "/" + part;
  return path;
}

// How a handle that is not open shows in the trace. (Built by appending: GCC 12 warns
// falsely about "literal" + std::string at -O3.)
template <typename Kind>
std::string HandleName(platform::OpenHandle<Kind> handle) {
  std::string name = "#";
  name += std::to_string(handle.Number());
  return name;
}

}  // namespace mailmend::fakes
