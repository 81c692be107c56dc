// The folder browser: a modal dialog that shows the folder tree from the file-system root and
// returns the folder the user confirms.
#pragma once

#include <QDialog>

#include <optional>
#include <string>

class QDialogButtonBox;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace cp2::ui {

// Folders only, listed when their parent is first expanded; hidden folders (names beginning
// with ".") are left out, as file browsers do by default. Paths are lossless path text.
class FolderBrowser : public QDialog {
  Q_OBJECT

 public:
  FolderBrowser(const QString& instruction, const std::u16string& initialFolder,
                QWidget* parent = nullptr);

  // The full path of the selected folder ("/" for the root), or nothing when none is selected.
  std::optional<std::u16string> SelectedFolder() const;

  // Opens a browser centred on the screen of `mainWindow` and waits until it closes: the
  // confirmed folder, or nothing when the user cancelled.
  static std::optional<std::u16string> Browse(QWidget* mainWindow, const QString& instruction,
                                              const std::u16string& initialFolder);

 private:
  void ListSubfolders(QTreeWidgetItem* item);
  void SelectFolder(const std::u16string& path);

  QLabel* instruction_;
  QTreeWidget* tree_;
  QDialogButtonBox* buttons_;
};

}  // namespace cp2::ui
