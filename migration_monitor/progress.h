// The percentage done that the status dialog shows for a task.
#pragma once

#include "platform/core/types.h"

// The whole percentage done when `remainingKB` of `totalKB` are left; requires totalKB != 0
// and remainingKB < totalKB. Totals of 100 KB and more count remaining ÷ (total ÷ 100), as the
// storage product's users know the figure; smaller ones remaining × 100 ÷ total. Never below
// 0 (the first form passes 100 % remaining for totals of a few MB) nor above 100.
int PercentDone(ULONG remainingKB, ULONG totalKB);
