// Load and save round trip: lines saved by the string list come back unchanged when the file is
// loaded again as UTF-16LE, and the saved bytes are the lines' units each followed by CR LF.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "conversion/encoding.h"
#include "conversion/string_list.h"
#include "fuzz_support.h"
#include "platform/codepage.h"
#include "platform/errors.h"

using namespace cp2;

namespace {

// One folder for the whole run, removed when the fuzzer exits.
struct Scratch {
  std::string folder;
  Scratch() {
    folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/cp2fuzz.XXXXXX" : "/tmp/cp2fuzz.XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
  }
  ~Scratch() {
    unlink((folder + "/file.txt").c_str());
    rmdir(folder.c_str());
  }
};

const std::string& Folder() {
  static const Scratch scratch;
  return scratch.folder;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Mode 0: the text is raw UTF-16 units (unpaired surrogates and all); otherwise it is what a
  // code page makes of the bytes, as in a real conversion.
  std::u16string text;
  if (data[0] % 4 == 0) {
    text = fuzz::Units(rest);
  } else {
    static const int32_t kPages[] = {949, 936, 950, 1251, 932, 54936, 65000};
    try {
      conversion::TEncoding::GetEncoding(kPages[data[0] % (sizeof kPages / sizeof kPages[0])])
          ->GetChars(rest, text);
    } catch (const platform::EEncodingError&) {
      text = fuzz::Units(rest);  // a code page this system lacks
    }
  }
  for (auto& c : text)
    if (c == u'\0') c = u' ';  // a NUL refuses the load by design

  conversion::TStringList saved;
  saved.SetText(text);
  const std::u16string path = platform::PathFromNative(Folder() + "/file.txt");
  saved.SaveToFile(path, conversion::TEncoding::Unicode());

  std::u16string expected = u"\xFEFF";
  for (size_t i = 0; i < saved.Count(); ++i) {
    expected += saved[i];
    expected += u"\r\n";
  }
  std::string expectedBytes;
  for (char16_t u : expected) {
    expectedBytes.push_back(static_cast<char>(u & 0xFF));
    expectedBytes.push_back(static_cast<char>(u >> 8));
  }
  const std::string bytes = Slurp(platform::NativeFromPath(path));
  FUZZ_CHECK(bytes == expectedBytes);
  FUZZ_CHECK(saved.SavedSize(2) == bytes.size());

  conversion::TStringList loaded;
  loaded.LoadFromFile(path, *conversion::TEncoding::GetEncoding(1200));
  FUZZ_CHECK(loaded.Encoding() && loaded.Encoding()->CodePage() == 1200);
  FUZZ_CHECK(loaded.Count() == saved.Count());
  for (size_t i = 0; i < saved.Count(); ++i) FUZZ_CHECK(loaded[i] == saved[i], saved[i]);
  return 0;
}
