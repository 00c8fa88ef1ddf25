// A repository link's change-list digest ("digest.bin") as a crash, a copy tool or another program
// could leave it in the workspace's metadata folder. The first byte says how the rest is meant:
//   'p'  the digest with its length field (the first 8 bytes) set to its length, so that the
//        reader goes on past the header
//   else the file's bytes as they are
// A digest that is refused says why and leaves nothing; one that is read gives one reference per
// operation, change lists in ascending order, and writes out again as a digest that reads back to
// the same change lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Workspace/store/ChangeListDigest.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const char mode = static_cast<char>(input.Byte());
  std::string bytes(input.Rest());
  if (mode == 'p' && bytes.size() >= 8)
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((std::uint64_t{bytes.size()} >> (8 * i)) & 0xFF);

  ChangeListDigest digest;
  std::string error;
  if (!DecodeChangeListDigest(bytes, digest, error)) {
    if (error.empty()) fuzz::Fail("a digest was refused without a reason");
    if (!digest.ChangeLists.empty() || !digest.Levels.empty() || !digest.References.empty())
      fuzz::Fail("a refused digest left change lists behind: " + error);
    return 0;
  }
  if (digest.References.size() != digest.ChangeLists.size()) fuzz::Fail("references and change lists differ");
  for (std::size_t c = 0; c < digest.ChangeLists.size(); ++c) {
    const auto& changeList = digest.ChangeLists[c];
    if (!changeList || !changeList->O) fuzz::Fail("a change list read without its operations");
    if (changeList->O->size() != digest.References[c].size()) fuzz::Fail("an operation without its reference");
    if (c > 0 && digest.ChangeLists[c - 1]->Id >= changeList->Id) fuzz::Fail("change lists out of order");
  }

  // Written again (every file by its path, no folders), it reads back to the same change lists.
  const std::string again = EncodeChangeListDigest({}, digest.ChangeLists, nullptr);
  ChangeListDigest reread;
  if (!DecodeChangeListDigest(again, reread, error)) fuzz::Fail("a digest written again does not read: " + error);
  if (reread.ChangeLists.size() != digest.ChangeLists.size()) fuzz::Fail("a digest written again lost change lists");
  for (std::size_t c = 0; c < digest.ChangeLists.size(); ++c) {
    const auto& was = *digest.ChangeLists[c];
    const auto& now = *reread.ChangeLists[c];
    if (was.Id != now.Id || was.T != now.T || was.D != now.D || was.O->size() != now.O->size())
      fuzz::Fail("a change list written again reads back otherwise: " + std::to_string(was.Id));
    for (std::size_t o = 0; o < was.O->size(); ++o) {
      const auto& a = *(*was.O)[o];
      const auto& b = *(*now.O)[o];
      if (a.R != b.R || a.FS != b.FS || (a.MS != nullptr) != (b.MS != nullptr) ||
          (a.MD != nullptr) != (b.MD != nullptr))
        fuzz::Fail("an operation written again reads back otherwise in change list " + std::to_string(was.Id));
    }
  }
  return 0;
}
