// The combiner that writes the blocks a peer sends: the input is the JSON list of blocks (segments
// with their paths, piece numbers and data ranges, the data in Base64), handed to a combiner
// rooted in a temporary folder that holds a symbolic link to a folder outside it and one to a file
// outside it. Whatever the blocks say, nothing outside the root may be created or changed, the
// combiner ends, and it leaves none of its temporary or backup files behind. A text that begins
// with a blank is written with paths walked one name at a time, as on kernels without openat2.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/Json.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileStreamBlock.h"
#include "Common/files/FileStreamCombiner.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBlocks = 16;
constexpr std::string_view kVictimText = "outside the root";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// sandbox/root (the combiner's root, with "existing", "out" -> ../outside and "victim" ->
// ../outside/victim) and sandbox/outside/victim.
struct Sandbox {
  fs::path top = fuzz::ProcessTempFolder("combiner");
  fs::path root = top / "root";
  fs::path outside = top / "outside";

  void Reset() {
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root);
    fs::create_directories(outside);
    WriteFile(outside / "victim", kVictimText);
    WriteFile(root / "existing", "earlier version");
    fs::create_directory_symlink("../outside", root / "out");
    fs::create_symlink("../outside/victim", root / "victim");
  }

  void CheckNothingEscaped() const {
    for (const auto& entry : fs::directory_iterator(top)) {
      const auto name = entry.path().filename();
      if (name != "root" && name != "outside") fuzz::Fail("a file was made beside the root: " + entry.path().string());
    }
    if (!fs::is_directory(fs::symlink_status(outside))) fuzz::Fail("the folder outside the root was replaced");
    for (const auto& entry : fs::directory_iterator(outside)) {
      if (entry.path().filename() != "victim") fuzz::Fail("a file was made outside the root: " + entry.path().string());
    }
    if (!fs::is_regular_file(fs::symlink_status(outside / "victim")) || ReadFile(outside / "victim") != kVictimText)
      fuzz::Fail("the file outside the root was changed");
  }

  // No name the combiner makes for itself stays behind (unless the blocks named such files).
  void CheckNoLeftovers() const {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      const auto ends = [&](std::string_view tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
      };
      if (ends(".tmp") || ends(".backup")) fuzz::Fail("the combiner left a file behind: " + entry.path().string());
    }
  }
};

bool NamesOwnFiles(const std::vector<FileStreamBlock>& blocks) {
  for (const auto& block : blocks) {
    if (!block.Segments) continue;
    for (const auto& segment : *block.Segments) {
      if (!segment || !segment->F) continue;
      if (segment->F->find("tmp") != std::string::npos || segment->F->find("backup") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox sandbox;
  auto blocks =
      json::TryRead<std::vector<FileStreamBlock>>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!blocks || blocks->size() > kMaxBlocks) return 0;
  const bool ownNames = NamesOwnFiles(*blocks);
  // A block without data fails the transfer with no text; every other failure says why.
  bool blockWithoutData = false;
  for (const auto& block : *blocks) blockWithoutData = blockWithoutData || !block.Data;

  ConfinedFolder::UseComponentWalkForTesting(size > 0 && data[0] == ' ');
  sandbox.Reset();
  {
    FileStreamCombiner combiner;
    combiner.Initialize(sandbox.root.string() + "/", true);
    for (auto& block : *blocks) combiner.AddBlock(std::move(block));
    combiner.Finish();
    if (combiner.Status() == FileStreamStatus::Running) fuzz::Fail("the combiner ended still running");
    if (combiner.Status() == FileStreamStatus::Failed && combiner.ErrorText().empty() && !blockWithoutData)
      fuzz::Fail("the combiner failed without a reason");
  }
  sandbox.CheckNothingEscaped();
  if (!ownNames) sandbox.CheckNoLeftovers();
  return 0;
}
