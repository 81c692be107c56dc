// Lists the entries of a folder (and optionally of all its subfolders) that match a filter.
#pragma once

#include <functional>
#include <string>

#include "platform/errors.h"
#include "platform/process.h"

namespace cp2::scan {

// Receives each listed path, in list order, as soon as it is found.
using FileListSink = std::function<void(const std::u16string& path)>;

// Receives the failure of a folder that a scan could not list; the scan goes on.
using FolderFailureSink = std::function<void(const platform::Exception& failure)>;

// Appends Path + name for every entry of the folder Path (ending in "/") that matches
// Filter, then, when ContainSubDir is set, the same for every subfolder that is neither
// hidden, system (on a pseudo file system) nor "." / "..", depth first. Each folder is entered
// at most once: a link to a folder that the walk enters under its own path is not entered, and
// of several links to one folder elsewhere only the first is. Never fails: folders that cannot
// be listed add nothing.
void CollectFileList(const std::u16string& Path, const std::u16string& Filter,
                     const FileListSink& FileList, bool ContainSubDir);

// The scan command: the folder text with "/" appended, the filter text and the subfolder
// flag, all verbatim. The caller empties its list first.
void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList);

// Thrown by a scan whose stop was requested; the paths listed before it stay listed.
struct ScanStopped {};

// The same, ending with ScanStopped before the next folder or path once `stop` is requested,
// also in a walk that finds no match for a long time.
void ScanFolder(const std::u16string& folderText, const std::u16string& filterText,
                bool containSubDir, const FileListSink& FileList, const platform::StopFlag& stop);

// The same, for a caller that must not take a folder it could not list for an empty one: a
// chosen folder that is missing, no folder or cannot be listed throws EFOpenError "Cannot open
// folder \"<absolute path>\". <system's reason>" before anything is listed; a subfolder that
// cannot be listed goes to `onFailure` with that message and the walk goes on.
void ScanFolderReporting(const std::u16string& folderText, const std::u16string& filterText,
                         bool containSubDir, const FileListSink& FileList,
                         const FolderFailureSink& onFailure);

}  // namespace cp2::scan
