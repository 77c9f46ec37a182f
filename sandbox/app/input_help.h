// The live window's synthetic-input actions as --help lists them (usage,
// meaning); none where the sandbox has no graphics. Defined beside the views
// of each kind of build (views_graphics.cpp, views_none.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sandbox {

std::vector<std::pair<std::string, std::string>> guiInputHelp();

}  // namespace sandbox
