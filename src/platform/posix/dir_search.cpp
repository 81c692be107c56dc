// Directory search over getdents64: a folder is read whole, filtered, sorted, then yielded.
#include "platform/dir_search.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/path_text.h"
#include "platform/pseudo_fs.h"
#include "platform/syscalls.h"
#include "platform/wildcard.h"

namespace cp2::platform {

// The passing entries of a search, sorted, and the place of the next one. Names and their
// sort keys live in two shared buffers so a folder costs a few allocations, not a few per entry.
class SearchListing {
 public:
  struct Entry {
    uint32_t name, nameLength, key, keyLength;
    int attr;
    int rank;  // "." before ".." before the rest
    FolderId folder;
  };

  std::u16string_view NameOf(const Entry& e) const { return {names.data() + e.name, e.nameLength}; }
  std::u16string_view KeyOf(const Entry& e) const { return {keys.data() + e.key, e.keyLength}; }

  void Add(std::u16string_view name, int attr, const FolderId& folder) {
    Entry e{static_cast<uint32_t>(names.size()),
            static_cast<uint32_t>(name.size()),
            static_cast<uint32_t>(keys.size()),
            0,
            attr,
            2,
            folder};
    if (name == u".") e.rank = 0;
    if (name == u"..") e.rank = 1;
    names.append(name);
    AppendUpper(name);
    e.keyLength = static_cast<uint32_t>(keys.size() - e.key);
    entries.push_back(e);
  }

  void Sort() {
    std::sort(entries.begin(), entries.end(), [this](const Entry& a, const Entry& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (int c = KeyOf(a).compare(KeyOf(b))) return c < 0;
      return NameOf(a) < NameOf(b);
    });
  }

  std::u16string names;
  std::u16string keys;
  std::vector<Entry> entries;
  size_t next = 0;

 private:
  void AppendUpper(std::u16string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
      char16_t u = name[i];
      if (u < 0x80) {
        keys.push_back(u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u);
        continue;
      }
      char32_t c = u;
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
          name[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (name[i + 1] - 0xDC00);
        ++i;
      }
      // Surrogates have no case and map to themselves, so unpaired ones pass through.
      char32_t upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      if (upper >= 0x10000) {
        upper -= 0x10000;
        keys.push_back(static_cast<char16_t>(0xD800 + (upper >> 10)));
        keys.push_back(static_cast<char16_t>(0xDC00 + (upper & 0x3FF)));
      } else {
        keys.push_back(static_cast<char16_t>(upper));
      }
    }
  }
};

namespace {

// Calls `each` with every entry of the open folder `fd`, in the order the file system gives.
// A read error ends the folder as if its last entry had been reached. Read directly rather than
// through readdir, which would ask for the folder's status on every open.
template <typename Each>
void ForEachEntry(int fd, Each&& each) {
  alignas(dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = Sys().getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      each(*entry);
      at += entry->d_reclen;
    }
  }
}

// Most names are ASCII: widen those in place and leave the rest to the lossless decoder.
void NameFromNative(const char* bytes, std::u16string& out) {
  out.clear();
  for (const char* p = bytes; *p; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      out = PathFromNative(bytes);
      return;
    }
    out.push_back(static_cast<char16_t>(*p));
  }
}

// What the search learns about the folder it reads and its entries, each fact asked of the
// system once per search at most.
class FolderReader {
 public:
  explicit FolderReader(int fd) : fd_(fd) {}

  // The attribute bits of an entry other than "." and ".." that the name alone does not give:
  // directory (links followed), system for a folder on a pseudo file system, and the link bit;
  // for a folder, its identity.
  int AttrOf(const dirent64& entry, FolderId& folder) {
    const char* name = entry.d_name;
    int attr = 0;
    switch (entry.d_type) {
      case DT_DIR:
        break;
      case DT_LNK:
        attr |= faSymLink;
        break;
      case DT_UNKNOWN: {
        FileStatus st;
        if (Sys().fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return attr;
        if (S_ISLNK(st.mode)) attr |= faSymLink;
        if (!S_ISLNK(st.mode) && !S_ISDIR(st.mode)) return attr;
        break;
      }
      default:
        return attr;
    }
    FileStatus st;
    if (Sys().fstatat(fd_, name, &st, 0) != 0 || !S_ISDIR(st.mode)) return attr;
    folder = {st.device, st.inode};
    return attr | faDirectory | (OnPseudoVolume(st.device, name) ? faSysFile : 0);
  }

  // True for the root of the file system as this process sees it.
  bool IsRoot() {
    static const std::optional<FolderId> root = FolderIdentity(u"/");
    const FileStatus* self = Self();
    return root && self && root->volume == self->device && root->index == self->inode;
  }

 private:
  const FileStatus* Self() {
    if (!selfAsked_) {
      selfAsked_ = true;
      selfKnown_ = Sys().fstat(fd_, &self_) == 0;
    }
    return selfKnown_ ? &self_ : nullptr;
  }

  // Folders share their parent's volume unless they are mount points or links elsewhere, so
  // the file system is asked once per volume met. Pseudo file systems have no device of their
  // own (major number 0), so a volume on a device needs no asking at all.
  bool OnPseudoVolume(uint64_t volume, const char* name) {
    if (major(volume) != 0) return false;
    for (const auto& [known, pseudo] : volumes_)
      if (known == volume) return pseudo;
    bool pseudo;
    if (const FileStatus* self = Self(); self && volume == self->device) {
      pseudo = OnPseudoFileSystem(fd_);
    } else {
      // O_PATH opens no folder and sets off no automount.
      const UniqueFd fd(Sys().openat(fd_, name, O_PATH | O_CLOEXEC, 0));
      pseudo = fd && OnPseudoFileSystem(fd.get());
    }
    volumes_.emplace_back(volume, pseudo);
    return pseudo;
  }

  int fd_;
  bool selfAsked_ = false;
  bool selfKnown_ = false;
  FileStatus self_;
  std::vector<std::pair<uint64_t, bool>> volumes_;
};

void LoadEntry(TSearchRec& F) {
  const SearchListing& listing = *F.FindHandle;
  const SearchListing::Entry& e = listing.entries[listing.next];
  F.Name.assign(listing.NameOf(e));
  F.Attr = e.attr;
  F.Folder = e.folder;
}

}  // namespace

TSearchRec::TSearchRec() = default;
TSearchRec::~TSearchRec() = default;
TSearchRec::TSearchRec(TSearchRec&&) noexcept = default;
TSearchRec& TSearchRec::operator=(TSearchRec&&) noexcept = default;

int FindFirst(std::u16string_view Path, int Attr, TSearchRec& F) {
  FindClose(F);
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faDirectory);

  size_t slash = Path.rfind(u'/');
  std::u16string_view folder =
      slash == Path.npos ? std::u16string_view() : Path.substr(0, slash + 1);
  std::u16string_view namePattern = slash == Path.npos ? Path : Path.substr(slash + 1);
  if (namePattern.empty()) return ENOENT;
  // A NUL would cut the native path short and list some other folder.
  if (folder.find(u'\0') != folder.npos) return ENOENT;

  const UniqueFd dir(Sys().open(folder.empty() ? "." : NativeFromPath(folder).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir) return errno;

  const WildcardPattern pattern(namePattern);
  auto listing = std::make_unique<SearchListing>();
  FolderReader reader(dir.get());
  std::u16string name;
  ForEachEntry(dir.get(), [&](const dirent64& entry) {
    NameFromNative(entry.d_name, name);
    if (!pattern.Matches(name)) return;
    if (name == u"." || name == u"..") {
      // The root has no parent to name, as a drive root has none.
      if (!(faDirectory & F.ExcludeAttr) && !reader.IsRoot())
        listing->Add(name, faDirectory, FolderId{});
      return;
    }
    int attr = name[0] == u'.' ? faHidden : 0;
    if (attr & F.ExcludeAttr) return;
    FolderId folder;
    attr |= reader.AttrOf(entry, folder);
    if (attr & F.ExcludeAttr) return;
    listing->Add(name, attr, folder);
  });

  if (listing->entries.empty()) return ENOENT;
  // A folder that may be read but not entered gives names that cannot be opened, nor told
  // apart as folders: it cannot be listed as a folder should be.
  if (Sys().faccessat(dir.get(), ".", X_OK, AT_EACCESS) != 0) return errno;
  listing->Sort();
  F.FindHandle = std::move(listing);
  LoadEntry(F);
  return 0;
}

int FindNext(TSearchRec& F) {
  if (!F.FindHandle) return EBADF;
  SearchListing& listing = *F.FindHandle;
  if (listing.next + 1 >= listing.entries.size()) {
    listing.next = listing.entries.size();
    return ENOENT;
  }
  ++listing.next;
  LoadEntry(F);
  return 0;
}

void FindClose(TSearchRec& F) {
  F.FindHandle.reset();
}

}  // namespace cp2::platform
