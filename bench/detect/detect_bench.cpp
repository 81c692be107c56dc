// Accuracy of code page detection on the texts of bench/detect/make_texts.py: -c auto as the
// core does it (lossless candidates ranked by ICU's detector), ICU's detector alone, uchardet
// alone, and lossless candidates ranked by uchardet.
//   detect_bench [DIR]   (default build/detect; reads DIR/manifest.tsv)
#include <uchardet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/check.h"
#include "conversion/code_page_text.h"
#include "platform/charset_detect.h"

namespace {

using namespace cp2;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// uchardet's names for the sets the default candidates read.
uint32_t UchardetPage(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  static const std::map<std::string, uint32_t> pages = {
      {"UTF-8", 65001},     {"EUC-KR", 949},  {"UHC", 949},           {"CP949", 949},
      {"GB18030", 936},     {"GB2312", 936},  {"GBK", 936},           {"BIG5", 950},
      {"SHIFT_JIS", 932},   {"CP932", 932},   {"WINDOWS-1251", 1251}, {"WINDOWS-1252", 1252},
      {"ISO-8859-1", 1252}, {"ASCII", 65001}, {"ISO-8859-15", 1252}};
  auto it = pages.find(name);
  return it == pages.end() ? 0 : it->second;
}

std::string Uchardet(const std::string& bytes) {
  uchardet_t detector = uchardet_new();
  uchardet_handle_data(detector, bytes.data(), bytes.size());
  uchardet_data_end(detector);
  std::string name = uchardet_get_charset(detector);
  uchardet_delete(detector);
  return name;
}

// The text of `bytes` in `page` (preamble skipped).
std::u16string TextIn(const std::string& bytes, uint32_t page) {
  auto encoding = conversion::TEncoding::GetEncoding(static_cast<int32_t>(page));
  std::string_view body = bytes;
  if (!encoding->GetPreamble().empty() && body.starts_with(encoding->GetPreamble()))
    body.remove_prefix(encoding->GetPreamble().size());
  std::u16string text;
  encoding->GetChars(body, text);
  return text;
}

// The lossless candidates, one per distinct text, in order of preference.
std::vector<std::vector<uint32_t>> LosslessGroups(const std::string& bytes) {
  std::vector<std::pair<std::u16string, std::vector<uint32_t>>> groups;
  for (uint32_t page : conversion::kDefaultCandidates) {
    auto encoding = conversion::TEncoding::GetEncoding(static_cast<int32_t>(page));
    if (!conversion::CheckBytes(bytes, *encoding, false).Lossless()) continue;
    std::u16string text;
    std::string_view body = bytes;
    if (body.starts_with(encoding->GetPreamble()) && !encoding->GetPreamble().empty())
      body.remove_prefix(encoding->GetPreamble().size());
    encoding->GetChars(body, text);
    auto same =
        std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == text; });
    if (same == groups.end()) {
      groups.push_back({std::move(text), {page}});
    } else {
      same->second.push_back(page);
    }
  }
  std::vector<std::vector<uint32_t>> out;
  for (auto& g : groups) out.push_back(g.second);
  return out;
}

struct Tally {
  int n = 0;
  int autoRight[6] = {}, autoWrong[6] = {};  // by margin
  int icuAlone = 0, uchardetAlone = 0, uchRight = 0, uchWrong = 0, losslessTruth = 0;
  double seconds = 0;
};

constexpr int kMargins[6] = {0, 5, 10, 15, 20, 30};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "build/detect";
  std::ifstream manifest(dir + "/manifest.tsv");
  std::string line;
  std::getline(manifest, line);
  std::map<std::string, Tally> tallies;  // by "code page form"
  std::map<std::string, int> confusions;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string file, page, lang, form;
    std::getline(fields, file, '\t');
    std::getline(fields, page, '\t');
    std::getline(fields, lang, '\t');
    std::getline(fields, form, '\t');
    const uint32_t truth = static_cast<uint32_t>(std::stoul(page));
    const std::string bytes = ReadFile(dir + "/" + file);
    // A code page that gives the very same text as the true one is as good as it.
    const std::u16string truthText = TextIn(bytes, truth);
    auto right = [&](uint32_t chosen) {
      return chosen != 0 && (chosen == truth || TextIn(bytes, chosen) == truthText);
    };
    Tally& t = tallies[page + " " + form];
    Tally& all = tallies["all " + form];
    for (Tally* x : {&t, &all}) ++x->n;

    const auto start = std::chrono::steady_clock::now();
    const conversion::FileCheck chosen =
        conversion::ChooseCodePage(bytes, conversion::kDefaultCandidates);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool decided = chosen.verdict == conversion::Verdict::kLossless ||
                         chosen.verdict == conversion::Verdict::kTooClose;
    for (int m = 0; m < 6; ++m) {
      if (!decided || chosen.confidence - chosen.runnerUpConfidence < kMargins[m]) continue;
      // kTooClose keeps the better candidate in codePage: what a smaller margin would take.
      for (Tally* x : {&t, &all}) ++(right(chosen.codePage) ? x->autoRight : x->autoWrong)[m];
    }
    if (decided && !right(chosen.codePage))
      ++confusions[page + " " + form + " -> " + std::to_string(chosen.codePage)];
    for (Tally* x : {&t, &all}) x->seconds += seconds;

    const auto guesses = platform::GuessCodePages(bytes);
    auto best = std::find_if(guesses.begin(), guesses.end(), [](const auto& g) {
      return std::ranges::find(conversion::kDefaultCandidates, g.codePage) !=
             std::end(conversion::kDefaultCandidates);
    });
    const bool icuRight = best != guesses.end() && right(best->codePage);
    const uint32_t uch = UchardetPage(Uchardet(bytes));
    const auto groups = LosslessGroups(bytes);
    bool truthLossless = false;
    for (auto& g : groups) truthLossless |= std::ranges::find(g, truth) != g.end();
    // Lossless candidates ranked by uchardet: its one answer, if lossless; the only group
    // otherwise; else undecided.
    uint32_t uchPick = 0;
    for (auto& g : groups) {
      if (std::ranges::find(g, uch) != g.end()) uchPick = g.front();
    }
    if (uchPick == 0 && groups.size() == 1) uchPick = groups.front().front();
    for (Tally* x : {&t, &all}) {
      x->icuAlone += icuRight;
      x->uchardetAlone += right(uch);
      x->losslessTruth += truthLossless;
      if (uchPick != 0) ++(right(uchPick) ? x->uchRight : x->uchWrong);
    }
  }
  std::printf("%-12s %4s %9s | auto, right/wrong by margin", "set", "n", "lossless");
  for (int m : kMargins) std::printf(" %5d   ", m);
  std::printf("| ICU alone | uchardet alone | lossless+uchardet r/w | ms/file\n");
  for (const auto& [name, t] : tallies) {
    std::printf("%-12s %4d %9d |                            ", name.c_str(), t.n, t.losslessTruth);
    for (int m = 0; m < 6; ++m) std::printf(" %3d/%-3d ", t.autoRight[m], t.autoWrong[m]);
    std::printf("| %9d | %14d | %10d/%-10d | %.3f\n", t.icuAlone, t.uchardetAlone, t.uchRight,
                t.uchWrong, 1000 * t.seconds / t.n);
  }
  std::printf(
      "\nright/wrong: the chosen code page gives the true text or not; the rest of n is\n"
      "refused (too close to call at that margin). Wrong choices of auto at margin 0:\n");
  for (const auto& [what, count] : confusions) std::printf("  %s: %d\n", what.c_str(), count);
}
