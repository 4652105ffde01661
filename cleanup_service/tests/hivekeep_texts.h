// The log texts the tests expect, written out here on their own so that a wrong text in the
// program's string table shows as a failure.
#pragma once

#include <map>
#include <string>

namespace hivekeep_test {

// The exact texts the program's records must carry, keyed by message number. Each string is
// compared byte for byte against the log, so every spelling, capital, comma and trailing period
// here has to stay as it stands. The numbers have gaps, and kTexts.at throws std::out_of_range for
// one that is absent, so a test naming an unlisted number stops with an exception instead of a
// failed comparison. Some entries are function names (104, 126 to 130, 172, 173, 188, 198, 209 and
// others) that L puts first, and the rest are messages that follow them.
inline const std::map<int, std::string> kTexts = {
    {103, "The Service Started Successfully."},
    {104, "Initialize."},
    {107, "The System Hive, compress & save operation failed."},
    {108, "The System Hive was successfully compressed & saved."},
    {109, "The Compressed & Saved System Hive, was successfully Replaced."},
    {110, "The Compressed & Saved System Hive, could not be Replaced."},
    {111, "The Service is Stopping due to SYSTEM SHUTDOWN"},
    {112, "The First Cleanup Cycle, during service startup, has Started."},
    {113, "The First Cleanup Cycle, during service startup, has Stopped."},
    {115, "The Timer has been set successfully."},
    {117, "Cleanup Cycle Started."},
    {118, "Cleanup Cycle Stopped."},
    {119, "Compress & Save Routine Started."},
    {120, "Compress & Save Routine Stopped."},
    {122, "The Cleanup Cycle, due to change in Schedule, has Started."},
    {123, "The Cleanup Cycle, due to change in Schedule, has Stopped."},
    {124, "The Cleanup Cycle, due to the TimeInterval being reached, has Started."},
    {125, "The Cleanup Cycle, due to the TimeInterval being reached, has Stopped."},
    {126, "SaveAndReplace."},
    {127, "SaveSystemHive."},
    {128, "ShutdownHandler."},
    {129, "RegCleanAndSave."},
    {130, "SmartCallback."},
    {137, "EnableStop"},
    {138, "The service status was changed to accept the STOP control code."},
    {139, "Failed. The Service status could not be changed."},
    {142, "CheckForStopServiceRequest - Thread Callback"},
    {143, "WaitForSingleObject was Hit with a code WAIT_OBJECT_0"},
    {144, "The Worker Thread to monitor StopService was Successfully created."},
    {146, "StopService. Value deleted while system shutdown."},
    {147, "StopService. value deleted while service stop."},
    {148, "The Service is STOPPING."},
    {149, "The StopService value was created during a shutdown to facilitate a clean Thread Exit."},
    {153, "Success. The Thread Exited Normally."},
    {158, "The Notification event was created successfully."},
    {159, "The NotificationThread was successfully terminated during service stop."},
    {161, "The Notification Event was sucessfully killed."},
    {163, "The Notification Thread was teminated successfully during system shutdown."},
    {165, "The Notification Event was terminated during system shutdown."},
    {169, "Hivesawp.dll, successfully registered."},
    {170, "Failed. Hiveswap.dll could not be registered."},
    {172, "CreateStopServiceValue"},
    {173, "StopService"},
    {174, "CL:The STOP control code was successfully given from the comand line."},
    {175, "CL: Failed.Could not give the STOP control code from the command line."},
    {176, "CL: Attempting to stop the service again ..........."},
    {177, "CL: StopService. The value was successfully created."},
    {178, "CL: Failed. The StopService value already exists."},
    {180, "CL: The StopService value cannot be created when the service is stopped."},
    {182, "CL: The StopService value cannot be created. Not able to open service."},
    {184, "CL: Failed. Cannot stop the service when its already stopped."},
    {185, "DisableLogging"},
    {188, "ExecuteCustomCLO"},
    {189,
     "CL: TimeInterval. TimeInterval option was called with 0 or no parameter. Deleting TimeInterval value. "
     "Defaulting schedule to 8hrs."},
    {190, "CL: TimeInterval. The TimeInterval value was successfully deleted."},
    {192, "CL: TimeInterval. The parameter is either negative or invalid. Doing nothing."},
    {193, "CL: TimeInterval. The parameter is valid and the value will be either created or updated in the registry."},
    {194, "CL: TimeInterval. The TimeInterval value was created or updated successfully."},
    {198, "_tWinMain"},
    {199,
     "CL: EnableLogging was called with or without a filename. If no file name is specified then logging will "
     "happen in the Hivekeep.log file."},
    {200, "CL: EnableLogging. The LogFile Value was successfully created."},
    {203, "CL: EnableLogging. The parameter is invalid. Doing nothing."},
    {206, "CL: IsTokenValid. Found a valid custom token."},
    {209, "IsTokenValid"},
    {210,
     "The TimeInterval value was found to be greater than 2000 hours. The maximum allowed value is 2000 hours. "
     "The TimeInterval value will be changed back to 2000 hours."},
    {211, "The DWORD value was created or updated successfully."},
    {213, "CL: Failed. The TimeInterval value could not be deleted since it's not present."},
};

// A record as Records() gives it: the function's text, ": ", the message's text.
inline std::string L(int function, int message) { return kTexts.at(function) + ": " + kTexts.at(message); }
// For records whose message is built at run time, such as the command line or a count, and so has
// no number. Example: L(198, "COMMANDLINE STRING: x") gives "_tWinMain: COMMANDLINE STRING: x".
// The function number still goes through kTexts.at, so an unknown one throws. The message is
// appended as given, with no lookup or check.
inline std::string L(int function, const std::string& message) { return kTexts.at(function) + ": " + message; }

}  // namespace hivekeep_test
