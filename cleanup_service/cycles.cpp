/*
 * One process-wide mutex keeps cleanup cycles and the shutdown save from overlapping; a separate
 * atomic flag, once set, stops every later cycle.
 */
#include "cleanup_service/cycles.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_cycleLock;
std::atomic<bool> g_cyclesEnded{false};

}  // namespace

CycleGuard::CycleGuard(Mode mode) {
  if (mode == kWait) {
    g_cycleLock.lock();
    locked_ = true;
  } else {
    locked_ = g_cycleLock.try_lock();
  }
}

CycleGuard::~CycleGuard() {
  if (locked_) g_cycleLock.unlock();
}

bool CycleGuard::MayRunCycle() const { return locked_ && !g_cyclesEnded; }

void CycleGuard::EndCycles() { g_cyclesEnded = true; }
