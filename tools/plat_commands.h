// The subcommands of plat; each takes its own argv (argv[0] is the subcommand's name) and
// returns the process exit code: 0 on success, 1 with a message on stderr otherwise.
#pragma once

int PlatRegMain(int argc, char** argv);
int PlatEventlogMain(int argc, char** argv);
int PlatClusterMain(int argc, char** argv);
int PlatDevMain(int argc, char** argv);
// plat sc: exit code 2 for usage errors.
int PlatScMain(int argc, char** argv);
