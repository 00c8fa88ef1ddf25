/*
 * Edits the page's own copy of the tool list and hands the whole copy to the controller's settings
 * after an edit. The combo box picks an entry by name, OnSelectionChanged turns that name into the
 * index selected_, and RefreshUIForSelectedTool fills the text boxes and the extension list from
 * the entry. Typing travels the other way, through OnFieldEdited into the entry and on to Save.
 * Because selected_ is a position, handlers that add, remove or reorder entries call
 * RefreshComboBox to find it again.
 */
#include "UI/Controls/Preferences/DiffTools.h"

#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringListModel>

#include <algorithm>

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controller/ToolDetection.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/Preferences/AddDiffMergeApp.h"
#include "UI/Windows/Preferences/DiffMergeHelp.h"
#include "ui_DiffTools.h"

namespace tavrin {

namespace {

// An absent text and an empty one look the same in a box.
QString Shown(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

// Absent, empty and blank texts all count as not filled.
bool Filled(const std::optional<std::string>& text) { return text && !IsBlank(*text); }

}  // namespace

DiffTools::DiffTools(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::DiffTools>()), extensions_(new QStringListModel(this)) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->lbExtensions->setModel(extensions_);

  connect(ui_->cbApplications, &QComboBox::currentIndexChanged, this, [this] { OnSelectionChanged(); });
  // Pairs each box with the Tool member it edits, so one handler serves all eight. The last column
  // marks the texts from which the capability flags are worked out.
  const struct {
    QLineEdit* box;
    std::optional<std::string> Tool::*field;
    bool capability;
  } fields[] = {
      {ui_->tbCompareCmd, &Tool::CompareExecutable, false},
      {ui_->tbCompareArgs, &Tool::CompareArguments, false},
      {ui_->tbMergeCmd, &Tool::MergeExecutable, false},
      {ui_->tbMergeArgs, &Tool::MergeArguments, false},
      {ui_->tbThreeWayMergeCmd, &Tool::ThreeWayMergeExecutable, true},
      {ui_->tbThreeWayMergeArgs, &Tool::ThreeWayMergeArguments, true},
      {ui_->tbAutoMergeCmd, &Tool::AutoMergeExecutable, true},
      {ui_->tbAutoMergeArgs, &Tool::AutoMergeArguments, true},
  };
  for (const auto& f : fields) {
    // The row's values are copied into the lambda, because the table is gone once the constructor
    // returns.
    connect(f.box, &QLineEdit::textChanged, this,
            [this, box = f.box, field = f.field, capability = f.capability] { OnFieldEdited(box, field, capability); });
  }
  connect(ui_->btnFindTools, &QPushButton::clicked, this, [this] { OnClickFindBestDiffConfig(); });
  connect(ui_->btnAddNew, &QPushButton::clicked, this, [this] { OnClickAddNew(); });
  connect(ui_->btnSetFavorite, &QPushButton::clicked, this, [this] { OnClickSetFavorite(); });
  connect(ui_->btnRemove, &QPushButton::clicked, this, [this] { OnClickRemove(); });
  connect(ui_->btnHelpCompare, &QPushButton::clicked, this, [this] { OnClickHelpArgs(); });
  connect(ui_->btnHelpMerge, &QPushButton::clicked, this, [this] { OnClickHelpArgs(); });
  connect(ui_->btnAddExtension, &QPushButton::clicked, this, [this] { OnClickAddExtension(); });
  connect(ui_->btnRemoveExtension, &QPushButton::clicked, this, [this] { OnClickRemoveExtension(); });
  // The two "Browse" buttons stay disabled: commands are typed.
}

DiffTools::~DiffTools() = default;

void DiffTools::Initialize(TavrinDC* controller, QWidget* owner) {
  controller_ = controller;
  owner_ = owner;
  // From here on the page changes its own copy; the settings see an edit only through Save.
  tools_ = controller_ ? controller_->Settings().DiffTools() : DiffMergeTools();
  RefreshComboBox();
}

void DiffTools::Initialize(DiffMergeTools tools, QWidget* owner) {
  // With no controller, Save does nothing, which keeps edits to this list in memory.
  controller_ = nullptr;
  owner_ = owner;
  tools_ = std::move(tools);
  RefreshComboBox();
}

const Tool* DiffTools::SelectedTool() const {
  // Covers no selection (-1), an absent list and an index past the end; a slot without a tool
  // gives null below.
  if (selected_ < 0 || !tools_.DiffTools || selected_ >= static_cast<int>(tools_.DiffTools->size())) return nullptr;
  const auto& entry = (*tools_.DiffTools)[static_cast<std::size_t>(selected_)];
  return entry ? &*entry : nullptr;
}

// Casting const away is sound here: this method is not const, so tools_ can be changed through it.
Tool* DiffTools::Selected() { return const_cast<Tool*>(static_cast<const DiffTools&>(*this).SelectedTool()); }

// The QPointer turns null when the owner is destroyed, and the page's window then takes over.
QWidget* DiffTools::Owner() const { return owner_ ? owner_.data() : window(); }

void DiffTools::Save() {
  if (controller_) controller_->Settings().SetDiffTools(tools_);
}

// The names in list order, the favourite selected and shown (an empty list shows nothing).
void DiffTools::RefreshComboBox() {
  // Slots without a tool are left out, so a position in the box may differ from one in the list.
  // That is why the selection is resolved by name.
  QStringList names;
  if (tools_.DiffTools)
    for (const auto& tool : *tools_.DiffTools)
      if (tool) names << Shown(tool->Name);
  {
    // Without the blocker, clearing and filling would run OnSelectionChanged on a half-built list.
    const QSignalBlocker blocker(ui_->cbApplications);
    ui_->cbApplications->clear();
    ui_->cbApplications->addItems(names);
    if (!names.isEmpty()) ui_->cbApplications->setCurrentIndex(0);
  }
  // An index kept from before could name another entry now.
  selected_ = -1;
  // The blocked signal is made up for by hand. If no entry was found, the next line still runs the
  // refresh, which empties the fields.
  if (!names.isEmpty()) OnSelectionChanged();
  if (selected_ < 0) RefreshUIForSelectedTool();
}

void DiffTools::OnSelectionChanged() {
  const QString name = ui_->cbApplications->currentText();
  if (name.isEmpty()) return;
  const Tool* tool = tools_.GetDiffToolByAppName(name.toStdString());
  selected_ = -1;
  if (tool && tools_.DiffTools) {
    // Finds the position by comparing addresses. An index is kept instead of the pointer, since
    // adding or moving entries can leave a pointer aimed at the wrong tool.
    for (std::size_t i = 0; i < tools_.DiffTools->size(); ++i)
      if ((*tools_.DiffTools)[i] && &*(*tools_.DiffTools)[i] == tool) selected_ = static_cast<int>(i);
  }
  if (selected_ >= 0) RefreshUIForSelectedTool();
}

void DiffTools::RefreshUIForSelectedTool() {
  // The boxes' change handlers store nothing meanwhile; the flag is restored whatever happens.
  struct Suppress {
    bool& flag;
    bool previous;
    ~Suppress() { flag = previous; }
  } suppress{suppress_, suppress_};
  suppress_ = true;
  const Tool* tool = SelectedTool();
  // With no tool selected, each box is emptied, so nothing of the former entry stays on screen.
  auto show = [tool](QLineEdit* box, std::optional<std::string> Tool::*field) {
    box->setText(tool ? Shown(tool->*field) : QString());
  };
  show(ui_->tbCompareCmd, &Tool::CompareExecutable);
  show(ui_->tbCompareArgs, &Tool::CompareArguments);
  show(ui_->tbMergeCmd, &Tool::MergeExecutable);
  show(ui_->tbMergeArgs, &Tool::MergeArguments);
  show(ui_->tbThreeWayMergeCmd, &Tool::ThreeWayMergeExecutable);
  show(ui_->tbThreeWayMergeArgs, &Tool::ThreeWayMergeArguments);
  show(ui_->tbAutoMergeCmd, &Tool::AutoMergeExecutable);
  show(ui_->tbAutoMergeArgs, &Tool::AutoMergeArguments);
  SyncCapabilitiesFromCommands();
  QStringList extensions;
  if (tool && tool->Extensions)
    for (const std::string& extension : *tool->Extensions) extensions << QString::fromStdString(extension);
  extensions_->setStringList(extensions);
}

// Also runs when an entry is merely shown: flags that disagree with their texts are corrected in
// memory and reach the settings with the next Save. A filled command with arguments of two spaces
// gives false.
void DiffTools::SyncCapabilitiesFromCommands() {
  Tool* tool = Selected();
  if (!tool) return;
  tool->SupportsThreeWayMerge = Filled(tool->ThreeWayMergeExecutable) && Filled(tool->ThreeWayMergeArguments);
  tool->SupportsAutoMerge = Filled(tool->AutoMergeExecutable) && Filled(tool->AutoMergeArguments);
}

void DiffTools::OnFieldEdited(QLineEdit* box, std::optional<std::string> Tool::*field, bool capabilityField) {
  if (suppress_) return;
  Tool* tool = Selected();
  if (!tool) return;
  const std::string text = box->text().toStdString();
  // Erasing a text stores an empty string; the field does not go back to being absent.
  if (tool->*field && *(tool->*field) == text) return;
  tool->*field = text;
  if (capabilityField) SyncCapabilitiesFromCommands();
  Save();
}

void DiffTools::OnClickAddNew() {
  auto* dialog = new AddDiffMergeApp();
  // The page is the connection's context object, so the handler is dropped if the page is
  // destroyed before the dialog finishes.
  connect(dialog, &QDialog::finished, this, [this, dialog] { AddNewApplication(dialog->Result()); });
  ShowOverOwner(dialog, Owner());
}

void DiffTools::AddNewApplication(const QString& name) {
  // Cancelling has its own marker text, which keeps it apart from an empty name: the first ends
  // quietly, the second shows an error.
  if (name == QLatin1String(AddDiffMergeApp::kCancelled)) return;
  const QString title = UIString("DiffTools_Error_AddApplication_Title");
  if (name.isEmpty()) {
    ErrorMessage::ShowAsync(Owner(), title, UIString("DiffTools_Error_InvalidName_Message"));
    return;
  }
  // Taken as typed: not trimmed. No commands yet, no extensions, no capabilities.
  Tool tool;
  tool.Name = name.toStdString();
  if (!tools_.AddNewDiffTool(std::move(tool))) {
    ErrorMessage::ShowAsync(Owner(), title, UIString("DiffTools_Error_AlreadyPresent_Message"));
    return;
  }
  RefreshComboBox();
  {
    const QSignalBlocker blocker(ui_->cbApplications);
    // RefreshComboBox has just selected the first entry; this moves on to the new one, counting on
    // it being last. Adding C to A and B gives a count of 3 and index 2. The signal is blocked, so
    // selected_ is set by hand below.
    ui_->cbApplications->setCurrentIndex(ui_->cbApplications->count() - 1);
  }
  selected_ = static_cast<int>(tools_.DiffTools->size()) - 1;
  RefreshUIForSelectedTool();
  Save();
}

void DiffTools::OnClickSetFavorite() {
  Tool* tool = Selected();
  if (!tool) return;
  // This may move entries, so the pointer is not used afterwards and RefreshComboBox looks the
  // index up again.
  tools_.SetToolAsFavorite(tool);
  RefreshComboBox();
  Save();  // also when it was the favourite already
}

void DiffTools::OnClickRemove() {
  const QString name = ui_->cbApplications->currentText();
  if (name.isEmpty()) return;
  // Nothing is saved or redrawn when no entry was deleted.
  if (!tools_.DeleteDiffTool(name.toStdString())) return;
  RefreshComboBox();
  Save();
}

void DiffTools::OnClickAddExtension() {
  Tool* tool = Selected();
  const std::string text = ui_->tbExtension->text().toStdString();
  if (!tool || text.empty()) return;
  // From the last dot on (a text without one gains it in front); white space stays.
  const auto dot = text.rfind('.');
  // "Main.CPP" becomes ".cpp", "a.tar.gz" becomes ".gz" and "txt" becomes ".txt".
  const std::string extension = NameComparison::ToLower(dot == std::string::npos ? "." + text : text.substr(dot));
  if (!tool->Extensions) tool->Extensions.emplace();
  auto& list = *tool->Extensions;
  // Compared after the text is normalised, so "CPP" adds nothing when ".cpp" is listed.
  if (std::find(list.begin(), list.end(), extension) != list.end()) return;
  list.push_back(extension);
  // The stored list itself is sorted, not just its display; extensions that compare equal keep
  // their order.
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return NameComparison::CompareCulture(a, b) < 0; });
  Save();
  RefreshUIForSelectedTool();
}

void DiffTools::OnClickRemoveExtension() {
  Tool* tool = Selected();
  const QModelIndexList chosen = ui_->lbExtensions->selectionModel()->selectedIndexes();
  if (!tool || chosen.isEmpty() || !tool->Extensions) return;
  // Only the first selected row is removed. Its text is looked up in the tool's own list, so the
  // view's row number is never used as an index there.
  const std::string extension = chosen.front().data().toString().toStdString();
  if (extension.empty()) return;
  auto& list = *tool->Extensions;
  auto it = std::find(list.begin(), list.end(), extension);
  if (it == list.end()) return;
  list.erase(it);
  Save();
  RefreshUIForSelectedTool();
}

void DiffTools::OnClickFindBestDiffConfig() {
  // When detection reports nothing, the page keeps its current entry and nothing is written.
  if (!AutoDetectDiffTools(tools_)) return;
  Save();
  RefreshComboBox();
}

void DiffTools::OnClickHelpArgs() { ShowOverOwner(new DiffMergeHelp(), Owner()); }

}  // namespace tavrin
