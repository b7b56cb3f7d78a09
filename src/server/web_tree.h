// The console's files, compiled into the program from src/web.
#pragma once

#include <map>
#include <string>

namespace zandrel::server {

// File name (relative to the console folder, "/"-separated) to content.
struct FileTree {
  std::map<std::string, std::string> files;
};

// The embedded console tree, rooted at its folder: index.html stands at the top.
FileTree webSubFS();

}  // namespace zandrel::server
