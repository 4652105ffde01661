/*
 * Returns 100 minus the remaining percentage, computed in 64 bits: with 250 of 1000 KB left, 250 ÷
 * 10 = 25, which gives 75.
 */
#include "migration_monitor/progress.h"

int PercentDone(ULONG remainingKB, ULONG totalKB) {
  const ULONGLONG R = remainingKB;
  const ULONGLONG T = totalKB;
  if (T == 0 || R >= T) return 0;
  ULONGLONG P = 0;
  if (R != 0) P = T < 100 ? R * 100 / T : R / (T / 100);
  if (P > 100) P = 100;
  return static_cast<int>(100 - P);
}
