/*
 * Process entry point: HivekeepMain's result becomes the exit code.
 */
#include "cleanup_service/command_line.h"

int main() { return HivekeepMain(); }
