// textgen: turns the text catalogue files into C++ for the build.
//
//   textgen <resource folder> <output folder> [<include folder> <catalogue>...]
//
// Reads, for each catalogue ("UserText" and "DiagText" unless others are named; the generated headers are
// then included from <include folder>, "Common/Localization/" by default), the neutral English file
// <Name>.txt, one entry per
// line "<id> TAB <key> TAB <text>", and the translations <Name>.<culture>.txt, one entry per line
// "<key> TAB <text>". Lines starting with '#' and empty lines are ignored; texts may use the escapes \\, \t,
// \n and \r. Writes <Name>Id.h (the identifier enumeration, None = 0 and every key at its id) for each
// catalogue, and TextTables.cpp (identifier names and the key-to-text tables of every culture).
//
// Fails (exit code 1, a message per fault on standard error) on malformed lines, duplicate identifiers or
// keys, and translated keys that the English file does not have.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "GeneratedSource.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  int32_t id = 0;  // 0 in translations
  std::string key;
  std::string text;
};

struct Translation {
  std::string culture;
  std::vector<Entry> entries;
};

struct Catalogue {
  std::string name;  // "UserText"
  std::vector<Entry> english;
  std::vector<Translation> translations;
};

int g_errors = 0;

void Error(const fs::path& file, size_t line, const std::string& message) {
  std::cerr << file.string();
  if (line > 0) std::cerr << ':' << line;
  std::cerr << ": error: " << message << '\n';
  ++g_errors;
}

bool IsIdentifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Resolves the escapes of a text; false for an unknown escape or a trailing backslash.
bool Unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

bool ParseId(std::string_view field, int32_t& id) {
  if (field.empty() || field.size() > 10) return false;
  int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT32_MAX) return false;
  id = static_cast<int32_t>(value);
  return true;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Reads the lines of a catalogue file; withIds selects the English form "<id> TAB <key> TAB <text>".
std::vector<Entry> ReadFile(const fs::path& file, bool withIds) {
  std::vector<Entry> entries;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Error(file, 0, "cannot read the file");
    return entries;
  }
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!IsValidUtf8(line)) {
      Error(file, number, "the line is not valid UTF-8");
      continue;
    }
    const auto fields = SplitTabs(line);
    const size_t expected = withIds ? 3 : 2;
    if (fields.size() != expected) {
      Error(file, number,
            "malformed line: expected " + std::string(withIds ? "<id> TAB <key> TAB <text>" : "<key> TAB <text>") +
                " (raw tabs in a text must be written as \\t)");
      continue;
    }
    Entry entry;
    size_t field = 0;
    if (withIds && !ParseId(fields[field++], entry.id)) {
      Error(file, number,
            "malformed line: the id '" + std::string(fields[0]) + "' is not a number from 1 to 2147483647");
      continue;
    }
    entry.key = fields[field++];
    if (!IsIdentifier(entry.key) || entry.key == "None") {
      Error(file, number, "malformed line: the key '" + entry.key + "' is not a valid identifier name");
      continue;
    }
    if (!Unescape(fields[field], entry.text)) {
      Error(file, number, "malformed line: the text has an unknown escape (only \\\\, \\t, \\n and \\r are allowed)");
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void CheckEnglish(const fs::path& file, const std::vector<Entry>& entries) {
  std::map<int32_t, std::string> ids;
  std::set<std::string> keys;
  for (const auto& e : entries) {
    if (auto [it, inserted] = ids.emplace(e.id, e.key); !inserted) {
      Error(file, 0, "duplicate id " + std::to_string(e.id) + " (keys '" + it->second + "' and '" + e.key + "')");
    }
    if (!keys.insert(e.key).second) Error(file, 0, "duplicate key '" + e.key + "'");
  }
}

void CheckTranslation(const fs::path& file, const std::vector<Entry>& entries, const std::vector<Entry>& english) {
  std::set<std::string> englishKeys;
  for (const auto& e : english) englishKeys.insert(e.key);
  std::set<std::string> keys;
  for (const auto& e : entries) {
    if (!keys.insert(e.key).second) Error(file, 0, "duplicate key '" + e.key + "'");
    if (!englishKeys.contains(e.key)) Error(file, 0, "the key '" + e.key + "' is missing from the English catalogue");
  }
}

bool IsCultureName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Catalogue ReadCatalogue(const fs::path& folder, const std::string& name) {
  Catalogue catalogue;
  catalogue.name = name;
  const fs::path englishFile = folder / (name + ".txt");
  if (!fs::exists(englishFile)) {
    Error(englishFile, 0, "the English catalogue file is missing");
    return catalogue;
  }
  catalogue.english = ReadFile(englishFile, true);
  CheckEnglish(englishFile, catalogue.english);

  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string file = item.path().filename().string();
    if (item.is_regular_file() && file.starts_with(name + ".") && file.ends_with(".txt") && file != name + ".txt") {
      files.push_back(item.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    const std::string file = path.filename().string();
    const std::string culture = file.substr(name.size() + 1, file.size() - name.size() - 5);
    if (!IsCultureName(culture)) {
      Error(path, 0, "the file name does not end in a culture name (" + name + ".<culture>.txt)");
      continue;
    }
    Translation translation{culture, ReadFile(path, false)};
    CheckTranslation(path, translation.entries, catalogue.english);
    catalogue.translations.push_back(std::move(translation));
  }
  return catalogue;
}

using generated_source::Literal;

std::string CultureSymbol(std::string_view culture) {
  std::string out;
  for (char c : culture) out += c == '-' ? '_' : c;
  return out;
}

std::string IdHeader(const Catalogue& c) {
  std::vector<Entry> byId = c.english;
  std::sort(byId.begin(), byId.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  std::ostringstream out;
  out << "// Generated by textgen from " << c.name << ".txt. Do not edit.\n"
      << "#pragma once\n#include <cstdint>\n#include <string_view>\n\nnamespace tavrin {\n\n"
      << "// The texts of the \"" << c.name << "\" catalogue; each member's name is its catalogue key.\n"
      << "enum class " << c.name << "Id : int32_t {\n  None = 0,\n";
  for (const auto& e : byId) out << "  " << e.key << " = " << e.id << ",\n";
  out << "};\n\n"
      << "// The member name of an identifier (\"None\" for 0); empty for a number that names no text.\n"
      << "std::string_view EnumName(" << c.name << "Id id) noexcept;\n\n"
      << "}  // namespace tavrin\n";
  return out.str();
}

void WriteTables(std::ostream& out, const Catalogue& c) {
  std::vector<Entry> byId = c.english;
  std::sort(byId.begin(), byId.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  const int32_t last = byId.empty() ? 0 : byId.back().id;
  out << "// " << c.name << ": member names by identifier.\n"
      << "constexpr std::string_view k" << c.name << "Names[] = {\n    \"None\",\n";
  size_t next = 0;
  for (int32_t id = 1; id <= last; ++id) {
    if (next < byId.size() && byId[next].id == id) {
      out << "    " << Literal(byId[next++].key) << ",\n";
    } else {
      out << "    {},\n";
    }
  }
  out << "};\n\n";

  auto writeSet = [&](const std::string& symbol, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    out << "constexpr catalog::TextEntry " << symbol << "[] = {\n";
    for (const auto& e : entries) out << "    {" << Literal(e.key) << ", " << Literal(e.text) << "},\n";
    if (entries.empty()) out << "    {{}, {}},\n";
    out << "};\n\n";
    return entries.size();
  };
  std::vector<std::pair<std::string, std::pair<std::string, size_t>>> sets;
  const std::string neutral = "k" + c.name + "_Neutral";
  sets.push_back({"", {neutral, writeSet(neutral, c.english)}});
  for (const auto& t : c.translations) {
    const std::string symbol = "k" + c.name + "_" + CultureSymbol(t.culture);
    sets.push_back({t.culture, {symbol, writeSet(symbol, t.entries)}});
  }
  out << "constexpr catalog::TextSet k" << c.name << "Sets[] = {\n";
  for (const auto& [culture, set] : sets) {
    out << "    {" << Literal(culture) << ", std::span<const catalog::TextEntry>(" << set.first << ", " << set.second
        << ")},\n";
  }
  out << "};\n\n";
}

std::string TablesSource(const std::vector<Catalogue>& catalogues, const std::string& includeFolder) {
  std::ostringstream out;
  out << "// Generated by textgen from the text catalogue files. Do not edit.\n"
      << "#include \"Common/text/TextCatalog.h\"\n";
  for (const auto& c : catalogues) out << "#include \"" << includeFolder << c.name << "Id.h\"\n";
  out << "\nnamespace tavrin {\nnamespace {\n\n";
  for (const auto& c : catalogues) WriteTables(out, c);
  out << "}  // namespace\n\n";
  for (const auto& c : catalogues) {
    out << "std::string_view EnumName(" << c.name << "Id id) noexcept {\n"
        << "  const auto index = static_cast<int64_t>(id);\n"
        << "  constexpr auto count = static_cast<int64_t>(std::size(k" << c.name << "Names));\n"
        << "  return index >= 0 && index < count ? k" << c.name << "Names[index] : std::string_view();\n}\n\n";
  }
  out << "namespace catalog {\n\n";
  for (const auto& c : catalogues) {
    out << "std::span<const TextSet> " << c.name << "Sets() noexcept { return k" << c.name << "Sets; }\n";
  }
  out << "\n}  // namespace catalog\n}  // namespace tavrin\n";
  return out.str();
}

bool WriteIfChanged(const fs::path& file, const std::string& content) {
  if (generated_source::WriteIfChanged(file, content)) return true;
  Error(file, 0, "cannot write the file");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc < 5) {
    std::cerr << "usage: textgen <resource folder> <output folder> [<include folder> <catalogue>...]\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  std::string includeFolder = "Common/Localization/";
  std::vector<std::string> names = {"UserText", "DiagText"};
  if (argc >= 5) {
    includeFolder = argv[3];
    names.assign(argv + 4, argv + argc);
  }
  std::vector<Catalogue> catalogues;
  for (const auto& name : names) catalogues.push_back(ReadCatalogue(folder, name));
  if (g_errors > 0) {
    std::cerr << "textgen: " << g_errors << " error(s); nothing generated\n";
    return 1;
  }
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec) {
    Error(output, 0, "cannot create the folder: " + ec.message());
    return 1;
  }
  for (const auto& c : catalogues) WriteIfChanged(output / (c.name + "Id.h"), IdHeader(c));
  WriteIfChanged(output / "TextTables.cpp", TablesSource(catalogues, includeFolder));
  return g_errors > 0 ? 1 : 0;
}
