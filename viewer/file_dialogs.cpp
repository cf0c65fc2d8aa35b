/*
 * Asks the user for file names, figure settings and confirmations through Qt dialogs, and turns
 * what they chose back into a 1-based entry number and a path. Filter entries are widened to match
 * either letter case before a dialog shows them, and the filter the dialog reports is looked up in
 * that same widened list. Saving runs as a loop: the dialog fills the request, the checks test the
 * name and list the files to be written, and a refusal or a "No" brings the dialog back. The
 * dialogs in use can be swapped for the whole program through one pointer.
 */
#include "viewer/file_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QCryptographicHash>
#include <QSettings>
#include <QStandardPaths>
#include <QSortFilterProxyModel>
#include <QMessageBox>

namespace hilvan::gui {

namespace {
// Gives one widened entry for each input entry, in the same order, so a 1-based entry number means
// the same in both lists.
QStringList AnyCase(const QStringList& entries) {
  QStringList out;
  for (const QString& entry : entries) out << AnyCasePatterns(entry);
  return out;
}

// Turns each letter into a wildcard set of its two cases and keeps everything else: "*.e00"
// becomes "*.[eE]00". A letter with no separate upper case is copied as it is.
QString AnyCase(const QString& pattern) {
  QString out;
  for (const QChar ch : pattern) {
    if (ch.isLetter() && ch.toLower() != ch.toUpper()) {
      out += QLatin1Char('[') + ch.toLower() + ch.toUpper() + QLatin1Char(']');
    } else {
      out += ch;
    }
  }
  return out;
}
}  // namespace

// Cuts at the last " (", so "Grid (old) (*.grd)" gives "Grid (old)". An entry that doesn't end in
// ")" has no pattern list and is only trimmed.
QString EntryLabel(const QString& entry) {
  const auto open = entry.lastIndexOf(QStringLiteral(" ("));
  if (!entry.endsWith(QLatin1Char(')')) || open < 0) return entry.trimmed();
  return entry.left(open).trimmed();
}

QString AnyCasePatterns(const QString& entry) {
  const auto open = entry.lastIndexOf(QLatin1Char('('));
  if (!entry.endsWith(QLatin1Char(')')) || open < 0) return entry;
  const QStringList given =
      entry.mid(open + 1, entry.size() - open - 2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QStringList patterns;
  for (const QString& pattern : given) {
    const QString lower = pattern.toLower();
    if (!patterns.contains(lower)) patterns << lower;
  }
  for (const QString& pattern : given) {
    const QString either = AnyCase(pattern);
    // A pattern without letters, such as "*.*", comes out of AnyCase unchanged and is already in
    // the list, so it isn't added again.
    if (either != pattern.toLower() && !patterns.contains(either)) patterns << either;
  }
  return entry.left(open + 1) + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

// Returns the 1-based number of the entry, or 0 when nothing matches. The whole text is tried
// first because two entries may share a label and differ only in their patterns; the label alone
// serves when the filter is reported without its patterns, and then the first entry with that
// label wins.
int EntryOfChosenFilter(const QStringList& entries, const QString& chosen) {
  const int exact = static_cast<int>(entries.indexOf(chosen));
  if (exact >= 0) return exact + 1;
  const QString label = EntryLabel(chosen);
  for (int i = 0; i < entries.size(); ++i) {
    if (EntryLabel(entries.at(i)) == label) return i + 1;
  }
  return 0;
}

namespace {

// Hides the header files of Idrisi rasters (".rdc", ".doc"): they are opened through their data
// file, and "All rasters" would list each raster twice.
class WithoutHeaders final : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  // Folders stay visible even when their name ends in ".doc", otherwise the user couldn't enter
  // them. With a source model that isn't a file system model nothing is hidden. The suffix is
  // compared in lower case, so "DEM.RDC" is hidden too.
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    const QModelIndex index = sourceModel()->index(row, 0, parent);
    if (!files || files->isDir(index)) return true;
    const QString suffix = files->fileInfo(index).suffix().toLower();
    return suffix != QStringLiteral("rdc") && suffix != QStringLiteral("doc");
  }
};

// The entry last chosen in each kind of open dialog (told by its entries and the entry it starts
// on), kept with the desktop program's other memories: a GeoTIFF user picks "GeoTIFF" once, not at
// every open.
class ChosenOpenFilters {
 public:
  // The key is the first 16 hex digits of a SHA-1 over the entries and the starting index, used
  // only as a short name for the dialog kind. Rewording, adding or reordering entries gives
  // another key, so the choice stored for the old list is no longer found.
  explicit ChosenOpenFilters(const QStringList& filters, int filterIndex)
      : settings_(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      QStringLiteral("/hilvan/desktop.ini"),
                  QSettings::IniFormat),
        key_(QStringLiteral("openFilters/") +
             QString::fromLatin1(QCryptographicHash::hash((filters.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                                                           QString::number(filterIndex)).toUtf8(),
                                                          QCryptographicHash::Sha1)
                                     .toHex()
                                     .left(16))) {}
  // Empty when nothing has been stored under this key yet.
  QString last() const { return settings_.value(key_).toString(); }
  void remember(const QString& entry) { settings_.setValue(key_, entry); }

 private:
  QSettings settings_;
  QString key_;
};

}  // namespace

// Returns the chosen path, or an empty string when the user cancels. An empty directory means the
// current one.
QString QtDialogs::getOpenFileName(QWidget* parent, const QString& title, const QString& directory,
                                   const QStringList& filters, int filterIndex) {
  QFileDialog dialog(parent, title, directory.isEmpty() ? QDir::currentPath() : directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // Parented to the dialog, which lives on the stack, so the proxy is destroyed with it.
  dialog.setProxyModel(new WithoutHeaders(&dialog));
  // The labels already name their patterns ("Surfer *.grd"): show them as they are.
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  const QStringList shown = AnyCase(filters);
  dialog.setNameFilters(shown);
  ChosenOpenFilters memory(filters, filterIndex);
  // The stored text is the widened entry, so it is looked up in the widened list. A stored entry
  // that is no longer there is ignored, and the caller's index decides; an index outside 1..size
  // leaves the dialog's own initial choice.
  if (const QString last = memory.last(); shown.contains(last)) {
    dialog.selectNameFilter(last);
  } else if (filterIndex >= 1 && filterIndex <= shown.size()) {
    dialog.selectNameFilter(shown.at(filterIndex - 1));
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  // Reached only after the user accepts, so a cancelled dialog leaves the remembered entry as it
  // was.
  if (const int entry = EntryOfChosenFilter(shown, dialog.selectedNameFilter()); entry > 0)
    memory.remember(shown.at(entry - 1));
  return dialog.selectedFiles().constFirst();
}

// The request is both input and output: its name and entry preset the dialog, and both are
// overwritten only on success. After a cancel or an unknown entry it is unchanged and the result
// is false.
bool QtDialogs::getSaveFileName(QWidget* parent, SaveRequest& request) {
  QFileDialog dialog(parent, request.title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  const QStringList shown = AnyCase(request.filters);
  dialog.setNameFilters(shown);
  // No default suffix: the name goes to the writer as the user typed it.
  dialog.setDefaultSuffix(QString());
  // The dialog would ask about the typed name only; AskSaveName asks about every file written.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setSizeGripEnabled(true);
  // The start folder only completes a relative name. When AskSaveName asks again, the request
  // holds the full path chosen before, which absoluteFilePath leaves alone, so the dialog proposes
  // that same file.
  const QString start = request.directory.isEmpty() ? QDir::currentPath() : request.directory;
  dialog.setDirectory(start);
  // A name without folder is proposed in the start folder.
  if (!request.fileName.isEmpty()) dialog.selectFile(QDir(start).absoluteFilePath(request.fileName));
  if (request.filterIndex >= 1 && request.filterIndex <= shown.size())
    dialog.selectNameFilter(shown.at(request.filterIndex - 1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  // The entry decides the writer, so an entry the dialog reports in an unknown form is an
  // error, never a silent fall back to the first format.
  const int chosen = EntryOfChosenFilter(shown, dialog.selectedNameFilter());
  if (chosen == 0) {
    error(parent, QApplication::applicationName(),
          QStringLiteral("Unknown file type chosen: ") + dialog.selectedNameFilter());
    return false;
  }
  request.fileName = dialog.selectedFiles().constFirst();
  request.filterIndex = chosen;
  return true;
}

// For "/maps/dem.tif", "GeoTIFF" and "Surfer" the text reads "dem.tif is a GeoTIFF name, but the
// chosen type is Surfer: choose that type or another name".
QString MixedExtensionRefusal(const QString& name, const QString& named, const QString& entryLabel) {
  return QFileInfo(name).fileName() + QStringLiteral(" is a ") + named + QStringLiteral(" name, but the chosen type is ") +
         entryLabel + QStringLiteral(": choose that type or another name");
}

// Entries and formats run in parallel: entry n is labelled by entries[n-1] and written as
// formats[n-1]. The list of formats must not be empty, because an entry number out of range falls
// back to its front.
SaveChecks RasterSaveChecks(const QStringList& entries, const std::vector<RasterFormat>& formats) {
  // Captures the formats by value, and the checks below copy this lambda, because they are called
  // after the caller's vector may be gone.
  auto formatOf = [formats](int entry) {
    return entry >= 1 && static_cast<std::size_t>(entry) <= formats.size() ? formats[static_cast<std::size_t>(entry - 1)]
                                                                             : formats.front();
  };
  SaveChecks checks;
  checks.refusal = [entries, formatOf](const QString& name, int entry) -> QString {
    // Only an extension known to belong to another format is refused; an unknown one, or one that
    // fits the chosen entry, gives an empty text, which means accepted.
    const auto named = FormatOfExtension(name.toStdString());
    if (!named || *named == formatOf(entry)) return {};
    const std::string_view label = InfoOf(*named).dialogLabel;
    return MixedExtensionRefusal(name, QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())),
                                 EntryLabel(entries.value(entry - 1)));
  };
  // Lists the data file and, for formats that have one, the separate header, so that an existing
  // header is asked about as well.
  checks.written = [formatOf](const QString& name, int entry) {
    const RasterFiles files = OutputFilesOf(formatOf(entry), QFileInfo(name).absoluteFilePath().toStdString());
    QStringList out{QString::fromStdString(files.data.string())};
    if (files.header) out << QString::fromStdString(files.header->string());
    return out;
  };
  return checks;
}

// Returns true once a name has passed the checks, and false only when getSaveFileName does, on a
// cancel for instance. Either check may be left unset and is then skipped. The refusal applies
// even when confirmOverwrite is off.
bool AskSaveName(QWidget* parent, Dialogs& dialogs, Dialogs::SaveRequest& request, const SaveChecks& checks) {
  for (;;) {
    if (!dialogs.getSaveFileName(parent, request)) return false;
    if (checks.refusal) {
      if (const QString why = checks.refusal(request.fileName, request.filterIndex); !why.isEmpty()) {
        dialogs.error(parent, QApplication::applicationName(), why);
        continue;
      }
    }
    if (!request.confirmOverwrite || !checks.written) return true;
    QStringList existing;
    for (const QString& file : checks.written(request.fileName, request.filterIndex)) {
      if (QFileInfo::exists(file)) existing << QFileInfo(file).fileName();
    }
    if (existing.isEmpty()) return true;
    const QString text = existing.size() == 1
                             ? existing.constFirst() + QStringLiteral(" already exists.\nDo you want to replace it?")
                             : existing.join(QStringLiteral(" and ")) +
                                   QStringLiteral(" already exist.\nDo you want to replace them?");
    // On "No" the loop starts over with the request as just filled, so the user can alter the name
    // instead of typing it afresh.
    if (dialogs.question(parent, text)) return true;
  }
}

void QtDialogs::message(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, QApplication::applicationName(), text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

// "No" is the default button, so pressing Enter by reflex doesn't confirm; any result but "Yes"
// counts as false.
bool QtDialogs::question(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QApplication::applicationName(), text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// The choice presets the fields and is written back only after OK, so a cancel leaves it as it
// was.
bool QtDialogs::figureOptions(QWidget* parent, FigureChoice& choice) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("FigureDialog"));
  dialog.setWindowTitle(QStringLiteral("Export figure"));
  auto* title = new QLineEdit(choice.title, &dialog);
  title->setObjectName(QStringLiteral("FigureTitle"));
  title->setToolTip(QStringLiteral("Drawn above the map; leave empty for none"));
  auto* width = new QSpinBox(&dialog);
  width->setObjectName(QStringLiteral("FigureWidth"));
  // The range has to be set before the value: a new spin box stops at 99, so a width of 160 set
  // first would be cut to 99. The same holds for the resolution below. A preset outside the range
  // is moved to the nearest limit.
  width->setRange(20, 2000);
  width->setSuffix(QStringLiteral(" mm"));
  width->setValue(choice.widthMm);
  width->setToolTip(QStringLiteral("The width on paper: 80 mm for a column, 160 mm for a page"));
  auto* dpi = new QSpinBox(&dialog);
  dpi->setObjectName(QStringLiteral("FigureDpi"));
  dpi->setRange(10, 2400);
  dpi->setSuffix(QStringLiteral(" dpi"));
  dpi->setValue(choice.dpi);
  dpi->setToolTip(QStringLiteral("Pixels per inch of a PNG; SVG and PDF are drawn as lines and text"));
  auto* shade = new QCheckBox(QStringLiteral("Shade by the relief"), &dialog);
  shade->setObjectName(QStringLiteral("FigureHillshade"));
  shade->setChecked(choice.hillshade);
  shade->setEnabled(choice.hillshadeOffered);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* form = new QFormLayout(&dialog);
  form->addRow(QStringLiteral("&Title:"), title);
  form->addRow(QStringLiteral("&Width:"), width);
  form->addRow(QStringLiteral("&Resolution:"), dpi);
  form->addRow(QString(), shade);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return false;
  choice.title = title->text();
  choice.widthMm = width->value();
  choice.dpi = dpi->value();
  // A disabled box may still be ticked from the preset, so shading counts only when it was offered
  // as well.
  choice.hillshade = shade->isEnabled() && shade->isChecked();
  return true;
}

namespace {
// Not owned: whoever sets it keeps the object alive until it is replaced or reset to null.
Dialogs* g_override = nullptr;
}

// The Qt dialogs are built on the first call and live until the program ends. The override is read
// on each call, so a reference obtained earlier doesn't follow a later change.
Dialogs& AppDialogs() {
  static QtDialogs real;
  return g_override ? *g_override : real;
}

void SetAppDialogs(Dialogs* dialogs) { g_override = dialogs; }

// The pairs must go first: replacing single "\r" first would turn "\r\n" into two line breaks.
// "a\r\nb\rc" becomes "a\nb\nc".
QString MessageText(const std::string& engineText) {
  QString text = QString::fromStdString(engineText);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

// Text that begins with a line break gives an empty string, as the part before the first "\n" is
// taken even when it is empty.
QString FirstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0).trimmed(); }

}  // namespace hilvan::gui
