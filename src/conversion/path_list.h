// A run's list of paths, read as the run comes to them rather than held whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cp2::conversion {

class PathList {
 public:
  virtual ~PathList() = default;
  // Puts the next path in `path`; false at the end. A list that cannot be read throws what its
  // reader throws, when the run comes to that place.
  virtual bool Next(std::u16string& path) = 0;
};

// The paths of a list held by the caller.
class PathSpan final : public PathList {
 public:
  explicit PathSpan(std::span<const std::u16string> paths) : paths_(paths) {}
  bool Next(std::u16string& path) override;

 private:
  std::span<const std::u16string> paths_;
  size_t next_ = 0;
};

// The lines of a text by the line rule (CR LF, CR, LF; a last line without a break counts),
// empty ones included, as SplitLines gives them.
class TextLines final : public PathList {
 public:
  explicit TextLines(std::u16string_view text) : text_(text) {}
  bool Next(std::u16string& path) override;

 private:
  std::u16string_view text_;
  size_t next_ = 0;
};

// Paths in native bytes read piece by piece: `read` fills a buffer and returns how much it
// put there, 0 at the end (it throws when the stream fails). Each path ends with a line break
// by the line rule, or with `nul` a NUL byte, where empty paths are left out; a last path
// without its end counts too. `decode` turns a path's bytes into path text.
class StreamedPaths final : public PathList {
 public:
  using Reader = std::function<size_t(char* buffer, size_t size)>;
  using Decoder = std::function<std::u16string(std::string_view bytes)>;
  StreamedPaths(Reader read, Decoder decode, bool nul);
  bool Next(std::u16string& path) override;

 private:
  void Fill();

  Reader read_;
  Decoder decode_;
  bool nul_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
  bool lfAfterCr_ = false;  // the line before ended with CR: an LF next belongs to it
};

// Several lists, one after the other.
class ChainedPaths final : public PathList {
 public:
  void Add(std::unique_ptr<PathList> list) { lists_.push_back(std::move(list)); }
  bool Next(std::u16string& path) override;

 private:
  std::deque<std::unique_ptr<PathList>> lists_;
};

// Thrown into a producer whose list nobody reads any more.
struct PathListClosed {};

// A list made on a thread of its own (a folder scan) and handed over as it is read: at most
// `room` paths wait, so the producer keeps only a little ahead of the run. The producer calls
// `put` for each path and `fail` for a failure to hand to the reader in list order, where
// `onFailure` gets it; both throw PathListClosed once the list is dropped, which the producer
// lets pass. What else the producer throws ends the list there and is thrown by Next.
class ProducedPaths final : public PathList {
 public:
  using Put = std::function<void(std::u16string path)>;
  using Fail = std::function<void(std::exception_ptr failure)>;
  using Producer = std::function<void(const Put& put, const Fail& fail)>;

  ProducedPaths(Producer produce, std::function<void(std::exception_ptr)> onFailure,
                size_t room = 4096);
  ~ProducedPaths();  // stops the producer and waits for it
  ProducedPaths(const ProducedPaths&) = delete;
  ProducedPaths& operator=(const ProducedPaths&) = delete;

  // Waits until the producer has given something or ended; what it threw before giving anything
  // (a chosen folder that cannot be listed) is thrown here, before the run begins.
  void Start();
  bool Next(std::u16string& path) override;

 private:
  struct Item {
    std::u16string path;
    std::exception_ptr failure;
  };
  void Push(Item item);

  std::function<void(std::exception_ptr)> onFailure_;
  const size_t room_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool ended_ = false, closed_ = false;
  std::exception_ptr error_;  // what ended the producer
  std::thread thread_;
};

}  // namespace cp2::conversion
