#pragma once
// Reading the checked-in documentation from the source tree (LUMBRIN_SOURCE_DIR)
// and finding options in it.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumbrin::test {

inline std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(LUMBRIN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a tag line of the man page (".B", ".BI", ".BR", as the entries of
// OPTIONS start) names `option`, which roff writes with "\-" for each hyphen.
inline bool HasManEntry(const std::string& man, const std::string& option) {
  std::string roff;
  for (const char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
  std::istringstream lines(man);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".B", 0) != 0) continue;
    for (auto at = line.find(roff); at != std::string::npos; at = line.find(roff, at + 1)) {
      const std::string rest = line.substr(at + roff.size());
      const bool longer = !rest.empty() && (std::isalnum(static_cast<unsigned char>(rest[0])) != 0 ||
                                            (rest.rfind("\\-", 0) == 0 && rest.size() > 2 &&
                                             std::isalnum(static_cast<unsigned char>(rest[2])) != 0));
      if (!longer) return true;
    }
  }
  return false;
}

// Whether `option` occurs in `text` as a whole word, not merely as the start
// or the end of a longer option.
inline bool HasOption(const std::string& text, const std::string& option) {
  const auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
  for (auto at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    if ((at == 0 || !partOfName(text[at - 1])) && (end == text.size() || !partOfName(text[end]))) return true;
  }
  return false;
}

// The options ("-h", "--service", ...) a QCommandLineParser help text lists:
// the words starting with "-" before the description on its indented lines.
inline std::vector<std::string> HelpTextOptions(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    std::istringstream words(line.substr(0, line.find("  ", 2)));
    for (std::string word; words >> word;) {
      if (!word.empty() && word.back() == ',') word.pop_back();
      if (word.size() > 1 && word[0] == '-') options.push_back(word);
    }
  }
  return options;
}

}  // namespace lumbrin::test
