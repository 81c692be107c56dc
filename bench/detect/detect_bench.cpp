// Accuracy of -c auto on the corpus of bench/detect/make_corpus.py: right, wrong and refused by
// code page and shape under the rule built in; how the rule's thresholds trade wrong choices
// for refusals (the calibration); and the charset detectors of ICU and uchardet alone.
//   detect_bench [DIR] [FEATURES.tsv]   (default build/detect-corpus; reads DIR/manifest.tsv)
#include <uchardet.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/check.h"
#include "conversion/choice.h"
#include "conversion/code_page_text.h"
#include "conversion/text_model.h"

namespace {

using namespace cp2;

// Reads the whole file as raw bytes; a path that cannot be opened inserts nothing and gives an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the name by value so it can upper-case its own copy, then maps a detector's charset name
// to a Windows code page. ASCII maps to 65001 because ASCII bytes read the same in UTF-8, and
// ISO-8859-1 and -15 map to 1252. Any other name gives 0, which right() never counts as right and
// differs() always counts as a contradiction.
uint32_t PageOfName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  static const std::map<std::string, uint32_t> pages = {
      {"UTF-8", 65001},     {"EUC-KR", 949},       {"UHC", 949},           {"CP949", 949},
      {"GB18030", 936},     {"GB2312", 936},       {"GBK", 936},           {"BIG5", 950},
      {"SHIFT_JIS", 932},   {"CP932", 932},        {"WINDOWS-1251", 1251}, {"WINDOWS-1252", 1252},
      {"ISO-8859-1", 1252}, {"ISO-8859-15", 1252}, {"ASCII", 65001}};
  auto it = pages.find(name);
  return it == pages.end() ? 0 : it->second;
}

// Feeds all bytes in one call and closes the input before asking. The name is mapped to a page
// before uchardet_delete, while the detector still holds it.
uint32_t Uchardet(const std::string& bytes) {
  uchardet_t detector = uchardet_new();
  uchardet_handle_data(detector, bytes.data(), bytes.size());
  uchardet_data_end(detector);
  const uint32_t page = PageOfName(uchardet_get_charset(detector));
  uchardet_delete(detector);
  return page;
}

// ICU's best guess among the default candidates, over the lines that are not ASCII.
uint32_t Icu(const std::string& bytes) {
  // Keeps only lines with a byte of 0x80 or more (c < 0 where char is signed), so ASCII lines
  // cannot dilute ICU's statistics. A file with no such line hands ICU an empty text.
  std::string lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    if (std::any_of(line.begin(), line.end(), [](char c) { return c < 0; })) lines += line + "\n";
  }
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = ucsdet_open(&status);
  ucsdet_setText(detector, lines.data(), static_cast<int32_t>(lines.size()), &status);
  int32_t count = 0;
  // ucsdet_detectAll returns the matches best first; the loop takes the first whose name maps to a
  // known page and stops at any error of the detector.
  const UCharsetMatch** matches = ucsdet_detectAll(detector, &count, &status);
  uint32_t page = 0;
  for (int32_t i = 0; U_SUCCESS(status) && i < count && page == 0; ++i) {
    UErrorCode s = U_ZERO_ERROR;
    page = PageOfName(ucsdet_getName(matches[i], &s));
  }
  ucsdet_close(detector);
  return page;
}

// Decodes with the page's encoding after dropping its preamble when the bytes start with it, so a
// byte order mark does not count as text and two pages can be compared by the text they give.
std::u16string TextIn(const std::string& bytes, uint32_t page) {
  auto encoding = conversion::TEncoding::GetEncoding(static_cast<int32_t>(page));
  std::string_view body = bytes;
  if (!encoding->GetPreamble().empty() && body.starts_with(encoding->GetPreamble()))
    body.remove_prefix(encoding->GetPreamble().size());
  std::u16string text;
  encoding->GetChars(body, text);
  return text;
}

// Counts for one row of the table: n files, the rule's right, wrong and refused (these three add
// up to n), and how many of the n each detector got right on its own.
struct Tally {
  int n = 0, right = 0, wrong = 0, refused = 0;
  int icuRight = 0, uchardetRight = 0;
};

struct Sample {
  std::string corpus, shape, file;
  uint32_t truth = 0;
  uint64_t sequences = 0;  // lead bytes of UTF-8 sequences, for a file that is UTF-8
  bool decided = false, bestRight = false;  // decided: more than one reading was weighed
  conversion::FileCheck check;
};

}  // namespace

// Refuses to run, exiting with 1, when the text model's fingerprint differs from the model the
// thresholds in choice.h were set on, since every row below would measure stale thresholds.
int main(int argc, char** argv) {
  if (conversion::text_model::kFingerprint != conversion::kThresholdsModel) {
    std::fprintf(stderr,
                 "detect_bench: the thresholds of choice.h were set on model %08X, the model is "
                 "%08X: set them again from this bench's calibration (docs/architecture.md)\n",
                 conversion::kThresholdsModel, conversion::text_model::kFingerprint);
    return 1;
  }
  const std::string dir = argc > 1 ? argv[1] : "build/detect-corpus";
  std::ifstream manifest(dir + "/manifest.tsv");
  std::string line;
  // Skips the manifest's header line.
  std::getline(manifest, line);
  std::map<std::string, Tally> tallies;
  std::vector<Sample> samples;
  double seconds = 0;  // in ChooseCodePage
  // Files taken among two or more readings whose choice each detector contradicts, right or
  // wrong ones: what its disagreement as a further doubt would refuse.
  struct {
    int icuRight = 0, icuWrong = 0, uchRight = 0, uchWrong = 0, none = 0;
  } doubt;
  // Keyed by "file -> chosen page", so the list prints sorted by file.
  std::map<std::string, int> wrongs;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    Sample s;
    std::string page, language;
    // The manifest's columns in order: file, page, language, shape, corpus. A page field that is
    // not a number makes std::stoul throw and ends the run.
    std::getline(fields, s.file, '\t');
    std::getline(fields, page, '\t');
    std::getline(fields, language, '\t');
    std::getline(fields, s.shape, '\t');
    std::getline(fields, s.corpus, '\t');
    s.truth = static_cast<uint32_t>(std::stoul(page));
    const std::string bytes = ReadFile(dir + "/" + s.file);
    const std::u16string truthText = TextIn(bytes, s.truth);
    s.sequences = static_cast<uint64_t>(std::count_if(
        bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xC0; }));
    // A choice is right when it is the true page or decodes the bytes to the same text; an
    // ASCII-only file marked 949 and read as 65001 counts as right. A page of 0 is never right.
    auto right = [&](uint32_t chosen) {
      return chosen != 0 && (chosen == s.truth || TextIn(bytes, chosen) == truthText);
    };
    const auto start = std::chrono::steady_clock::now();
    s.check = conversion::ChooseCodePage(bytes, conversion::kDefaultCandidates);
    // Only ChooseCodePage is timed; reading files and running the detectors are left out.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.decided = s.check.runnerUp != 0;
    s.bestRight = right(s.check.codePage);
    // Both detectors run on every file, the foreign corpus included, whatever the rule chose.
    const uint32_t icuPage = Icu(bytes), uchPage = Uchardet(bytes);
    const bool icu = right(icuPage), uch = right(uchPage);
    // Whether a detector names a code page that reads another text than the one taken.
    auto differs = [&](uint32_t page) {
      return page == 0 || TextIn(bytes, page) != TextIn(bytes, s.check.codePage);
    };
    // Only taken, decided files outside the foreign corpus count. Each detector adds one to
    // exactly one counter, so none can reach twice the number of such files.
    if (s.corpus != "foreign" && s.check.Lossless() && s.decided) {
      ++(differs(icuPage) ? (s.bestRight ? doubt.icuRight : doubt.icuWrong) : doubt.none);
      ++(differs(uchPage) ? (s.bestRight ? doubt.uchRight : doubt.uchWrong) : doubt.none);
    }
    // For corpus calibrate, page 949, shape file the keys are "calibrate 949 file", "calibrate all
    // file", "both 949 all", "both all file" and "both all all". Foreign files get only the first
    // two kinds.
    std::vector<std::string> keys = {s.corpus + " " + page + " " + s.shape,
                                     s.corpus + " all " + s.shape};
    if (s.corpus != "foreign") {
      for (std::string key : {"both " + page + " all", "both all " + s.shape}) keys.push_back(key);
      keys.push_back("both all all");
    }
    for (const std::string& key : keys) {
      Tally& t = tallies[key];
      ++t.n;
      // A file whose check is not lossless counts as refused whatever page it named.
      if (!s.check.Lossless()) {
        ++t.refused;
      } else {
        ++(s.bestRight ? t.right : t.wrong);
      }
      t.icuRight += icu;
      t.uchardetRight += uch;
    }
    if (s.check.Lossless() && !s.bestRight) {
      ++wrongs[s.file + " -> " + std::to_string(s.check.codePage)];
    }
    samples.push_back(std::move(s));
  }

  // The map prints its rows in key order, so each corpus's rows come together.
  std::printf("The rule built in (n, right, wrong, refused), and the detectors alone (right):\n");
  std::printf("%-28s %5s %5s %5s %7s | %5s %8s\n", "corpus page shape", "n", "right", "wrong",
              "refused", "ICU", "uchardet");
  for (const auto& [name, t] : tallies) {
    std::printf("%-28s %5d %5d %5d %7d | %5d %8d\n", name.c_str(), t.n, t.right, t.wrong, t.refused,
                t.icuRight, t.uchardetRight);
  }
  // The targets, per page and per shape of calibrate and verify together, and the foreign set.
  struct Target {
    int n = 0, wrong = 0, refused = 0;
  };
  std::map<std::string, Target> targets;
  // Same split as the table: refused when not lossless, else wrong when the taken page reads
  // another text.
  auto count = [&](const std::string& key, const Sample& s) {
    Target& t = targets[key];
    ++t.n;
    if (!s.check.Lossless()) {
      ++t.refused;
    } else if (!s.bestRight) {
      ++t.wrong;
    }
  };
  for (const Sample& s : samples) {
    const std::string page = std::to_string(s.truth);
    if (s.corpus == "foreign") {
      count("foreign: 0 wrong; page " + page, s);
      count("foreign: 0 wrong; all", s);
      continue;
    }
    // Every shape other than file and utf8 is a code shape.
    const bool code = s.shape != "file" && s.shape != "utf8";
    if (code) {
      count("code-shaped: 0 wrong, <=5% refused; page " + page, s);
      count("code-shaped: 0 wrong, <=5% refused; shape " + s.shape, s);
      count("code-shaped: 0 wrong, <=5% refused; all", s);
    }
    if (s.shape == "file") {
      count("whole files: 0 wrong, <=10% refused; page " + page, s);
      count("whole files: 0 wrong, <=10% refused; all", s);
    }
    // Bytes of 0xC0 or more stand for UTF-8 lead bytes, so this keeps UTF-8 files with at least 8
    // sequences of two or more bytes.
    if (s.truth == 65001 && s.sequences >= 8) {
      count("UTF-8 of 8 sequences or more: 0 wrong, <=2% refused; shape " + s.shape, s);
      count("UTF-8 of 8 sequences or more: 0 wrong, <=2% refused; all", s);
    }
  }
  std::printf("\nTargets (calibrate and verify; foreign apart): n, wrong, refused\n");
  bool met = true;
  for (const auto& [name, t] : targets) {
    // Allowed refusals in percent by the key's prefix; foreign keys get 100, so only their wrong
    // count can fail them.
    const double limit = name.starts_with("code")    ? 5
                         : name.starts_with("whole") ? 10
                         : name.starts_with("UTF")   ? 2
                                                     : 100;
    const double share = 100.0 * t.refused / std::max(t.n, 1);
    const bool ok = t.wrong == 0 && share <= limit;
    // Only the "; all" rows decide the verdict; a per-page or per-shape row can print SHORT and
    // still leave "yes".
    if (name.ends_with("; all")) met = met && ok;
    std::printf("  %-62s %5d %5d %5d %5.1f%%%s\n", name.c_str(), t.n, t.wrong, t.refused, share,
                ok ? "" : "  SHORT");
  }
  std::printf("Every target met: %s\n", met ? "yes" : "no");

  std::printf(
      "\nDisagreement as a doubt (calibrate and verify): ICU would refuse %d right and %d wrong "
      "choices, uchardet %d right and %d wrong\n",
      doubt.icuRight, doubt.icuWrong, doubt.uchRight, doubt.uchWrong);
  std::printf("\nChooseCodePage: %.3f ms a file on average\n",
              samples.empty() ? 0.0 : 1000 * seconds / static_cast<double>(samples.size()));
  std::printf("\nWrong choices:\n");
  for (const auto& [what, count] : wrongs) std::printf("  %s\n", what.c_str());

  // Calibration. The least lead: the largest lead a wrong best reading had with the other
  // tests off.
  for (const char* corpus : {"calibrate", "verify"}) {
    double lead = 0;
    for (const Sample& s : samples) {
      if (s.corpus == corpus && s.decided && !s.bestRight)
        lead = std::max(lead, s.check.evidence.lead);
    }
    std::printf("\nLargest lead of a wrong best reading, %s, no other test: %.1f bits", corpus,
                lead);
  }
  // The largest cost: per language, the largest cost of a right reading that the other tests
  // take, less spread / sqrt(bytes), for several spreads; and what each would give.
  auto others = [](const Sample& s) {
    return s.check.evidence.lead >= conversion::kMinLead && s.check.evidence.characterLead >= 0;
  };
  // The allowance spread / sqrt(bytes), with bytes at least 1: spread 10 over 400 bytes gives 0.5.
  auto loosened = [](const Sample& s, double spread) {
    return spread / std::sqrt(static_cast<double>(std::max<uint64_t>(s.check.evidence.bytes, 1)));
  };
  std::printf("\n\nLargest cost by language (calibrate), and wrong/refused with it:\n");
  // For each spread the limit of a language is the largest cost less allowance over right
  // calibrate readings, starting from the map's default of 0, so it never drops below 0. Each
  // corpus is then judged against limit plus allowance; a language with no such right reading has
  // no limit and all its files are refused.
  for (double spread : {0.0, 5.0, 10.0, 20.0}) {
    std::map<std::string, double> limits;
    for (const Sample& s : samples) {
      if (s.corpus != "calibrate" || !s.decided || !s.bestRight || !others(s)) continue;
      double& limit = limits[s.check.evidence.language];
      limit = std::max(limit, s.check.evidence.cost - loosened(s, spread));
    }
    std::printf("spread %4.1f:", spread);
    for (const auto& [language, limit] : limits) std::printf(" %s %.2f", language.c_str(), limit);
    for (const char* corpus : {"calibrate", "verify", "foreign"}) {
      int wrong = 0, refused = 0;
      for (const Sample& s : samples) {
        if (s.corpus != corpus || !s.decided) continue;
        const auto limit = limits.find(s.check.evidence.language);
        if (!others(s) || limit == limits.end() ||
            s.check.evidence.cost > limit->second + loosened(s, spread)) {
          ++refused;
        } else if (!s.bestRight) {
          ++wrong;
        }
      }
      std::printf(" | %s %d/%d", corpus, wrong, refused);
    }
    std::printf("\n");
  }
  // The least lead over the readings of pages outside the candidates, for the files the other
  // tests take.
  std::printf(
      "\nWrong/refused by least lead over pages no candidate, the other tests as built "
      "in:\n");
  // The first bound, printed as -999, stands for no outside test at all.
  for (double lead : {-1e9, -16.0, -8.0, 0.0, 8.0, 16.0}) {
    std::printf("outside lead %5.0f:", lead < -1e8 ? -999.0 : lead);
    for (const char* corpus : {"calibrate", "verify", "foreign"}) {
      int wrong = 0, refused = 0;
      for (const Sample& s : samples) {
        if (s.corpus != corpus || !s.decided) continue;
        const auto& e = s.check.evidence;
        // Counts as taken a file refused only because of the outside doubt, so the bound below
        // replaces the rule's own outside test. A file with no reading of an outside page (outside
        // == 0) is never refused by the bound.
        const bool taken = s.check.Lossless() || s.check.doubt == conversion::ChoiceDoubt::kOutside;
        if (!taken || (e.outside != 0 && e.outsideLead < lead)) {
          ++refused;
        } else if (!s.bestRight) {
          ++wrong;
        }
      }
      std::printf(" | %s %d/%d", corpus, wrong, refused);
    }
    std::printf("\n");
  }
  // The least lead with the cost test as built in.
  std::printf("\nWrong/refused by least lead, the other tests as built in:\n");
  // Each lead threshold is applied together with the character test and MaxCost as built in, so
  // the rows show only what the lead alone changes.
  for (double lead : {0.0, 4.0, 8.0, 12.0, 16.0, 20.0, 24.0, 32.0}) {
    std::printf("lead %4.0f:", lead);
    for (const char* corpus : {"calibrate", "verify", "foreign"}) {
      int wrong = 0, refused = 0;
      for (const Sample& s : samples) {
        if (s.corpus != corpus || !s.decided) continue;
        const auto& e = s.check.evidence;
        if (e.lead < lead || e.characterLead < 0 ||
            e.cost > conversion::MaxCost(e.language, e.bytes)) {
          ++refused;
        } else if (!s.bestRight) {
          ++wrong;
        }
      }
      std::printf(" | %s %d/%d", corpus, wrong, refused);
    }
    std::printf("\n");
  }
  // A least amount of text as a test of its own: what it would add to the rule built in.
  for (uint64_t least : {2, 3, 4}) {
    int wrong = 0, refused = 0;
    for (const Sample& s : samples) {
      if (s.corpus == "foreign" || !s.decided) continue;
      if (!s.check.Lossless() || s.check.evidence.bytes < least) {
        ++refused;
      } else if (!s.bestRight) {
        ++wrong;
      }
    }
    std::printf(
        "\nWith at least %llu bytes other than ASCII too: %d wrong, %d refused (both corpora)",
        static_cast<unsigned long long>(least), wrong, refused);
  }
  std::printf("\n");
  // The leads and costs of the best readings that were wrong, to see how far they reach.
  std::printf(
      "\nBest readings that were wrong (corpus file lead characters structure cost bytes):\n");
  // Lists each decided wrong best reading outside the foreign corpus, to see how far its lead and
  // cost reach past the thresholds.
  for (const Sample& s : samples) {
    if (!s.decided || s.bestRight || s.corpus == "foreign") continue;
    const auto& e = s.check.evidence;
    std::printf("  %s %s %.1f %.1f %.1f %.1f %llu\n", s.corpus.c_str(), s.file.c_str(), e.lead,
                e.characterLead, e.structureLead, e.cost, static_cast<unsigned long long>(e.bytes));
  }
  // Foreign files that the rule took, with the page taken and the evidence behind it.
  std::printf("\nForeign files taken (file page lead cost language):\n");
  for (const Sample& s : samples) {
    if (s.corpus != "foreign" || !s.check.Lossless()) continue;
    const auto& e = s.check.evidence;
    std::printf("  %s %u %.1f %.1f %s\n", s.file.c_str(), s.check.codePage, e.lead, e.cost,
                e.language);
  }
  // With a second argument, writes one row per file for further fitting; the right column prints
  // as 1 or 0.
  if (argc > 2) {
    std::ofstream out(argv[2]);
    out << "file\tcorpus\tshape\ttruth\tbest\tright\tlead\tcharacters\tstructure\tcost\tbytes\t"
           "language\n";
    for (const Sample& s : samples) {
      const auto& e = s.check.evidence;
      out << s.file << '\t' << s.corpus << '\t' << s.shape << '\t' << s.truth << '\t'
          << s.check.codePage << '\t' << s.bestRight << '\t' << e.lead << '\t' << e.characterLead
          << '\t' << e.structureLead << '\t' << e.cost << '\t' << e.bytes << '\t' << e.language
          << '\n';
    }
  }
}
