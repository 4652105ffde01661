// CShiftwatchDlg: the migration status dialog, and CAboutDlg, its About box.
//
// The dialog reads the migration request from MigPipe, starts the tasks one after the other
// on the storage object, polls the object on a window timer, shows the progress and a running
// log, and carries out the user's Pause, Resume, Cancel Current Task and Cancel All. Its parts:
//   shiftwatch_dlg.cpp   start-up, the system menu, the close prompt, the message routing
//   read_request.cpp     ReadRequest: the request from the pipe
//   status_log.cpp       the log writer and the display steps
//   commands.cpp         the user's commands
//   task_sequence.cpp    the storage object, the task sequence, the poll tick, the
//                        identification query
// Everything runs on the UI thread; calls to the pipe and to the object block it.
#pragma once

#include <memory>
#include <string_view>

#include "migration_monitor/migration_request.h"
#include "migration_monitor/notify_icon_dialog.h"
#include "migration_monitor/storage_interfaces.h"

class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(HWND parent);
};

class CShiftwatchDlg : public CNotifyIconDialog {
 public:
  explicit CShiftwatchDlg(HWND parent = nullptr);
  // Releases m_pPool and m_pServer when held.
  ~CShiftwatchDlg() override;

  // ---- The request (read_request.cpp)
  // Reads the request from MigPipe into m_pRequest, which exists (zero-filled) also when this
  // fails. TRUE when a usable request arrived; FALSE after logging the start error when no
  // byte arrived or the task count lies outside 1 to 12.
  BOOL ReadRequest();

  // ---- The log and the display (status_log.cpp)
  // Appends `text` at the end of the log box and scrolls its end into view.
  void AppendLog(std::u16string_view text);
  // Appends message `id`, followed by the current time when `bWithTime` is set.
  void AppendLogLine(UINT id, BOOL bWithTime);
  // Takes the thread's COM error object: its description (cut to 259 characters) in
  // m_szError and S_OK; E_FAIL with m_szError empty when there is none.
  HRESULT FetchErrorText();
  // Logs the COM error description (or "Error not found !!!"), with a line break when asked,
  // and shows the description in a box when asked.
  void AppendErrorText(BOOL bLineBreak, BOOL bMessageBox);

  void ShowTaskStart(LONG nSourceDisk);
  void ShowTaskTotal(ULONG nTotalKB);
  void ShowProgress(ULONG nRemainingKB);
  void ShowPausedState();
  void ShowRunningState();
  void ShowFinished();

  // ---- The user's commands (commands.cpp)
  void OnPause();
  void OnResume();
  void OnCancelCurrentTask();
  // Cancel All, and Close once finished: the dialog's cancel operation.
  void OnCancel() override;
  // Nothing: the dialog has no OK button, and only a close or Cancel All may end it.
  void OnOK() override;

  // ---- The task sequence (task_sequence.cpp)
  // Creates the storage object and binds it to the request's server; 0, or the failing
  // result after the start-up failure has been reported and FinishAll run.
  HRESULT ConnectStorage();
  // Starts the next task that can be started, or runs FinishAll after the last. Returns 0.
  int StartNextTask();
  // KB of data the current task has to move (0 when the object says nothing).
  ULONG QueryTaskSize();
  // Asks the pool for the state of its migration, logs what it means, and returns the KB
  // still to move. An idle pool while the task's data is still on its source means the task
  // was cancelled elsewhere. Sets *pbNextTaskStarted when a failed or cancelled migration made
  // it start the next task.
  ULONG PollStatus(BOOL* pbNextTaskStarted = nullptr);
  // One poll tick: the status query and the display.
  void OnTimer();
  // The current task's data has all moved: removes its source when asked, and logs the
  // completion. Starts nothing.
  void CompleteTask();
  // What the pool says of the data the current task still has to move: kLeft, kMoved, or
  // kUnknown when the task had none to begin with or the pool cannot say. Leaves the thread's
  // error object as it was.
  enum class TaskData { kUnknown, kLeft, kMoved };
  TaskData QueryTaskData();
  // Ends the work: timer, empty target, storage object, the finished state.
  void FinishAll();
  // The state of the pool's migration, or 0 when the pool cannot say. Leaves the thread's
  // error object as it was.
  LONG QuietMigrationState();
  // Whether the pool reports a migration (running, paused or failed), or cannot say.
  BOOL MigrationActive();
  // After a refused command: when the pool's migration neither runs nor is paused, the current
  // task ended elsewhere (cancelled by the product, its data all moved, or failed). The task is
  // then closed as such in the log, the next one started and watched, and TRUE returned; FALSE
  // otherwise, also when the pool cannot be asked.
  BOOL TaskEndedElsewhere();
  // The identification query: TRUE when this monitor answers for the server and pool named in
  // `data` (`size` bytes).
  BOOL OnCopyData(const void* data, DWORD size);

 protected:
  BOOL OnInitDialog() override;
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 private:
  // Asks `promptId` (Yes/No). TRUE only for Yes while the task, its paused state and the work
  // are still as they were when the question was asked.
  BOOL Confirm(UINT promptId);
  // Reports a refused command with its failure line `failedId` and the object's description
  // (log and box), unless the task turns out to have ended elsewhere.
  void CommandRefused(UINT failedId);
  // Before a command reaches the pool: when the current task's data has all moved since the
  // last tick, reports the task completed (its source removed when asked) and returns TRUE;
  // the command is then not for the pool. FALSE otherwise.
  BOOL TaskCompletedUnseen();
  // Restarts the display after the current task ended while paused.
  void WatchNextTask();
  void OnSysCommandAbout();
  void OnClose();
  void SetCommandState(int nButton, UINT nMenuItem, BOOL bEnable);
  void StartupFailure();
  HRESULT CallQuery(MigrationBlock* block);
  // CallQuery, leaving the thread's error object as it was.
  HRESULT CallQuietQuery(MigrationBlock* block);
  // The size query of the current task: its source and the target.
  MigrationBlock TaskSizeBlock() const;
  void RemoveDisk(LONG nDisk, BOOL bLogSuccess);
  void StartPollTimer();
  void StopPollTimer();

 public:
  HICON m_hIcon = nullptr;

  HRESULT m_hrLast = 0;
  LONG m_nTaskIndex = -1;
  BOOL m_bFinished = FALSE;
  ULONG m_nTotalKB = 0;
  WCHAR m_szError[260] = {};
  std::unique_ptr<MigrationRequest> m_pRequest;
  UINT_PTR m_nTimerId = 0;
  BOOL m_bPauseLogged = FALSE;
  ComPtr<IStorageServer> m_pServer;
  ComPtr<IPool> m_pPool;

 private:
  // Whether the poll timer runs: stopped by a pause, so a task cancelled while paused can be
  // watched again once the next one starts.
  bool m_bTimerRunning = false;
};
