/*
 * Two scans turn a template into an argument vector: a character loop cuts it into words, then a
 * left-to-right replacement runs inside each word. BuildArguments joins them with a vector of
 * flags parallel to the words, since after the split a word no longer shows whether it had quotes.
 * No state is kept between calls.
 */
#include "Workspace/merge/ToolCommand.h"

namespace tavrin::ToolCommand {

std::vector<std::string> SplitArguments(std::string_view text, std::vector<bool>* quoted) {
  std::vector<std::string> words;
  if (quoted) quoted->clear();
  std::string word;
  bool inWord = false, inQuotes = false, wasQuoted = false;
  auto finish = [&] {
    if (!inWord) return;
    words.push_back(std::move(word));
    if (quoted) quoted->push_back(wasQuoted);
    word.clear();
    inWord = wasQuoted = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested before the plain quote, so \" adds a quote without switching inQuotes; any other
    // backslash is kept, as in C:\dir.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      word += '"';
      inWord = true;
      ++i;
    } else if (c == '"') {
      inQuotes = !inQuotes;
      inWord = wasQuoted = true;
    } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      finish();
    } else {
      word += c;
      inWord = true;
    }
  }
  finish();
  return words;
}

std::string Substitute(std::string_view text, const Placeholders& placeholders) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '%') {
      for (const auto& [name, value] : placeholders) {
        if (text.compare(i, name.size(), name) == 0) {
          if (value) out += *value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::vector<std::string> BuildArguments(std::string_view text, const Placeholders& placeholders) {
  std::vector<bool> quoted;
  const auto words = SplitArguments(text, &quoted);
  std::vector<std::string> arguments;
  arguments.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string argument = Substitute(words[i], placeholders);
    // With no value, a bare %FILE1_DESC% is dropped, while "%FILE1_DESC%" in quotes stays as an
    // empty argument.
    if (argument.empty() && !quoted[i] && !words[i].empty()) continue;
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace tavrin::ToolCommand
