#pragma once
// The progress dialogs of the requests that views hand to a worker: ProcessingRequest (status,
// additional information, a smoothed percentage, bytes received and sent, Cancel) and the compact
// ProcessingRequestSmall (status, percentage, Cancel) of the merge-resolution window.
//
// The caller queues the request itself, then makes the dialog, Init()s it with the request, sets
// its owner and shows it. The dialog polls the request on the user-interface thread: it shows the
// innermost request that still runs (a submit's upload, for example), closes once the request it
// was opened for has completed, and reports that request's failure first: a queued report of the
// files that failed (FileOpErrorReport), else an error window with the request's message.
// Cancel, and closing the window before completion, set the request's cancel flag once; the
// worker decides how to honour it.
//
// Thread contract: user-interface thread only. A dialog serves one request and deletes itself when
// it closes.
#include <QDialog>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace Ui {
class ProcessingRequest;
class ProcessingRequestSmall;
}  // namespace Ui

namespace tavrin {

class Request;
class WorkspaceReader;
class UITextBinder;

class RequestProgressDialog : public QDialog {
  Q_OBJECT

 public:
  // Binds the dialog to the request (the workspace is kept, not used) and starts the refresh.
  // Neither queues the request nor shows the window.
  void Init(std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<Request> request);
  // The window the dialog is shown over (modal to it); none: an ordinary window.
  void SetOwnerWindow(QWidget* owner) { owner_ = owner; }
  QWidget* OwnerWindow() const { return owner_; }
  // Shows the dialog and returns at once.
  void ShowDialog();
  // Shows it; `closed` runs when a dialog with an owner has closed, at once without one.
  void ShowDialogAsync(std::function<void()> closed);
  // Sets the request's cancel flag (once) and disables Cancel; the dialog stays open.
  void Cancel();

  // The request the dialog was opened for, and the one it shows now.
  const std::shared_ptr<Request>& BoundRequest() const { return request_; }
  std::shared_ptr<Request> ShownRequest() const;
  double BarValue() const { return bar_; }

 Q_SIGNALS:
  // Raised once when the window has closed (outcome reported or closed early).
  void DialogClosed();

 protected:
  RequestProgressDialog(QWidget* parent, int intervalMs);
  // Called from the subclass once its form is set up.
  void Wire(QLabel* status, QLabel* percent, QProgressBar* bar, QPushButton* cancel);
  virtual void Refresh() = 0;
  // Moves the bar a part of the way to the target and shows the truncated percentage.
  void StepBar(double target);
  // Stops the refresh, shows a failure of the request (if any), then closes.
  void ReportOutcomeAndClose(const QString& failedTitle);
  void UpdateTitle(const Request& shown);
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<Request> request_;
  QTimer timer_;
  QLabel* status_ = nullptr;
  QLabel* percent_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  double bar_ = 0;
  bool cancelRequested_ = false;
  bool closing_ = false;

 private:
  QWidget* owner_ = nullptr;
  bool closedRaised_ = false;
};

class ProcessingRequest : public RequestProgressDialog {
  Q_OBJECT

 public:
  explicit ProcessingRequest(QWidget* parent = nullptr);
  ~ProcessingRequest() override;
  // "0.000 B" to "1024.000 TB": three decimals in the language in force, units of 1024.
  static QString FormatBytes(std::uint64_t count);

 protected:
  void Refresh() override;

 private:
  std::unique_ptr<Ui::ProcessingRequest> ui_;
  bool completionSeen_ = false;
  std::int64_t closeAtMs_ = 0;
};

class ProcessingRequestSmall : public RequestProgressDialog {
  Q_OBJECT

 public:
  explicit ProcessingRequestSmall(QWidget* parent = nullptr);
  ~ProcessingRequestSmall() override;

 protected:
  void Refresh() override;

 private:
  std::unique_ptr<Ui::ProcessingRequestSmall> ui_;
};

}  // namespace tavrin
