// Micro-benchmarks of the conversion's steps (decode, split into lines, save) in bytes/second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "conversion/encoding.h"
#include "conversion/staged_conversion.h"
#include "conversion/string_list.h"
#include "platform/codepage.h"
#include "platform/path_text.h"

namespace cp2::bench {
namespace {

namespace fs = std::filesystem;
using conversion::TEncoding;
using conversion::TStringList;

fs::path SamplePath(uint32_t codePage) {
  const char* corpus = std::getenv("CP2_CORPUS");
  return fs::path(corpus && *corpus ? corpus : CP2_DEFAULT_CORPUS) / "sample" /
         (std::to_string(codePage) + ".txt");
}

// The 4 MiB sample of a code page from the generated corpus; empty when it is missing.
const std::string& Sample(uint32_t codePage) {
  static std::string cache[4];
  static uint32_t numbers[4] = {949, 936, 950, 1251};
  for (int i = 0; i < 4; ++i) {
    if (numbers[i] != codePage) continue;
    if (cache[i].empty()) {
      std::ifstream in(SamplePath(codePage), std::ios::binary);
      cache[i].assign(std::istreambuf_iterator<char>(in), {});
    }
    return cache[i];
  }
  static const std::string none;
  return none;
}

bool HaveSample(benchmark::State& state, uint32_t codePage) {
  if (!Sample(codePage).empty()) return true;
  state.SkipWithError("no corpus sample: run bench/make_corpus.py (or set CP2_CORPUS)");
  return false;
}

std::u16string DecodedSample(uint32_t codePage) {
  std::u16string text;
  platform::CodePageDecoder::Open(codePage)->Decode(Sample(codePage), text);
  return text;
}

void BM_Decode(benchmark::State& state) {
  const auto codePage = static_cast<uint32_t>(state.range(0));
  if (!HaveSample(state, codePage)) return;
  const std::string& bytes = Sample(codePage);
  auto decoder = platform::CodePageDecoder::Open(codePage);
  std::u16string out;
  for (auto _ : state) {
    out.clear();
    decoder->Decode(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->Arg(949)->Arg(936)->Arg(950)->Arg(1251)->Unit(benchmark::kMillisecond);

// Bytes are those of the UTF-16 text handed in; arg 1 splits the CR LF text, 0 the LF text.
void BM_SetText(benchmark::State& state) {
  if (!HaveSample(state, 949)) return;
  std::u16string text = DecodedSample(949);
  if (state.range(0) == 0) std::erase(text, u'\r');
  state.SetLabel(state.range(0) ? "CR LF" : "LF");
  TStringList list;
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string copy = text;
    state.ResumeTiming();
    list.SetText(std::move(copy));
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_SetText)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Read, decode, NUL check and split of a file the page cache holds; bytes are the file's.
void BM_LoadFromFile(benchmark::State& state) {
  if (!HaveSample(state, 949)) return;
  const std::u16string path = platform::PathFromNative(SamplePath(949).string());
  auto encoding = TEncoding::GetEncoding(949);
  TStringList list;
  for (auto _ : state) {
    list.LoadFromFile(path, *encoding);
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample(949).size()));
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

// The safe replace of one file (temporary file, fsync, rename) in a folder on tmpfs (arg 0:
// /dev/shm, where fsync costs nothing) or on the disk (arg 1: /tmp); bytes are those written.
void BM_SaveToFile(benchmark::State& state) {
  const fs::path base = state.range(0) == 0 ? "/dev/shm" : "/tmp";
  state.SetLabel(base.string());
  if (!HaveSample(state, 949)) return;
  std::error_code error;
  if (!fs::is_directory(base, error)) {
    state.SkipWithError("folder missing");
    return;
  }
  const fs::path folder = base / ("cp2-micro-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::u16string path = platform::PathFromNative((folder / "out.txt").string());
  TStringList list;
  list.SetText(DecodedSample(949));
  const TEncoding& unicode = TEncoding::Unicode();
  for (auto _ : state) list.SaveToFile(path, unicode);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * list.SavedSize(unicode.GetPreamble().size())));
  fs::remove_all(folder, error);
}
BENCHMARK(BM_SaveToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole conversion of one file in slices into its synced temporary file (read, decode,
// line ends, write, sync; the temporary file is then dropped, not renamed) on tmpfs (arg 0)
// or the disk (arg 1); bytes are those of the input.
void BM_StageConvertedFile(benchmark::State& state) {
  const fs::path base = state.range(0) == 0 ? "/dev/shm" : "/tmp";
  state.SetLabel(base.string());
  if (!HaveSample(state, 949)) return;
  std::error_code error;
  const fs::path folder = base / ("cp2-micro-" + std::to_string(getpid()));
  fs::create_directories(folder, error);
  if (error) {
    state.SkipWithError("folder missing");
    return;
  }
  const std::u16string source = platform::PathFromNative(SamplePath(949).string());
  const std::u16string target = platform::PathFromNative((folder / "out.txt").string());
  auto encoding = TEncoding::GetEncoding(949);
  for (auto _ : state) {
    platform::FileStamp seen;
    int failure = 0;
    platform::StagedFile staged =
        conversion::StageConvertedFile(source, target, *encoding, seen, failure);
    if (!staged) state.SkipWithError("the file went the whole-file way");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample(949).size()));
  fs::remove_all(folder, error);
}
BENCHMARK(BM_StageConvertedFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cp2::bench

BENCHMARK_MAIN();
