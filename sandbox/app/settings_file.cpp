#include "settings_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "script.h"

namespace sandbox {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

SettingsFile SettingsFile::read(const std::string& path, const std::function<void(const std::string&)>& warn) {
  SettingsFile file;
  file.path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return file;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::vector<std::string> words;
    std::string problem;
    try {
      words = splitWords(line);
      if (words.size() == 1) problem = "a setting needs a name and a value";
      if (words.size() > 2) problem = "a setting is one name and one value (quote a value with blanks)";
      if (words.size() == 2 && (words[0].empty() || words[0].find_first_of(" \t\n") != std::string::npos))
        problem = "a setting's name is one word";
    } catch (const std::invalid_argument& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      warn(path + ":" + std::to_string(n) + ": " + problem + "; line skipped, kept in the file");
      file.unreadable.push_back(line);
      continue;
    }
    if (words.size() == 2) file.values[words[0]] = words[1];
  }
  return file;
}

void SettingsFile::write() const {
  std::ostringstream out;
  out << "# Console variables kept by quarlen-sandbox between runs.\n";
  for (const auto& [name, value] : values) out << name << ' ' << quoted(value) << '\n';
  if (!unreadable.empty()) {
    out << "# Lines below could not be read; kept as they were.\n";
    for (const auto& line : unreadable) out << line << '\n';
  }
  const std::string temp = path + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write settings file '" + temp + "'");
    f << out.str();
    f.flush();
    if (!f) throw std::runtime_error("cannot write settings file '" + temp + "'");
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot replace settings file '" + path + "': " + ec.message());
  }
}

}  // namespace sandbox
