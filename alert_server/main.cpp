/*
 * Hands the whole process to PostwardenMain and returns its exit code.
 */
#include "alert_server/server.h"

int main() { return PostwardenMain(); }
