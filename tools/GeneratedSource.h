// Shared by the build's source generators (textgen, embedgen): C++ string literals of any bytes
// and writing a generated file only when its content changes, so that unchanged inputs rebuild
// nothing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace generated_source {

// A C++ string literal of the bytes; bytes outside printable ASCII become octal escapes (never
// ambiguous with what follows). With `wrap`, the literal is split into adjacent pieces after each
// line end and every hundred characters, so long contents stay readable.
inline std::string Literal(std::string_view text, bool wrap = false) {
  std::string out = "\"";
  std::size_t column = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const std::size_t before = out.size();
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '?') {
      out += "\\?";  // keeps "??" sequences literal
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    }
    column += out.size() - before;
    if (wrap && (c == '\n' || column >= 100)) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += '"';
  return out;
}

// Writes the file unless it already holds exactly this content; false when it cannot be written.
inline bool WriteIfChanged(const std::filesystem::path& file, const std::string& content) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream existing;
      existing << in.rdbuf();
      if (existing.str() == content) return true;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace generated_source
