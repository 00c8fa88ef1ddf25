#pragma once
// Helpers for the block file stream tests: deterministic file contents, small trees, and the
// pump that moves blocks from a splitter to a combiner as a sender and a receiver would.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/files/FileStreamBlock.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/files/FileStreamSplitter.h"

namespace tavrin::testing {

// Pseudo-random bytes from a seed (splitmix64), the same for the same seed and size.
inline std::string PatternBytes(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::size_t i = 0;
  while (i < size) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i < size; ++k, ++i) bytes[i] = static_cast<char>((z >> (8 * k)) & 0xFF);
  }
  return bytes;
}

// Writes PatternBytes(seed, size) to a file in chunks, without holding the whole content.
inline void WritePatternFile(const std::filesystem::path& path, std::uint64_t seed, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Each 1 MiB chunk has its own seed; the content depends only on (seed, size).
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t offset = 0, k = 0; offset < size; offset += kChunk, ++k) {
    const std::string chunk = PatternBytes(seed * 1000003 + k, std::min(kChunk, size - offset));
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A segment as the streams make it.
inline FileStreamBlock::Segment MakeSegment(std::string f, std::int32_t i, std::int32_t c, std::int64_t dp,
                                            std::int64_t ds) {
  FileStreamBlock::Segment s;
  s.F = f;
  s.FWR = std::move(f);
  s.I = i;
  s.C = c;
  s.DP = dp;
  s.DS = ds;
  return s;
}

// Moves every block of the splitter into the combiner (FWR set to F as an owner would), then ends
// the combiner. Answers the number of blocks moved.
inline std::int64_t Pump(FileStreamSplitter& splitter, FileStreamCombiner& combiner) {
  std::int64_t blocks = 0;
  FileStreamBlock block;
  while (splitter.FetchNextAvailableBlock(block)) {
    for (auto& segment : *block.Segments) segment->FWR = segment->F;
    combiner.AddBlock(std::move(block));
    block = FileStreamBlock{};
    ++blocks;
  }
  combiner.Finish();
  return blocks;
}

}  // namespace tavrin::testing
