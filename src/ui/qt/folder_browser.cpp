// The folder browser dialog over a lazily listed tree of folders.
#include "ui/qt/folder_browser.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "platform/dir_search.h"
#include "ui/qt/form1.h"
#include "ui/qt/window_size.h"

namespace cp2::ui {

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kListedRole = Qt::UserRole + 1;

QString ToQString(const std::u16string& text) {
  return QString::fromStdU16String(text);
}

std::u16string PathOf(const QTreeWidgetItem* item) {
  return item->data(0, kPathRole).toString().toStdU16String();
}

std::u16string ChildPath(const std::u16string& parent, const std::u16string& name) {
  return parent == u"/" ? u"/" + name : parent + u"/" + name;
}

// Names of the visible subfolders of `path` (links to folders count as folders).
std::vector<std::u16string> Subfolders(const std::u16string& path) {
  using namespace platform;
  std::vector<std::u16string> names;
  TSearchRec F;
  // Hidden folders, "." and ".." are left out; system folders stay, as the user may pick them.
  if (FindFirst((path == u"/" ? path : path + u"/") + u"*", faDirectory | faSysFile, F) == 0) {
    do {
      if ((F.Attr & faDirectory) && !F.Name.starts_with(u'.')) names.push_back(F.Name);
    } while (FindNext(F) == 0);
  }
  FindClose(F);
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    const int folded = QStringView(a).compare(QStringView(b), Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
  });
  return names;
}

QTreeWidgetItem* NewFolderItem(const QString& label, const std::u16string& path) {
  auto* item = new QTreeWidgetItem(QStringList{label});
  item->setData(0, kPathRole, ToQString(path));
  item->setData(0, kListedRole, false);
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

}  // namespace

FolderBrowser::FolderBrowser(const QString& instruction, const std::u16string& initialFolder,
                             QWidget* parent)
    : QDialog(parent),
      instruction_(new QLabel(instruction, this)),
      tree_(new QTreeWidget(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setObjectName(QStringLiteral("FolderBrowser"));
  setWindowTitle(QStringLiteral("浏览文件夹"));
  setSizeGripEnabled(true);
  instruction_->setObjectName(QStringLiteral("Instruction"));
  instruction_->setTextFormat(Qt::PlainText);
  // One face for the whole line: the dialog's own font would leave its Chinese to per-character
  // fallbacks, some of them bitmap faces.
  QFont face = instruction_->font();
  face.setFamily(DescribedFont(window::kFormFont).family());
  instruction_->setFont(face);
  instruction_->setWordWrap(true);
  tree_->setObjectName(QStringLiteral("FolderTree"));
  tree_->setColumnCount(1);
  tree_->header()->hide();
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setUniformRowHeights(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(instruction_);
  layout->addWidget(tree_, 1);
  layout->addWidget(buttons_);

  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(tree_, &QTreeWidget::itemExpanded, this, &FolderBrowser::ListSubfolders);
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] {
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!tree_->selectedItems().isEmpty());
  });

  tree_->addTopLevelItem(NewFolderItem(QStringLiteral("/"), u"/"));
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(false);
  SelectFolder(initialFolder);
  resize(400, 460);
  KeepSizeReachable(this);
}

std::optional<std::u16string> FolderBrowser::SelectedFolder() const {
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  return PathOf(selected.front());
}

void FolderBrowser::ListSubfolders(QTreeWidgetItem* item) {
  if (item->data(0, kListedRole).toBool()) return;
  item->setData(0, kListedRole, true);
  const std::u16string path = PathOf(item);
  QList<QTreeWidgetItem*> children;
  for (const std::u16string& name : Subfolders(path)) {
    children.append(NewFolderItem(ToQString(name), ChildPath(path, name)));
  }
  item->addChildren(children);
  item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

// Walks down from the root along the path's parts; nothing is selected when a part is not
// a listed folder.
void FolderBrowser::SelectFolder(const std::u16string& path) {
  if (path.empty() || path.front() != u'/') return;
  QTreeWidgetItem* item = tree_->topLevelItem(0);
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    ListSubfolders(item);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < item->childCount() && next == nullptr; ++i) {
      if (PathOf(item->child(i)) == ChildPath(PathOf(item), name)) next = item->child(i);
    }
    if (next == nullptr) return;
    item->setExpanded(true);
    item = next;
  }
  tree_->setCurrentItem(item);
  tree_->scrollToItem(item);
}

std::optional<std::u16string> FolderBrowser::Browse(QWidget* mainWindow, const QString& instruction,
                                                    const std::u16string& initialFolder) {
  FolderBrowser browser(instruction, initialFolder, mainWindow);
  browser.setWindowModality(Qt::ApplicationModal);
  if (QScreen* screen = mainWindow != nullptr ? mainWindow->screen() : nullptr) {
    // A position of our own keeps the dialog from being centred over the main window. The
    // frame is not known before the window manager adds it, so the client area is centred.
    QRect area = browser.geometry();
    area.moveCenter(screen->availableGeometry().center());
    browser.setGeometry(area);
  }
  if (browser.exec() != QDialog::Accepted) return std::nullopt;
  return browser.SelectedFolder();
}

}  // namespace cp2::ui
