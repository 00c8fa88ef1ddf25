/*
 * Turns a request's counters and texts into a moving progress window by polling. Init starts the
 * timer, each tick runs the subclass's Refresh, and Refresh reads the request, moves bar_ through
 * StepBar and, once the request has completed, hands over to ReportOutcomeAndClose. Wire has to
 * run before Init, because Init uses the bar pointer that Wire stores. closing_ marks that the
 * outcome is being reported, and closeEvent is where an early close becomes a cancel and
 * DialogClosed is raised.
 */
#include "UI/Windows/ProcessingRequest.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <climits>
#include <cmath>

#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "Workspace/WorkspaceRequest.h"
#include "ui_ProcessingRequest.h"
#include "ui_ProcessingRequestSmall.h"

namespace tavrin {

namespace {

// The percentage shown for a bar value: truncated toward zero, NaN as 0, capped at the 32-bit range.
int TruncatedPercent(double value) {
  // The checks come before the cast because converting NaN or an out-of-range double to int is
  // undefined behaviour.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

// A total of zero or less counts as 1, which avoids a division by zero: 30 of 120 gives 25, 0 of 0
// gives 0. The result is not limited to 100.
float TargetOf(float done, float total) {
  const float whole = total > 0 ? total : 1.0f;
  return done / whole * 100.0f;
}

}  // namespace

// ---- Common behaviour ----

RequestProgressDialog::RequestProgressDialog(QWidget* parent, int intervalMs) : QDialog(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Init may have been given a null request, and then a tick does nothing; closing_ keeps a late
    // tick from refreshing while the outcome is shown.
    if (request_ && !closing_) Refresh();
  });
}

void RequestProgressDialog::Wire(QLabel* status, QLabel* percent, QProgressBar* bar, QPushButton* cancel) {
  status_ = status;
  percent_ = percent;
  progressBar_ = bar;
  cancelButton_ = cancel;
  progressBar_->setRange(0, 100);
  connect(cancelButton_, &QPushButton::clicked, this, &RequestProgressDialog::Cancel);
}

void RequestProgressDialog::Init(std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<Request> request) {
  workspace_ = std::move(workspace);
  request_ = std::move(request);
  progressBar_->setRange(0, 100);
  timer_.start();
}

std::shared_ptr<Request> RequestProgressDialog::ShownRequest() const {
  std::shared_ptr<Request> shown = request_;
  // The innermost request that still runs; the dialog itself stays bound to the outer one.
  for (int depth = 0; shown && depth < 16; ++depth) {
    // Stops at a missing or completed inner request, so a finished step is not shown in place of
    // its outer one. The depth limit ends the walk even if the requests form a loop.
    auto inner = shown->SubRequest();
    if (!inner || inner->Completed()) break;
    shown = inner;
  }
  return shown;
}

void RequestProgressDialog::ShowDialog() {
  if (owner_) {
    // The flags are passed along because setParent with a parent alone would turn the dialog into
    // an embedded child widget. setParent also hides the widget and modality must be set before
    // showing, so show() comes last.
    setParent(owner_, windowFlags() | Qt::Dialog);
    setWindowModality(Qt::WindowModal);
  }
  show();
}

void RequestProgressDialog::ShowDialogAsync(std::function<void()> closed) {
  // Connected before showing so that no close is missed. The function is moved only when there is
  // an owner, so the call below, made only without one, still finds it intact.
  if (owner_ && closed) connect(this, &RequestProgressDialog::DialogClosed, this, std::move(closed));
  ShowDialog();
  if (!owner_ && closed) closed();
}

void RequestProgressDialog::Cancel() {
  if (cancelRequested_) return;
  cancelRequested_ = true;
  if (request_) {
    request_->Cancel = true;
    // The innermost running request gets the flag as well; when nothing nested runs, ShownRequest
    // returns the bound request, which is already flagged.
    if (auto shown = ShownRequest(); shown && shown != request_) shown->Cancel = true;
  }
  if (cancelButton_) cancelButton_->setEnabled(false);
}

void RequestProgressDialog::StepBar(double target) {
  // The step grows with the bar, from 10 % of the remaining distance to 30 % once bar_ reaches 30.
  // With a target of 100, bar_ goes 0, 10, 19, 34.39, and the label shows 34%. The bar only
  // approaches its target, so completion needs its own handling in each Refresh.
  const double factor = std::clamp(bar_ / 100.0, 0.1, 0.3);
  bar_ = bar_ + (target - bar_) * factor;
  const int percent = TruncatedPercent(bar_);
  progressBar_->setValue(std::clamp(percent, 0, 100));
  percent_->setText(QString::number(percent) + QStringLiteral("%"));
}

void RequestProgressDialog::UpdateTitle(const Request& shown) {
  const QString title = QString::fromStdString(shown.Title());
  if (windowTitle() != title) setWindowTitle(title);
}

// Expects a bound request that has completed. A missing result counts as success and closes
// without a message.
void RequestProgressDialog::ReportOutcomeAndClose(const QString& failedTitle) {
  closing_ = true;
  timer_.stop();
  const auto result = request_->Result();
  if (!result || result->Code == ResultCode::Ok) {
    close();
    return;
  }
  // A report of the files that failed stands for the request's own message.
  QPointer<RequestProgressDialog> self(this);
  // True means a file report took over, and its callback closes the dialog. The callback may run
  // after the dialog is gone, so it goes through the QPointer, which is null by then.
  if (FileOpErrorReport::TryShowPendingAsync(this, [self] {
        if (self) self->close();
      }))
    return;
  ErrorMessage::ShowAsync(this, failedTitle, QString::fromStdString(ResultMessageResolver::GetMessage(result.get())),
                          QString(), [this] { close(); });
}

void RequestProgressDialog::closeEvent(QCloseEvent* event) {
  timer_.stop();
  // Closed before the request completed: the request is asked to stop; nothing is reported.
  if (request_ && !request_->Completed()) Cancel();
  event->accept();
  // close() can be called again before the deferred deletion happens, so the flag keeps the signal
  // to one emission.
  if (!closedRaised_) {
    closedRaised_ = true;
    Q_EMIT DialogClosed();
  }
}

// Escape ends here; sending it to close() gives it the same path through closeEvent as the close
// box, including the cancel of an unfinished request.
void RequestProgressDialog::reject() { close(); }

// ---- ProcessingRequest ----

ProcessingRequest::ProcessingRequest(QWidget* parent)
    : RequestProgressDialog(parent, 33), ui_(std::make_unique<Ui::ProcessingRequest>()) {
  // setupUi creates the widgets whose pointers Wire stores, so it has to come first.
  ui_->setupUi(this);
  Wire(ui_->StatusTB, ui_->ProgressTB, ui_->ProgressBar, ui_->btnCancel);
  UITextBinder::Bind(this);
}

ProcessingRequest::~ProcessingRequest() = default;

QString ProcessingRequest::FormatBytes(std::uint64_t count) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count);
  int unit = 0;
  // Divides until the value is below 1024 or the unit is TB: 1536 gives "1.500 KB" with a decimal
  // point, exactly 1024 gives "1.000 KB", and larger amounts stay in TB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  QLocale locale(QString::fromStdString(LocalizationRuntime::CurrentCulture()));
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(value, 'f', 3) + QStringLiteral(" ") + QString::fromLatin1(kUnits[unit]);
}

void ProcessingRequest::Refresh() {
  const auto shown = ShownRequest();
  // The waiting text depends on the bound request, while the status and details come from the one
  // shown, which may be nested.
  if (request_->InProgress()) {
    ui_->StatusTB->setText(QString::fromStdString(shown->GetStatus()));
    ui_->tbAdditionalInfo->setText(QString::fromStdString(shown->GetStatusAdditionalInfo()));
  } else {
    ui_->StatusTB->setText(UIString("ProcessingRequest_Status_WaitingForPrevious"));
  }
  UpdateTitle(*shown);
  const std::int64_t received = shown->TotalBytesReceived(), sent = shown->TotalBytesSent();
  if (received != 0 || sent != 0) {
    ui_->tbBytesTransferred->setText(
        QString::fromStdString(UIText::GetByKey("ProcessingRequest_Text_BytesTransferred_Format",
                                                FormatBytes(static_cast<std::uint64_t>(received)).toStdString(),
                                                FormatBytes(static_cast<std::uint64_t>(sent)).toStdString())));
  } else {
    ui_->tbBytesTransferred->setText(QString());
  }
  if (request_->Completed()) {
    bar_ = 100;
    ui_->ProgressBar->setValue(100);
    ui_->ProgressTB->setText(QStringLiteral("100%"));
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    // The first tick that sees completion sets the closing time 200 ms ahead, so the full bar
    // stays visible briefly: seen at 1000, the outcome is reported by the first tick at 1200 or
    // later. The return below keeps StepBar from pulling the bar back from 100.
    if (!completionSeen_) {
      completionSeen_ = true;
      closeAtMs_ = now + 200;
    }
    if (now >= closeAtMs_ && !closing_) ReportOutcomeAndClose(UIString("ProcessingRequest_Error_Failed_Title"));
    return;
  }
  StepBar(TargetOf(shown->Current.load(), shown->Total.load()));
}

// ---- ProcessingRequestSmall ----

ProcessingRequestSmall::ProcessingRequestSmall(QWidget* parent)
    : RequestProgressDialog(parent, 16), ui_(std::make_unique<Ui::ProcessingRequestSmall>()) {
  ui_->setupUi(this);
  Wire(ui_->StatusTB, ui_->ProgressTB, ui_->ProgressBar, ui_->btnCancel);
  UITextBinder::Bind(this);
}

ProcessingRequestSmall::~ProcessingRequestSmall() = default;

void ProcessingRequestSmall::Refresh() {
  const auto shown = ShownRequest();
  ui_->StatusTB->setText(request_->InProgress() ? QString::fromStdString(shown->GetStatus())
                                                : UIString("ProcessingRequestSmall_Status_WaitingForPrevious"));
  UpdateTitle(*shown);
  // The compact dialog climbs to 99 % even after completion before it closes.
  const bool completed = request_->Completed();
  // After completion the target is a fixed 100, whatever the counters say. From 90 the remaining
  // distance shrinks by 30 % a tick, 10, 7, 4.9 and so on, and falls below 1 after seven ticks.
  StepBar(completed ? 100.0 : TargetOf(shown->Current.load(), shown->Total.load()));
  // Compares with 99 because the smoothed value only creeps towards 100.
  if (completed && request_->Total.load() > 0 && TruncatedPercent(bar_) >= 99 && !closing_)
    ReportOutcomeAndClose(UIString("ProcessingRequestSmall_Error_Failed_Title"));
}

}  // namespace tavrin
