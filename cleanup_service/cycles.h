// Cleanup cycles and their end: the one rule that no cleanup cycle runs after the shutdown
// save, so the copy named in the replacement request stays whole.
#pragma once

// Cleanup cycles and the shutdown save never overlap: each runs under this guard. kWait waits
// for a cycle under way; kTry does not (a timer tick that falls due during a cycle is dropped).
// Once EndCycles has been called (by the shutdown save) no further cycle starts in this
// process. Safe from any thread.
class CycleGuard {
 public:
  enum Mode { kWait, kTry };
  explicit CycleGuard(Mode mode);
  ~CycleGuard();
  CycleGuard(const CycleGuard&) = delete;
  CycleGuard& operator=(const CycleGuard&) = delete;
  // True when the guard holds the lock and cycles have not been ended.
  bool MayRunCycle() const;
  // REQUIRES: the guard holds the lock.
  void EndCycles();

 private:
  bool locked_ = false;
};
