// Lists of paths read as a run comes to them.
#include "conversion/path_list.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "conversion/line_breaks.h"

namespace cp2::conversion {

bool PathSpan::Next(std::u16string& path) {
  if (next_ >= paths_.size()) return false;
  path = paths_[next_++];
  return true;
}

bool TextLines::Next(std::u16string& path) {
  // Ends once next_ reaches the text's size, so "a\n" gives "a" and then no empty last line.
  if (next_ >= text_.size()) return false;
  const char16_t* const begin = text_.data();
  const char16_t* const end = begin + text_.size();
  const char16_t* p = begin + next_;
  const char16_t* q = FindLineStop(p, end, false);
  path.assign(p, q);
  // CR then LF is taken as one break: "a\r\nb" gives "a", next_ 3, then "b".
  if (q < end && *q == u'\r') ++q;
  if (q < end && *q == u'\n') ++q;
  next_ = static_cast<size_t>(q - begin);
  return true;
}

StreamedPaths::StreamedPaths(Reader read, Decoder decode, bool nul)
    : read_(std::move(read)), decode_(std::move(decode)), nul_(nul), buffer_(size_t{1} << 16) {}

// Moves what is left to the front and reads more after it.
void StreamedPaths::Fill() {
  // Keeps the bytes not yet handed out, the start of a path whose end is not yet read.
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  // A full buffer holding no end is doubled, so a path longer than 64 KiB still fits.
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // a path longer than the buffer
  const size_t n = read_(buffer_.data() + end_, buffer_.size() - end_);
  // A read of 0 bytes marks the stream's end; later calls take what is left as the last path.
  if (n == 0) ended_ = true;
  end_ += n;
}

bool StreamedPaths::Next(std::u16string& path) {
  for (size_t scanned = 0;;) {
    // A CR that ended the buffer's last path may have its LF arrive only with the next read.
    if (lfAfterCr_ && begin_ < end_) {
      lfAfterCr_ = false;
      if (buffer_[begin_] == '\n') ++begin_;
    }
    const char* const start = buffer_.data() + begin_;
    const char* const stop = buffer_.data() + end_;
    // Skips bytes already searched before Fill moved them to the front.
    const char* q = start + std::min(scanned, end_ - begin_);
    while (q < stop && (nul_ ? *q != '\0' : *q != '\n' && *q != '\r')) ++q;
    if (q == stop && !ended_) {
      scanned = static_cast<size_t>(q - start);  // what moves to the front holds no end
      Fill();
      continue;  // the buffer may have moved
    }
    if (q == start && q == stop) return false;
    const std::string_view bytes(start, static_cast<size_t>(q - start));
    // Steps over the terminator too, except for a last path that has none.
    begin_ += bytes.size() + (q < stop ? 1 : 0);
    if (q < stop && *q == '\r') lfAfterCr_ = true;
    // With NUL ends, consecutive NULs give empty paths that are skipped; with line breaks, empty
    // lines are returned.
    if (nul_ && bytes.empty()) {
      scanned = 0;
      continue;
    }
    path = decode_(bytes);
    return true;
  }
}

bool ChainedPaths::Next(std::u16string& path) {
  while (!lists_.empty()) {
    if (lists_.front()->Next(path)) return true;
    // A list that throws stays at the front.
    lists_.pop_front();
  }
  return false;
}

ProducedPaths::ProducedPaths(Producer produce, std::function<void(std::exception_ptr)> onFailure,
                             size_t room)
    : onFailure_(std::move(onFailure)), room_(std::max<size_t>(room, 1)) {
  thread_ = std::thread([this, produce = std::move(produce)] {
    std::exception_ptr error;
    try {
      produce(
          [this](std::u16string path) {
            Push({std::move(path), nullptr});
          },
          [this](std::exception_ptr failure) {
            Push({{}, std::move(failure)});
          });
    } catch (const PathListClosed&) {
    } catch (...) {
      error = std::current_exception();
    }
    // Set under the lock after the producer returns, so a waiting reader sees either an item or
    // the end.
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  });
}

ProducedPaths::~ProducedPaths() {
  {
    std::lock_guard lock(mutex_);
    // Wakes a Push blocked for room, which then throws PathListClosed and lets the producer unwind
    // before the join.
    closed_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ProducedPaths::Push(Item item) {
  std::unique_lock lock(mutex_);
  // Blocks the producer while room_ items wait unread.
  changed_.wait(lock, [&] { return closed_ || items_.size() < room_; });
  if (closed_) throw PathListClosed{};
  items_.push_back(std::move(item));
  changed_.notify_all();
}

void ProducedPaths::Start() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || !items_.empty(); });
  // A failure after items were given stays for Next to throw when the queue runs dry.
  if (items_.empty() && error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

bool ProducedPaths::Next(std::u16string& path) {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || !items_.empty(); });
    if (items_.empty()) {
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
      return false;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    // Frees room for a Push that is waiting.
    changed_.notify_all();
    if (!item.failure) {
      path = std::move(item.path);
      return true;
    }
    // onFailure runs without the lock, so the producer can keep adding meanwhile.
    lock.unlock();
    if (onFailure_) onFailure_(item.failure);
  }
}

}  // namespace cp2::conversion
