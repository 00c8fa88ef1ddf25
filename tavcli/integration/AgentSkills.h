#pragma once
// hello-agents and export-skills: the introduction for AI agents and the export of the skill
// documents built into the program. Neither needs a login or a workspace; export-skills writes
// nothing before every skill has been read and every target checked.
#include <string>
#include <string_view>
#include <vector>

#include "tavcli/Tavcli.h"

namespace tavrin::embedded_resources {
// The bytes stored in the program under the resource name (generated at build time by embedgen).
std::optional<std::string_view> Find(std::string_view name) noexcept;
}  // namespace tavrin::embedded_resources

namespace tavrin::agent_skills {

// One skill file built into the program.
struct EmbeddedSkillFile {
  std::string SkillName;     // the skill's name and the name of its folder
  std::string RelativePath;  // the file's path inside that folder, "/" between parts
  std::string ResourceName;  // the name its bytes are stored under
};
// The skill files, in export order.
const std::vector<EmbeddedSkillFile>& SkillFiles();

// The file's bytes; false with the error text when it cannot be read.
bool TryReadEmbeddedSkillFile(const EmbeddedSkillFile& file, std::string& bytes, std::string& error);
// Whether the path lies inside the directory: both made absolute and normalised (".." and "."
// resolved), then compared exactly, part by part.
bool IsPathUnderDirectory(const std::string& path, const std::string& directory);

int ExecuteHelloAgents(TAVCLI& program, const TAVCLI::ParsedArgs& args);
int ExecuteExportSkills(TAVCLI& program, const TAVCLI::ParsedArgs& args);
void PrintHelpHelloAgents();
void PrintHelpExportSkills();

// Adds the two commands to the command table.
void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map);

}  // namespace tavrin::agent_skills
